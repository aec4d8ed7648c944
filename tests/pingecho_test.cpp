// End to end: the echo responder and the ping client in two processes, each a host of the
// module, conversing through the TCP/IP provider over TCP on the loopback address. Every
// process runs under a time limit and is killed if it outlives its test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/channel.h"
#include "support/text.h"
#include "tcpip_fixture.h"
#include "zepcc62a.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zeptest::Contains;
using zeptest::Hex;
using zeptest::ReadFile;

constexpr char kResponderLu[] = "ZEPNET.LUB";
constexpr char kClientLu[] = "ZEPNET.LUA";
constexpr char kSecureTp[] = "ZEPSEC";
constexpr char kUser[] = "tester";
// Generous: the sanitizer build on a small machine is slow, and no case waits for nothing.
constexpr auto kProcessLimit = 60s;
constexpr auto kReadyLimit = 20s;
// Digests cheap to check, so the security cases stay quick; the strength is not under test.
constexpr char kDigestIterations[] = "1000";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A port on the loopback address that refuses connections for as long as it lives: bound, so
// that nobody else can listen on it, but not listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind a port: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A random password for this run, so the tests carry none of their own. Twelve characters, the
// most a channel definition holds, without blanks.
std::string MakePassword() {
  static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::random_device random;
  std::string password;
  for (int i = 0; i < 12; ++i) password += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return password;
}

// One child process, its output in files of the scene's folder. Killed if still running when it
// goes out of scope.
class Process {
 public:
  Process(const std::string& name, const fs::path& folder, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string* input = nullptr,
          const char* stdout_file = nullptr)
      : name_(name), out_(folder / (name + ".out")), err_(folder / (name + ".err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The input waits in a file: a child that never reads it (or ends first) cannot make a
    // write of ours fail.
    const fs::path input_file = folder / (name + ".in");
    if (input != nullptr) {
      const int fd = open(input_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const ssize_t written = fd >= 0 ? write(fd, input->data(), input->size()) : -1;
      EXPECT_EQ(written, static_cast<ssize_t>(input->size()));
      if (fd >= 0) close(fd);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     stdout_file != nullptr ? stdout_file : out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Each child leads a process group of its own. A test stops some with SIGSTOP, and a stopped
    // member of a group that becomes orphaned gets SIGHUP from the system: the group the tests
    // run in is shared with the test runner and whatever started it, and is orphaned whenever its
    // leader ends (a runner started in the background, a shell that has gone on). In a group of
    // its own, whose only tie outside is this process, a stopped child stays stopped until we
    // continue it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned =
        posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    }
  }
  ~Process() {
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Running() {
    if (pid_ <= 0 || done_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return !done_;
  }

  // The exit code; 128 plus the signal for a process killed by one; -1 when it had to be killed
  // for running past the limit.
  int Wait(std::chrono::steady_clock::duration limit = kProcessLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        done_ = true;
        ADD_FAILURE() << name_ << " ran past its limit and was killed\n" << Output();
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (pid_ <= 0) return -1;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return 128 + WTERMSIG(status_);
  }

  void Signal(int signal) {
    if (Running()) kill(pid_, signal);
  }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  std::string Output() const {
    return "---- " + name_ + " stdout\n" + Out() + "---- " + name_ + " stderr\n" + Err();
  }

 private:
  std::string name_;
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// A folder with the TCP/IP provider's configuration for two LUs, and the processes of one
// test. The folder stays when the test fails, for its outputs.
class PingEchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = zeptest::MakeTempFolder("pingecho");
    ASSERT_FALSE(folder_.empty()) << std::strerror(errno);
    password_ = MakePassword();
    std::ofstream config(folder_ / "cpictcp.conf");
    config << "# Two LUs on loopback; each publishes the port it got in run/<lu>.addr.\n"
           << "rundir run\n"
           << "lu " << kClientLu << "\n"
           << "lu " << kResponderLu << "\n"
           << "sidest ECHODEST " << kResponderLu << " #INTER ZEPECHO\n"
           << "secure " << kSecureTp << "\n"
           << UserLine() << "\n"
           << CertLines(kClientLu) << CertLines(kResponderLu);
    fs::create_directory(folder_ / "run");
  }

  void TearDown() override {
    processes_.clear();
    if (HasFailure()) {
      std::printf("outputs kept in %s\n", folder_.c_str());
    } else {
      fs::remove_all(folder_);
    }
  }

  // The user table line for kUser, made by the provider's command from the run's password.
  std::string UserLine() {
    const std::string input = password_ + "\n";
    Process maker("zeppasswd", folder_, {ZEPPASSWD_PATH, "-i", kDigestIterations, kUser},
                  Environment(kResponderLu), &input);
    EXPECT_EQ(maker.Wait(), 0) << maker.Output();
    std::string line = maker.Out();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_TRUE(line.rfind(std::string("user ") + kUser + " ", 0) == 0) << line;
    return line;
  }

  // The TLS key, certificate and pin lines for an LU, made by the provider's command.
  std::string CertLines(const char* lu) {
    Process maker(std::string("zepcert.") + lu, folder_, {ZEPCERT_PATH, "-o", folder_.string(), lu},
                  Environment(lu));
    EXPECT_EQ(maker.Wait(), 0) << maker.Output();
    return maker.Out();
  }

  // The environment of a child: ours, less anything that would steer the tools, plus the
  // configuration and the child's LU (unless extra names others).
  std::vector<std::string> Environment(const std::string& lu,
                                       const std::vector<std::string>& extra = {}) const {
    const auto named = [&](const char* variable) {
      for (const std::string& entry : extra) {
        if (entry.rfind(variable, 0) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("CPICTCP_", 0) == 0 || entry.rfind("ZEPPING_", 0) == 0 ||
          entry.rfind("ZEPXCS2_", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    if (!named("CPICTCP_CONFIG=")) {
      env.push_back("CPICTCP_CONFIG=" + (folder_ / "cpictcp.conf").string());
    }
    if (!named("CPICTCP_LOCAL_LU=")) env.push_back("CPICTCP_LOCAL_LU=" + lu);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  fs::path AddressFile() const { return folder_ / "run" / (std::string(kResponderLu) + ".addr"); }

  // Starts the responder and waits until its LU listens (the provider publishes the address).
  Process& StartResponder(std::vector<std::string> args,
                          const std::vector<std::string>& extra = {}) {
    fs::remove(AddressFile());
    args.insert(args.begin(), ZEPECHO_PATH);
    processes_.push_back(
        std::make_unique<Process>("zepecho", folder_, args, Environment(kResponderLu, extra)));
    Process& responder = *processes_.back();
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    while (!fs::exists(AddressFile())) {
      if (!responder.Running() || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the responder did not start listening\n" << responder.Output();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return responder;
  }

  Process& StartClient(std::vector<std::string> args, const std::vector<std::string>& extra = {},
                       const std::string& name = "zepping", const char* stdout_file = nullptr) {
    args.insert(args.begin(), ZEPPING_PATH);
    processes_.push_back(std::make_unique<Process>(
        name, folder_, args, Environment(kClientLu, extra), nullptr, stdout_file));
    return *processes_.back();
  }

  // A tool started with its arguments, not as one of the two LUs' programs.
  Process& StartTool(const char* path, std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), path);
    processes_.push_back(std::make_unique<Process>(name, folder_, args, Environment(kClientLu)));
    return *processes_.back();
  }

  // Waits until the process has written `text` on its standard output.
  void AwaitOutput(Process& process, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    while (!Contains(process.Out(), text)) {
      ASSERT_TRUE(process.Running()) << process.Output();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << process.Output();
      std::this_thread::sleep_for(10ms);
    }
  }

  // Runs one client to its end; returns its exit code.
  int RunClient(Process** client, std::vector<std::string> args,
                const std::vector<std::string>& extra = {}) {
    *client = &StartClient(std::move(args), extra);
    return (*client)->Wait();
  }

  fs::path folder_;
  std::string password_;
  std::vector<std::unique_ptr<Process>> processes_;
};

constexpr char kCleanClient[] =
    "conversation released; 0 error report(s), 0 failure capture(s), 0 receive buffer(s) not "
    "returned";

std::string CleanResponder(int served) {
  return std::to_string(served) +
         " conversation(s) served, 0 failed; 0 error report(s), 0 failure capture(s), 0 receive "
         "buffer(s) not returned";
}

// A run of each size the protocol allows, from the smallest to the module's largest segment,
// by partner name and by symbolic destination: every echo checked, both ends clean.
TEST_F(PingEchoTest, PingRunsOfEverySizeEndCleanlyOnBothSides) {
  const struct {
    std::vector<std::string> args;
    const char* summary;
  } kRuns[] = {
      {{"-p", kResponderLu, "-s", "8", "-i", "5"}, "5 iteration(s) of 8 bytes with ZEPNET.LUB"},
      {{"-p", kResponderLu, "-s", "12", "-i", "5"}, "5 iteration(s) of 12 bytes"},
      {{"-p", kResponderLu, "-s", "1000", "-i", "20"}, "20 iteration(s) of 1000 bytes"},
      {{"-d", "ECHODEST", "-s", "32762", "-i", "10"}, "10 iteration(s) of 32762 bytes"},
  };
  Process& responder = StartResponder({"-n", std::to_string(std::size(kRuns))});
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.summary);
    Process* client = nullptr;
    ASSERT_EQ(RunClient(&client, run.args), 0) << client->Output();
    const std::string out = client->Out();
    EXPECT_TRUE(Contains(out, run.summary)) << out;
    EXPECT_TRUE(Contains(out, kCleanClient)) << out;
    EXPECT_EQ(client->Err(), "");
  }
  ASSERT_EQ(responder.Wait(), 0) << responder.Output();
  const std::string out = responder.Out();
  EXPECT_TRUE(Contains(out, CleanResponder(std::size(kRuns)))) << out;
  EXPECT_EQ(Count(out, "closing segment received"), std::size(kRuns)) << out;
  EXPECT_TRUE(Contains(out, "10 segment(s) echoed, 327620 bytes")) << out;
  EXPECT_EQ(responder.Err(), "");
}

// Allocations that cannot succeed: the client names the reason and the CPI-C code of the report
// and fails; a responder that was there saw no conversation.
TEST_F(PingEchoTest, RefusedAllocationsNameTheReasonAndTheReport) {
  enum class Partner { kNone, kStopped, kEcho, kSecure };
  const struct {
    const char* what;
    Partner partner;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* reason;
    const char* report;
  } kCases[] = {
      {"no responder",
       Partner::kNone,
       {"-p", kResponderLu},
       {},
       "CCI_RC_ALLOC_RETRY (0x20009202)",
       "number1 2 (CM_ALLOCATE_FAILURE_RETRY)"},
      {"responder stopped",
       Partner::kStopped,
       {"-p", kResponderLu},
       {},
       "CCI_RC_ALLOC_RETRY (0x20009202)",
       "number1 2 (CM_ALLOCATE_FAILURE_RETRY)"},
      {"unknown TP",
       Partner::kEcho,
       {"-p", kResponderLu, "-t", "NOSUCHTP"},
       {},
       "CCI_RC_ALLOC_FAILED (0x20009201)",
       "number1 9 (CM_TPN_NOT_RECOGNIZED)"},
      {"secure TP without a user id",
       Partner::kSecure,
       {"-p", kResponderLu, "-t", kSecureTp},
       {},
       "CCI_RC_CONN_REJECTED (0x20009204)",
       "number1 6 (CM_SECURITY_NOT_VALID)"},
      {"wrong password",
       Partner::kSecure,
       {"-p", kResponderLu, "-t", kSecureTp, "-u", kUser},
       {"ZEPPING_PASSWORD=not-it"},
       "CCI_RC_CONN_REJECTED (0x20009204)",
       "number1 6 (CM_SECURITY_NOT_VALID)"},
      {"unknown user",
       Partner::kSecure,
       {"-p", kResponderLu, "-t", kSecureTp, "-u", "nobody"},
       {"ZEPPING_PASSWORD=" + password_},
       "CCI_RC_CONN_REJECTED (0x20009204)",
       "number1 6 (CM_SECURITY_NOT_VALID)"},
      {"unknown partner LU",
       Partner::kNone,
       {"-p", "ZEPNET.LUX"},
       {},
       "CCI_RC_ALLOC_BAD_PARAMETER (0x20009203)",
       "number1 19 (CM_PARAMETER_ERROR)"},
      {"unknown symbolic destination",
       Partner::kNone,
       {"-d", "NODEST"},
       {},
       "CCI_RC_ALLOC_BAD_PARAMETER (0x20009203)",
       "number1 24 (CM_PROGRAM_PARAMETER_CHECK)"},
      {"no such CPI-C library",
       Partner::kNone,
       {"-p", kResponderLu, "-l", "libnosuch.so"},
       {},
       "cciLu62LoadDLLs failed: CCI_RC_LOAD_FAILED (0x20009220)",
       "number1 126"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Process* responder = nullptr;
    RefusingPort refusing;
    if (c.partner == Partner::kStopped) {
      // What a partner finds after the responder has gone: its address, and nobody answering.
      std::ofstream(AddressFile()) << "127.0.0.1:" << refusing.port() << "\n";
    } else if (c.partner != Partner::kNone) {
      responder = &StartResponder({"-t", c.partner == Partner::kSecure ? kSecureTp : "ZEPECHO"});
    }
    Process* client = nullptr;
    EXPECT_EQ(RunClient(&client, c.args, c.env), 1) << client->Output();
    const std::string err = client->Err();
    EXPECT_TRUE(Contains(err, c.reason)) << err;
    EXPECT_TRUE(Contains(err, c.report)) << err;
    if (responder != nullptr) {
      responder->Signal(SIGTERM);
      EXPECT_EQ(responder->Wait(), 0) << responder->Output();
      EXPECT_TRUE(Contains(responder->Out(), "stopped (SIGTERM): " + CleanResponder(0)))
          << responder->Output();
    }
    fs::remove(AddressFile());
  }
}

// A failure an operator can act on, as each side's provider logs it on its standard error with
// no trace switch: the LU, the partner's address, the cause, and the time in UTC first. Each row
// runs the client once against a responder (when it has one) under its own configuration.
TEST_F(PingEchoTest, EachFailureIsLoggedByDefaultOnTheSideWhereItHappens) {
  const std::string base = ReadFile(folder_ / "cpictcp.conf");
  // The configuration with one line for `keyword lu` in place of the shared one.
  const auto with = [&](const std::string& name, const std::string& keyword, const char* lu,
                        const std::string& line) {
    std::istringstream in(base);
    std::ostringstream out;
    for (std::string text; std::getline(in, text);) {
      const std::string head = keyword + " " + lu;
      const bool replaced = text == head || text.rfind(head + " ", 0) == 0;
      out << (replaced ? line : text) << "\n";
    }
    const fs::path path = folder_ / name;
    std::ofstream(path) << out.str();
    return "CPICTCP_CONFIG=" + path.string();
  };
  // A pin of another certificate for the LU, made in a folder of its own.
  const auto other_pin = [&](const char* lu) {
    const fs::path other = folder_ / "other";
    fs::create_directories(other);
    Process maker("zepcert.other", folder_, {ZEPCERT_PATH, "-o", other.string(), lu},
                  Environment(lu));
    EXPECT_EQ(maker.Wait(), 0) << maker.Output();
    std::istringstream lines(maker.Out());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("pin ", 0) == 0) return line;
    }
    return std::string();
  };
  const std::string client_pins_another =
      with("client-pin.conf", "pin", kResponderLu, other_pin(kResponderLu));
  const std::string responder_pins_another =
      with("responder-pin.conf", "pin", kClientLu, other_pin(kClientLu));
  const std::string client_tls_off =
      with("client-plain.conf", "rundir", "run", "rundir run\ntls off");
  const std::string address_file = AddressFile().string();
  const std::string from = "from 127.0.0.1:";
  const std::string to = "allocate to LU " + std::string(kResponderLu);
  const struct {
    const char* what;
    bool responder;
    std::vector<std::string> responder_env;
    std::vector<std::string> client_args;
    std::vector<std::string> client_env;
    std::vector<std::string> client_logs;     // the pieces of one line of the client's log
    std::vector<std::string> responder_logs;  // and of the responder's (empty: none asked)
  } kCases[] = {
      {"no responder",
       false,
       {},
       {"-p", kResponderLu},
       {},
       {to + ": no listener for it: no address published in " + address_file,
        "is the partner's responder running?"},
       {}},
      {"a partner LU the file does not define",
       false,
       {},
       {"-p", "ZEPNET.LUX"},
       {},
       {"allocate to LU ZEPNET.LUX refused: ", "cpictcp.conf has no lu statement for it"},
       {}},
      {"a symbolic destination the file does not define",
       false,
       {},
       {"-d", "NODEST"},
       {},
       {"cminit: symbolic destination NODEST refused: ", "has no sidest statement for it"},
       {}},
      {"the client speaks as an LU the file does not define",
       false,
       {},
       {"-p", kResponderLu},
       {"CPICTCP_LOCAL_LU=ZEPNET.LUQ"},
       {to + ": this process speaks as LU ZEPNET.LUQ, which is not in ", "(no lu statement)"},
       {}},
      {"a TP the responder does not serve",
       true,
       {},
       {"-p", kResponderLu, "-t", "NOSUCHTP"},
       {},
       {to + " at 127.0.0.1:",
        "for TP NOSUCHTP refused by the partner: no program there has "
        "named the TP"},
       {"refused attach " + from, "LU ZEPNET.LUA, TP NOSUCHTP",
        "no program here has named the TP"}},
      {"the responder's certificate is not the one the client pins",
       true,
       {},
       {"-p", kResponderLu},
       {client_pins_another},
       {to + " at 127.0.0.1:",
        "refused, nothing sent: the certificate presented is not the one "
        "pinned for LU ZEPNET.LUB"},
       {"refused connection " + from,
        "closed the connection before its attach, right after the TLS handshake: does its pin "
        "or ca statement for LU ZEPNET.LUB accept"}},
      {"the client's certificate is not the one the responder pins",
       true,
       {responder_pins_another},
       {"-p", kResponderLu},
       {},
       {to + " at 127.0.0.1:",
        "refused by the partner: the partner refused the conversation's "
        "security",
        "this LU's certificate"},
       {"refused attach " + from, "LU ZEPNET.LUA",
        "the certificate does not prove the LU claimed: the certificate presented is not the one "
        "pinned for LU ZEPNET.LUA"}},
      {"the client speaks no TLS",
       true,
       {},
       {"-p", kResponderLu},
       {client_tls_off},
       {to + " at 127.0.0.1:", "the partner closed the connection without answering the attach"},
       {"refused connection " + from, "TLS failed: "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Process* responder = c.responder ? &StartResponder({}, c.responder_env) : nullptr;
    Process* client = nullptr;
    EXPECT_EQ(RunClient(&client, c.client_args, c.client_env), 1) << client->Output();
    const std::vector<std::string> lines = zeptest::LinesWith(client->Err(), c.client_logs);
    ASSERT_EQ(lines.size(), 1u) << client->Output();
    EXPECT_TRUE(zeptest::ProviderLineStamped(lines[0])) << lines[0];
    if (responder != nullptr) {
      // Written by the connection's own thread: waited for, within the ready limit.
      const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
      while (zeptest::LinesWith(responder->Err(), c.responder_logs).empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      responder->Signal(SIGTERM);
      EXPECT_EQ(responder->Wait(), 0) << responder->Output();
      const std::vector<std::string> logged =
          zeptest::LinesWith(responder->Err(), c.responder_logs);
      ASSERT_EQ(logged.size(), 1u) << responder->Output();
      EXPECT_TRUE(zeptest::ProviderLineStamped(logged[0])) << logged[0];
    }
    fs::remove(AddressFile());
  }
}

// With the right password the conversation goes through, and neither process writes the
// password anywhere: not in its output, its host trace (-v), nor the provider's trace.
TEST_F(PingEchoTest, ConversationSecurityAcceptsTheUserAndNeverShowsThePassword) {
  const fs::path host_trace = folder_ / "echo-host.trace";
  const fs::path client_trace = folder_ / "ping-host.trace";
  const fs::path provider_trace = folder_ / "provider.trace";
  Process& responder = StartResponder(
      {"-t", kSecureTp, "-n", "1", "-v"},
      {"ZEPXCS2_OUTPUT=" + host_trace.string(), "CPICTCP_TRACE=" + provider_trace.string()});
  Process* client = nullptr;
  ASSERT_EQ(RunClient(&client, {"-p", kResponderLu, "-t", kSecureTp, "-u", kUser, "-i", "3", "-v"},
                      {"ZEPPING_PASSWORD=" + password_, "ZEPXCS2_OUTPUT=" + client_trace.string(),
                       "CPICTCP_TRACE=" + provider_trace.string()}),
            0)
      << client->Output();
  ASSERT_EQ(responder.Wait(), 0) << responder.Output();
  EXPECT_TRUE(Contains(client->Out(), kCleanClient)) << client->Output();
  // -v says where the trace went, and it went there.
  EXPECT_TRUE(Contains(client->Err(), "written to " + client_trace.string())) << client->Err();
  const std::string client_trace_text = ReadFile(client_trace);
  EXPECT_TRUE(Contains(client_trace_text, "xtr ENTRY function 0x2019")) << client_trace_text;
  EXPECT_TRUE(Contains(client_trace_text, "SNA userid is tester")) << client_trace_text;
  EXPECT_TRUE(Contains(ReadFile(host_trace), "xtr ENTRY function 0x201a"));
  for (const std::string& text :
       {client->Out(), client->Err(), responder.Out(), responder.Err(), client_trace_text,
        ReadFile(host_trace), ReadFile(provider_trace), ReadFile(folder_ / "cpictcp.conf")}) {
    EXPECT_FALSE(Contains(text, password_));
    EXPECT_FALSE(Contains(text, Hex(password_, "")));
    EXPECT_FALSE(Contains(text, Hex(password_, " ")));
  }
}

// A segment that the client sends in several pieces reaches the responder in as many receives,
// the header itself split when the pieces are shorter than 8 bytes, and comes back whole.
TEST_F(PingEchoTest, SegmentsSentInPiecesAreReceivedInPiecesAndEchoedWhole) {
  const struct {
    const char* size;
    const char* pieces;
    const char* iterations;
    const char* seen;
  } kCases[] = {
      {"32762", "4", "3", "3 segment(s) echoed, 98286 bytes, received in 12 piece(s)"},
      {"32762", "64", "2", "2 segment(s) echoed, 65524 bytes, received in 128 piece(s)"},
      {"20", "4", "3", "3 segment(s) echoed, 60 bytes, received in 12 piece(s)"},
  };
  Process& responder = StartResponder({"-n", std::to_string(std::size(kCases))});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seen);
    Process* client = nullptr;
    ASSERT_EQ(
        RunClient(&client, {"-p", kResponderLu, "-s", c.size, "-k", c.pieces, "-i", c.iterations}),
        0)
        << client->Output();
    EXPECT_TRUE(Contains(client->Out(), kCleanClient)) << client->Out();
  }
  ASSERT_EQ(responder.Wait(), 0) << responder.Output();
  for (const auto& c : kCases) EXPECT_TRUE(Contains(responder.Out(), c.seen)) << responder.Out();
}

// How the responder's side ends when the client ends otherwise than with the closing segment.
// A deallocation with flush reaches the responder as the news of its next receive, which finds
// no segment and fails; the module has marked the partner's deallocation, so the release issues
// no verb at all (the host trace shows none). An abend is an error and the release goes ahead.
// Either way the client's own side ends cleanly.
TEST_F(PingEchoTest, ThePartnersEndDecidesWhatTheResponderReleaseDoes) {
  const struct {
    const char* ending;
    const char* reason;
    const char* report;
    const char* release;
    bool verbs;
  } kCases[] = {
      {"deallocate", "CCI_RC_RECEIVE_FAILED (0x20009208)",
       "number1 24 (CM_PROGRAM_PARAMETER_CHECK)", "partner deallocated; release issued no verb",
       false},
      {"abend", "CCI_RC_COMMS_ERROR (0x20009213)", "number1 17 (CM_DEALLOCATED_ABEND)",
       "released with cmsdt and cmdeal", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ending);
    const fs::path trace = folder_ / (std::string(c.ending) + ".trace");
    Process& responder = StartResponder({"-n", "1", "-v"}, {"ZEPXCS2_OUTPUT=" + trace.string()});
    Process* client = nullptr;
    ASSERT_EQ(RunClient(&client, {"-p", kResponderLu, "-i", "2", "-e", c.ending}), 0)
        << client->Output();
    EXPECT_TRUE(Contains(client->Out(), kCleanClient)) << client->Out();
    // The responder saw an error, reported once, and says so in its exit code.
    EXPECT_EQ(responder.Wait(), 1) << responder.Output();
    const std::string err = responder.Err();
    EXPECT_TRUE(Contains(err, "conversation 1 with ZEPNET.LUA failed after 2 segment(s)")) << err;
    EXPECT_TRUE(Contains(err, c.reason)) << err;
    EXPECT_TRUE(Contains(err, c.report)) << err;
    EXPECT_TRUE(Contains(err, c.release)) << err;
    EXPECT_TRUE(Contains(responder.Out(), "1 conversation(s) served, 1 failed; 1 error report(s)"))
        << responder.Out();
    const std::string text = ReadFile(trace);
    ASSERT_TRUE(Contains(text, "xtr ENTRY function 0x201b")) << "no release traced";
    const std::string release = text.substr(text.rfind("xtr ENTRY function 0x201b"));
    EXPECT_EQ(Contains(release, "xtr ENTRY function 0x20c5"), c.verbs) << release;
    EXPECT_EQ(Contains(release, "xtr ENTRY function 0x20bf"), c.verbs) << release;
  }
}

// Eight clients at once against one responder, each on a conversation of its own with its own
// segment size: every echo right, every conversation clean.
TEST_F(PingEchoTest, EightClientsAtOnceAgainstOneResponder) {
  constexpr int kClients = 8;
  Process& responder = StartResponder({"-n", std::to_string(kClients), "-q"});
  std::vector<Process*> clients;
  for (int i = 0; i < kClients; ++i) {
    const std::string size = std::to_string(i == 0 ? 32762 : 1000 + 4000 * i);
    clients.push_back(&StartClient({"-p", kResponderLu, "-s", size, "-i", "25", "-q"}, {},
                                   "zepping" + std::to_string(i)));
  }
  for (Process* client : clients) {
    EXPECT_EQ(client->Wait(), 0) << client->Output();
    EXPECT_TRUE(Contains(client->Out(), "25 iteration(s)")) << client->Out();
    EXPECT_TRUE(Contains(client->Out(), kCleanClient)) << client->Out();
  }
  ASSERT_EQ(responder.Wait(), 0) << responder.Output();
  EXPECT_TRUE(Contains(responder.Out(), CleanResponder(kClients))) << responder.Out();
}

// Each conversation has a thread of its own: a client stopped in the middle of its run holds up
// nobody else. The stopped client is killed afterwards, which the responder sees as a broken
// conversation.
TEST_F(PingEchoTest, AStoppedConversationHoldsUpNoOther) {
  Process& responder = StartResponder({"-n", "2"});
  Process& stalled = StartClient({"-p", kResponderLu, "-s", "8", "-i", "1000000"}, {}, "stalled");
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (!Contains(stalled.Out(), "zepping: 1: ")) {
    ASSERT_TRUE(stalled.Running()) << stalled.Output();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << stalled.Output();
    std::this_thread::sleep_for(10ms);
  }
  stalled.Signal(SIGSTOP);
  Process& other = StartClient({"-p", kResponderLu, "-i", "5"}, {}, "other");
  EXPECT_EQ(other.Wait(kReadyLimit), 0) << other.Output();
  EXPECT_TRUE(Contains(other.Out(), kCleanClient)) << other.Out();
  stalled.Signal(SIGKILL);
  EXPECT_EQ(stalled.Wait(), 128 + SIGKILL);
  EXPECT_EQ(responder.Wait(), 1) << responder.Output();
  EXPECT_TRUE(Contains(responder.Out(), "conversation 2 with ZEPNET.LUA: 5 segment(s) echoed"))
      << responder.Output();
  EXPECT_TRUE(Contains(responder.Err(), "conversation 1 with ZEPNET.LUA failed"))
      << responder.Output();
}

// Wrong command lines: exit code 2 and a message that names what is wrong, before anything
// is loaded or sent. A name with a blank, an empty one or one too long for its field is never
// cut or dropped in silence.
TEST_F(PingEchoTest, WrongCommandLinesAreRefusedNamingTheOption) {
  // One character more than the channel definition's fields hold: 264 for an LU, 64 for a TP
  // (whose last byte acceptance keeps for a NUL).
  const std::string long_lu(265, 'L');
  const std::string long_tp(64, 'T');
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {ZEPPING_PATH, {"-p", "ZEP ECHO"}, "--partner: \"ZEP ECHO\" has a blank"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-t", "ZEP ECHO"}, "--tp: \"ZEP ECHO\" has a blank"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-t", ""}, "--tp: a name is needed here"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-u", ""}, "--user: a name is needed here"},
      {ZEPPING_PATH,
       {"-p", kResponderLu, "-u", "thirteenchars"},
       "--user: \"thirteenchars\" has 13"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-m", "NINECHARS"}, "--mode: \"NINECHARS\" has 9"},
      {ZEPPING_PATH, {"-p", long_lu}, "--partner: \"" + long_lu.substr(0, 8)},
      {ZEPPING_PATH, {"-d", ""}, "--destination: a name is needed here"},
      // The module gives cminit the first eight characters of a symbolic destination.
      {ZEPPING_PATH, {"-d", "NINECHARS"}, "--destination: \"NINECHARS\" has 9"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-s", "7"}, "--size"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-i", "0"}, "--iterations"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-c", "65"}, "--consecutive"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-w", "0"}, "--wait"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-w", "soon"}, "--wait"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-e", "sideways"}, "--end"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-s", "8", "-k", "9"}, "--pieces"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-l", "a-name-too-long.so"}, "--library"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-l", "a", "-l", "b", "-l", "c"}, "--library"},
      {ZEPPING_PATH, {"-p", kResponderLu, "-d", "ECHODEST"}, "--partner excludes --destination"},
      {ZEPPING_PATH, {"-d", "ECHODEST", "-t", "ZEPECHO"}, "excludes"},
      {ZEPPING_PATH, {}, "give either a partner LU (-p) or a symbolic destination (-d)"},
      {ZEPPING_PATH, {"-p", kResponderLu, "surplus"}, "surplus"},
      {ZEPPING_PATH, {"--no-such-option"}, "--no-such-option"},
      {ZEPECHO_PATH, {"-t", "ZEP ECHO"}, "--tp: \"ZEP ECHO\" has a blank"},
      {ZEPECHO_PATH, {"-t", long_tp}, "--tp:"},
      {ZEPECHO_PATH, {"-c", "0"}, "--max-conversations"},
      {ZEPECHO_PATH, {"-n", "many"}, "--count"},
      {ZEPCERT_PATH, {std::string(18, 'L')}, "lu-name: \"" + std::string(18, 'L') + "\" has 18"},
      {ZEPCERT_PATH, {"ZEP LU"}, "lu-name: \"ZEP LU\" has a blank"},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += " '" + arg + "'";
    SCOPED_TRACE(std::string(c.tool) + line);
    Process& tool = StartTool(c.tool, c.args, "usage");
    EXPECT_EQ(tool.Wait(), 2) << tool.Output();
    EXPECT_TRUE(Contains(tool.Err(), c.message)) << tool.Err();
    EXPECT_EQ(tool.Out(), "");
  }
  // Help and version are answers, not errors.
  for (const char* path : {ZEPPING_PATH, ZEPECHO_PATH}) {
    Process& help = StartTool(path, {"--help"}, "help");
    EXPECT_EQ(help.Wait(), 0) << help.Output();
    EXPECT_TRUE(Contains(help.Out(), "--library")) << help.Out();
    Process& version = StartTool(path, {"--version"}, "version");
    EXPECT_EQ(version.Wait(), 0) << version.Output();
    EXPECT_TRUE(Contains(version.Out(), std::string(fs::path(path).filename()) + " "))
        << version.Out();
  }
}

// Several segments per turn come back as several echoes, in order; in one-way mode the
// responder confirms each turn with the number of segments it received, and neither side holds
// more than it should. A JSON summary is one object on an otherwise empty standard output.
TEST_F(PingEchoTest, ConsecutiveAndOneWayTurnsEndToEnd) {
  Process& responder = StartResponder({"-n", "3"});
  Process* client = nullptr;
  ASSERT_EQ(RunClient(&client, {"-p", kResponderLu, "-s", "1000", "-c", "4", "-i", "3"}), 0)
      << client->Output();
  EXPECT_TRUE(Contains(client->Out(), "zepping: 3: 4 x 1000 bytes echoed in")) << client->Out();
  EXPECT_TRUE(Contains(client->Out(), "24000 bytes sent and received")) << client->Out();
  EXPECT_TRUE(Contains(client->Out(), kCleanClient)) << client->Out();

  ASSERT_EQ(RunClient(&client,
                      {"-p", kResponderLu, "-s", "32762", "-c", "5", "-k", "3", "-i", "4", "-o"}),
            0)
      << client->Output();
  EXPECT_TRUE(Contains(client->Out(), "zepping: 4: 5 x 32762 bytes confirmed in")) << client->Out();
  EXPECT_TRUE(Contains(client->Out(), "655240 bytes sent one way")) << client->Out();
  EXPECT_TRUE(Contains(client->Out(), kCleanClient)) << client->Out();

  ASSERT_EQ(RunClient(&client, {"-p", kResponderLu, "-s", "64", "-c", "2", "-i", "5", "--json"}), 0)
      << client->Output();
  const std::string json = client->Out();
  EXPECT_EQ(json.front(), '{') << json;
  EXPECT_EQ(Count(json, "\n"), 1u) << json;
  for (const char* field :
       {"\"outcome\":\"completed\"", "\"partner\":\"ZEPNET.LUB\"", "\"iterations\":5",
        "\"consecutive\":2", "\"bytes\":1280", "\"released\":true", "\"error_reports\":0",
        "\"buffers_not_returned\":0", "\"p99_ms\":", "\"stddev_ms\":", "\"allocation_ms\":"}) {
    EXPECT_TRUE(Contains(json, field)) << field << " in " << json;
  }

  ASSERT_EQ(responder.Wait(), 0) << responder.Output();
  const std::string out = responder.Out();
  EXPECT_TRUE(Contains(out, "12 segment(s) echoed, 12000 bytes, received in 12 piece(s)")) << out;
  EXPECT_TRUE(Contains(out, "20 segment(s) confirmed in 4 turn(s), 655240 bytes, received in 60"))
      << out;
  EXPECT_TRUE(Contains(out, CleanResponder(3))) << out;
}

// A run cut short still says what it measured: a stop (SIGINT, as Ctrl-C sends it) or the
// time-out (-w) while the responder is stopped and answers nothing. Both end at once with their
// own exit codes, and the conversation ends with the process.
TEST_F(PingEchoTest, StopAndTimeOutPrintASummaryOfWhatWasMeasured) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool interrupt;
    int code;
    const char* message;
  } kCases[] = {
      {"Ctrl-C", {}, true, 130, "zepping: stopped (SIGINT) while waiting for cciLu62"},
      {"time-out",
       {"-w", "1"},
       false,
       3,
       "zepping: no answer within 1 s while waiting for cciLu62"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Process& responder = StartResponder({"-n", "1"});
    std::vector<std::string> args = {"-p", kResponderLu, "-s", "8", "-i", "1000000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process& client = StartClient(args, {}, std::string("cut-") + (c.interrupt ? "int" : "wait"));
    AwaitOutput(client, "zepping: 2: ");
    responder.Signal(SIGSTOP);
    if (c.interrupt) client.Signal(SIGINT);
    EXPECT_EQ(client.Wait(), c.code) << client.Output();
    EXPECT_TRUE(Contains(client.Err(), c.message)) << client.Err();
    EXPECT_TRUE(Contains(client.Out(), " iteration(s) of 8 bytes with ZEPNET.LUB: min "))
        << client.Out();
    EXPECT_TRUE(Contains(client.Out(), "zepping: std dev ")) << client.Out();
    // The responder, going on, finds the conversation broken.
    responder.Signal(SIGCONT);
    EXPECT_EQ(responder.Wait(), 1) << responder.Output();
    EXPECT_TRUE(Contains(responder.Err(), "conversation 1 with ZEPNET.LUA failed"))
        << responder.Output();
  }
}

// Output that cannot be written is a failure, not a success.
TEST_F(PingEchoTest, AWriteErrorOnTheOutputFailsTheRun) {
  Process& responder = StartResponder({"-n", "1"});
  Process& client = StartClient({"-p", kResponderLu, "-i", "2"}, {}, "full", "/dev/full");
  EXPECT_EQ(client.Wait(), 1) << client.Output();
  EXPECT_TRUE(Contains(client.Err(), "zepping: output lost: cannot write to standard output"))
      << client.Err();
  EXPECT_EQ(responder.Wait(), 0) << responder.Output();
}

// The responder serves at most -c conversations at once: one more is refused and logged, with
// the time in UTC, and the responder goes on to serve the next.
TEST_F(PingEchoTest, TheResponderRefusesConversationsBeyondItsCapAndGoesOn) {
  Process& responder = StartResponder({"-c", "1"});
  Process& holder = StartClient({"-p", kResponderLu, "-s", "8", "-i", "1000000"}, {}, "holder");
  AwaitOutput(holder, "zepping: 1: ");
  holder.Signal(SIGSTOP);
  Process* refused = nullptr;
  EXPECT_EQ(RunClient(&refused, {"-p", kResponderLu, "-i", "1"}), 1) << refused->Output();
  EXPECT_TRUE(Contains(refused->Err(), "CCI_RC_COMMS_ERROR")) << refused->Err();
  holder.Signal(SIGKILL);
  holder.Wait();
  Process* next = nullptr;
  ASSERT_EQ(RunClient(&next, {"-p", kResponderLu, "-i", "3"}), 0) << next->Output();
  // The client ends once its deallocation is sent; the responder ends its side when that comes.
  // Stopped before then, it would count the conversation cut off.
  AwaitOutput(responder, "conversation 3 with ZEPNET.LUA: ");
  responder.Signal(SIGTERM);
  EXPECT_EQ(responder.Wait(), 1) << responder.Output();
  const std::string err = responder.Err();
  EXPECT_TRUE(Contains(err, "zepecho: conversation 2 with ZEPNET.LUA refused: already serving 1"))
      << err;
  EXPECT_TRUE(Contains(responder.Out(), "conversation 3 with ZEPNET.LUA: 3 segment(s) echoed"))
      << responder.Out();
  EXPECT_TRUE(
      Contains(responder.Out(), "stopped (SIGTERM): 2 conversation(s) served, 1 failed, 1 refused"))
      << responder.Out();
  // Every line starts with its time: ISO 8601, UTC, to the millisecond.
  std::istringstream lines(responder.Out() + err);
  for (std::string line; std::getline(lines, line);) {
    if (!Contains(line, "zepecho: ") || line.rfind("zepecho:   ", 0) == 0) continue;
    ASSERT_GE(line.size(), 25u) << line;
    EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(13, 1) +
                  line.substr(16, 1) + line.substr(19, 1) + line.substr(23, 2),
              "--T::.Z ")
        << line;
  }
}

// The user-table command takes what a channel definition can carry, 12 characters of user id
// and of password, and nothing but a password read in full ever gives a user line.
TEST_F(PingEchoTest, TheUserTableCommandRefusesWhatAChannelCannotCarry) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    int code;
    bool line;
  } kCases[] = {
      {{"-i", kDigestIterations, "abcdefghijkl"}, "secret\n", 0, true},
      {{"-i", kDigestIterations, "abcdefghijklm"}, "secret\n", 2, false},
      {{"-i", kDigestIterations, kUser}, "123456789012\n", 0, true},
      {{"-i", kDigestIterations, kUser}, "1234567890123\n", 1, false},
      {{"--help"}, "secret\n", 0, false},
      {{"-i", kDigestIterations, "--help", kUser}, "secret\n", 0, false},
      {{"--version"}, "secret\n", 0, false},
      {{"-i", kDigestIterations}, "secret\n", 2, false},
      {{"-x", kUser}, "secret\n", 2, false},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), ZEPPASSWD_PATH);
    Process maker("zeppasswd", folder_, args, Environment(kResponderLu), &c.input);
    EXPECT_EQ(maker.Wait(), c.code) << maker.Output();
    EXPECT_EQ(Contains(maker.Out(), "\nuser ") || maker.Out().rfind("user ", 0) == 0, c.line)
        << maker.Out();
  }
}

// What the tools read from outside has bounds and is shown as text: a secret with a NUL is
// refused naming it, input without an end is given up, and a capture file longer than any is
// not read on. Each case must end by itself (the test's watchdog bounds a hang).
TEST_F(PingEchoTest, ToolInputsAreBoundedAndRefusedNamingWhatIsWrong) {
  const fs::path long_file = folder_ / "long.capture";
  {
    std::ofstream out(long_file, std::ios::binary);
    out << "ZEPXCS2 failure capture\n";
    const std::string line(100, 'x');
    for (int i = 0; i < 11000; ++i) out << line << "\n";  // more than a mebibyte
  }
  const std::string nul_password("ab\0cd\n", 6);
  const auto from_zero = [](const std::string& command) {
    return std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " </dev/zero"};
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } kCases[] = {
      {"zeppasswd.nul",
       {ZEPPASSWD_PATH, "-i", kDigestIterations, kUser},
       nul_password,
       "the password contains a NUL byte"},
      {"zepping.nul",
       {ZEPPING_PATH, "-p", kResponderLu, "-u", kUser},
       nul_password,
       "the password contains a NUL byte"},
      {"zeppasswd.zero", from_zero(std::string(ZEPPASSWD_PATH) + " -i 1000 " + kUser), "",
       "a password has at most 12 characters"},
      {"zepdiag.zero", from_zero(std::string(ZEPDIAG_PATH) + " -f /dev/zero"), "",
       "/dev/zero: line 1 is longer than 4096 bytes"},
      {"zepdiag.long",
       {ZEPDIAG_PATH, "-f", long_file.string()},
       "",
       long_file.string() + " is longer than 1048576 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Process tool(c.name, folder_, c.args, Environment(kClientLu), &c.input);
    EXPECT_EQ(tool.Wait(), 1) << tool.Output();
    EXPECT_TRUE(Contains(tool.Err(), c.message)) << tool.Err();
    EXPECT_FALSE(Contains(tool.Out(), "user ")) << tool.Out();
  }
}

// zepdiag says which table each meaning of a value comes from, and shows what a capture file
// holds without handing its bytes to the terminal.
TEST_F(PingEchoTest, ZepdiagNamesEachTableAValueComesFromAndEscapesWhatAFileHolds) {
  const fs::path capture = folder_ / "escapes.capture";
  {
    std::ofstream out(capture, std::ios::binary);
    out << "ZEPXCS2 failure capture\n"
        << "time: \x1b]0;owned\x07\x1b[31mred\n"
        << "number1: 20\nnumber2: 13\n";
  }
  const std::string errno_13 = "errno: " + std::string(std::strerror(13)) + ")";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } kCases[] = {
      // One class for both directions is said once.
      {{"2"},
       {"CPI-C 2 CM_ALLOCATE_FAILURE_RETRY",
        "reason code class: CCI_RC_ALLOC_RETRY (0x20009202), sending or receiving",
        "errno 2: " + std::string(std::strerror(2)) +
            " (as number2 of an error report whose"
            " number1 is 20, CM_PRODUCT_SPECIFIC_ERROR)"},
       {"when sending"}},
      {{"22"},
       {"CPI-C 22 ", "when sending", "when receiving",
        "errno 22: " + std::string(std::strerror(22))},
       {}},
      // Values of the other tables are no errno.
      {{"0x20009202"}, {"CCI_RC_ALLOC_RETRY"}, {"errno"}},
      {{"0x2019"}, {"FunctionId of"}, {"errno"}},
      {{"-f", capture.string()},
       {"failure capture of \\x1b]0;owned\\x07\\x1b[31mred", "number2 13 (" + errno_13},
       {"\x1b", "\x07"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    Process& diag = StartTool(ZEPDIAG_PATH, c.args, "zepdiag");
    diag.Wait();
    const std::string out = diag.Out();
    for (const std::string& part : c.present)
      EXPECT_TRUE(Contains(out, part)) << part << "\n" << out;
    for (const std::string& part : c.absent)
      EXPECT_FALSE(Contains(out, part)) << part << "\n" << out;
  }
}

// At a terminal the password is asked twice, without echo, and two that differ give no line.
TEST_F(PingEchoTest, TheUserTableCommandAsksTwiceAtATerminal) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the same twice" : "two different");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
    const fs::path out = folder_ / "tty.out", err = folder_ / "tty.err";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {ZEPPASSWD_PATH, "-i", kDigestIterations, kUser, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Each answer is typed once its prompt shows: echo is off by then.
    const auto type = [&](const char* prompt, const std::string& text) {
      const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
      while (!Contains(ReadFile(err), prompt)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(err);
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    type("Password for tester: ", password_ + "\n");
    std::string second = password_;
    if (!same) second.back() = second.back() == 'a' ? 'b' : 'a';
    type("Again: ", second + "\n");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), same ? 0 : 1) << ReadFile(err);
    EXPECT_EQ(ReadFile(out).rfind(std::string("user ") + kUser + " ", 0) == 0, same)
        << ReadFile(out);
    if (!same) {
      EXPECT_TRUE(Contains(ReadFile(err), "the two passwords differ")) << ReadFile(err);
    }
    // Whatever the terminal shows came from the terminal: no echo of the password.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char shown[512];
    const ssize_t n = read(master, shown, sizeof shown);
    EXPECT_FALSE(Contains(std::string(shown, n > 0 ? n : 0), password_));
    close(master);
  }
}

// A conversation that really fails leaves a failure-capture file where the setting says, for
// the owner only, and zepdiag decodes it: the probe's reason, the bytes that were received and
// the thread's calls up to the failure. The partner here is this test, through the module and
// the TCP/IP provider, sending a segment whose header is not "TSH ".
TEST_F(PingEchoTest, ABadSegmentLeavesACaptureFileThatZepdiagDecodes) {
  const fs::path captures = folder_ / "captures";
  fs::create_directory(captures);
  Process& responder = StartResponder({"-n", "1"}, {"ZEPXCS2_CAPTURE_DIR=" + captures.string()});

  setenv("CPICTCP_CONFIG", (folder_ / "cpictcp.conf").c_str(), 1);
  setenv("CPICTCP_LOCAL_LU", kClientLu, 1);
  cciChannelDef def = zeptest::ChannelDefinition("libcpictcp.so");
  zeptest::SetField(def.ConnectionName, kResponderLu);
  zeptest::SetField(def.ModeName, "#INTER");
  zeptest::SetField(def.TpName, "ZEPECHO");
  cciCallEnv env{};
  cciErrorInserts inserts{};
  cciConvBlock conv{};
  conv.ErrorInserts = &inserts;
  ASSERT_EQ(cciLu62LoadDLLs(&env, &def, &conv), CCI_RC_OK);
  uint32_t failed = 0;
  ASSERT_EQ(cciLu62AllocConv(&env, &def, &conv, &failed), CCI_RC_OK);
  unsigned char bad[16] = {'X', 'S', 'H', ' ', 0, 0, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(cciLu62Send(&env, &conv, sizeof bad, bad, &failed), CCI_RC_OK);
  // The receive hands the turn over; the responder refuses the segment and ends abnormally.
  uint32_t length = 0;
  void* data = nullptr;
  EXPECT_NE(cciLu62Receive(&env, &conv, &length, &data, &failed), CCI_RC_OK);
  cciLu62FreeConv(&env, &conv, 0, CCI_FREE_ABEND);

  EXPECT_EQ(responder.Wait(), 1) << responder.Output();
  EXPECT_TRUE(Contains(responder.Err(), "CCI_RC_BAD_SEGMENT (0x20009207)")) << responder.Err();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(captures)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << responder.Output();
  EXPECT_TRUE(Contains(responder.Err(), "failure capture written to " + files[0].string()))
      << responder.Err();
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Process& diag = StartTool(ZEPDIAG_PATH, {"-f", files[0].string()}, "zepdiag");
  EXPECT_EQ(diag.Wait(), 0) << diag.Output();
  const std::string out = diag.Out();
  for (const char* part :
       {"component 8, function 0x1d (cciLu62Receive)", "reason 0x20009207 CCI_RC_BAD_SEGMENT",
        "meaning: ", "58 53 48 20 00 00 00 10", "outermost first (depth 1): cciLu62Receive",
        "\n    cciLu62Receive\n      cmrcv -> 0 CM_OK\n"}) {
    EXPECT_TRUE(Contains(out, part)) << part << " in\n" << out;
  }
}

// With -v a failing tool shows the thread's last calls as a call tree, each exit decoded.
TEST_F(PingEchoTest, AFailureWithVerboseShowsTheThreadsLastCalls) {
  Process* client = nullptr;
  EXPECT_EQ(RunClient(&client, {"-p", kResponderLu, "-v"},
                      {"ZEPXCS2_OUTPUT=" + (folder_ / "trace").string()}),
            1)
      << client->Output();
  const std::string err = client->Err();
  EXPECT_TRUE(Contains(err, "zepping:   the thread's last calls, oldest first")) << err;
  EXPECT_TRUE(Contains(err, "zepping:     cciLu62AllocConv\n")) << err;
  EXPECT_TRUE(Contains(err, "zepping:       cmallc -> 2 CM_ALLOCATE_FAILURE_RETRY\n")) << err;
  EXPECT_TRUE(
      Contains(err, "zepping:     cciLu62AllocConv -> 0x9202 CCI_RC_ALLOC_RETRY (0x20009202)"))
      << err;
}

}  // namespace

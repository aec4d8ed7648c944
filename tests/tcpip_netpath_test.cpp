// Faults across a real network path: the echo responder in one network namespace and the ping
// client in another, joined by a virtual Ethernet pair, with TLS on and only the namespaces' own
// addresses. The path is cut with nftables in the middle of a conversation, the responder stops
// reading, or it is killed; each side must then fail with an error rather than wait for ever.
// The namespaces are this test's own (named after its process, so that tests running at once do
// not meet); it runs as root where `ip netns` works, and is skipped with a message otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "self_signed.h"
#include "support/files.h"
#include "support/text.h"
#include "support/watchdog.h"

extern char** environ;

namespace {

using zeptest::Contains;
using zeptest::ReadFile;

constexpr char kResponderLu[] = "NET.A";
constexpr char kClientLu[] = "NET.B";
constexpr char kResponderAddress[] = "10.91.0.1";
constexpr char kClientAddress[] = "10.91.0.2";
// Short, so that a dead path is found soon; each wait below is bounded far beyond it.
constexpr int kKeepAliveSeconds = 3;
constexpr auto kExitLimit = std::chrono::seconds(40);

constexpr char kSmallBuffers[] =
    "net.ipv4.tcp_rmem='4096 16384 65536' net.ipv4.tcp_wmem='4096 16384 65536'";

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces and the pair that joins them, removed again with the object.
class NetworkPair {
 public:
  NetworkPair()
      : responder_("zepnp" + std::to_string(getpid()) + "r"),
        client_("zepnp" + std::to_string(getpid()) + "c") {
    ok_ = Shell("ip netns add " + responder_) && Shell("ip netns add " + client_) &&
          Shell("ip link add zepr netns " + responder_ + " type veth peer name zepc netns " +
                client_) &&
          Shell("ip -n " + responder_ + " addr add " + kResponderAddress + "/24 dev zepr") &&
          Shell("ip -n " + client_ + " addr add " + kClientAddress + "/24 dev zepc") &&
          Shell("ip -n " + responder_ + " link set zepr up") &&
          Shell("ip -n " + client_ + " link set zepc up") &&
          Shell("ip -n " + responder_ + " link set lo up") &&
          Shell("ip -n " + client_ + " link set lo up") &&
          // Small socket buffers, so that a partner that stops reading stops a sender soon.
          Shell("ip netns exec " + responder_ + " sysctl -qw " + kSmallBuffers) &&
          Shell("ip netns exec " + client_ + " sysctl -qw " + kSmallBuffers);
  }
  ~NetworkPair() {
    Shell("ip netns del " + responder_);
    Shell("ip netns del " + client_);
  }
  bool ok() const { return ok_; }
  const std::string& responder() const { return responder_; }
  const std::string& client() const { return client_; }
  // Drops every packet into and out of the responder's namespace, as a dead machine would.
  bool Cut() const {
    return Shell(
        "printf '%s\\n' 'table inet zepcut { chain in { type filter hook input priority 0; "
        "policy drop; }; chain out { type filter hook output priority 0; policy drop; "
        "}; }' | ip netns exec " +
        responder_ + " nft -f -");
  }

 private:
  std::string responder_, client_;
  bool ok_ = false;
};

// A tool run in a namespace, its output in a file.
class Tool {
 public:
  Tool(const std::string& ns, const std::vector<std::string>& args, const std::string& lu,
       const std::string& config, const std::string& output)
      : output_(output) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "CPICTCP_", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("CPICTCP_CONFIG=" + config);
    env.push_back("CPICTCP_LOCAL_LU=" + lu);
    std::vector<std::string> argv = {"ip", "netns", "exec", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> envp, argp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "ip", &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int signal) const { kill(pid_, signal); }
  // Its exit code, waited for within kExitLimit (a bound on a hang, not a measurement); -1 when
  // it did not exit by itself in that time, -2 when a signal ended it.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Output() const { return ReadFile(output_); }

 private:
  pid_t pid_ = -1;
  std::string output_;
};

class NetworkPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make network namespaces";
    if (!Shell("ip netns list")) GTEST_SKIP() << "`ip netns` does not work here";
    if (!Shell("nft --version")) GTEST_SKIP() << "nftables (nft) is not installed";
    pair_ = std::make_unique<NetworkPair>();
    if (!pair_->ok()) GTEST_SKIP() << "cannot make network namespaces here";
    dir_ = zeptest::MakeTempFolder("tcpip_netpath");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);
    // The one-way client waits for each turn's confirmation: a responder stopped after it read a
    // turn but before it answered leaves the client in a receive, not a send, and a receive waits
    // for the partner as long as timeout idle allows, which must then end it within the watchdog.
    std::string config = "rundir run\ntimeout keepalive " + std::to_string(kKeepAliveSeconds) +
                         "\ntimeout connect 5\ntimeout idle 20\n";
    config += std::string("lu ") + kResponderLu + " " + kResponderAddress + ":0\n";
    config += std::string("lu ") + kClientLu + " " + kClientAddress + ":0\n";
    for (const char* lu : {kResponderLu, kClientLu}) {
      std::string pin, why;
      const std::string key = dir_ + "/" + lu + ".key", cert = dir_ + "/" + lu + ".crt";
      ASSERT_TRUE(cpictcp::MakeSelfSigned(lu, key, cert, 2, &pin, &why)) << why;
      config += std::string("key ") + lu + " " + key + "\ncert " + lu + " " + cert + "\npin " + lu +
                " sha256:" + pin + "\n";
    }
    std::ofstream(dir_ + "/cpictcp.conf") << config;
  }
  void TearDown() override {
    pair_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The responder for one conversation, once it has published its address.
  std::unique_ptr<Tool> StartResponder() {
    auto echo = std::make_unique<Tool>(pair_->responder(),
                                       std::vector<std::string>{ZEPECHO_PATH, "-n", "1"},
                                       kResponderLu, dir_ + "/cpictcp.conf", dir_ + "/echo.out");
    const std::string address = dir_ + "/run/" + kResponderLu + ".addr";
    for (int i = 0; i < 400 && !std::filesystem::exists(address); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(std::filesystem::exists(address)) << echo->Output();
    return echo;
  }
  std::unique_ptr<Tool> StartClient(const std::vector<std::string>& options) {
    std::vector<std::string> args = {ZEPPING_PATH, "-q", "-p", kResponderLu};
    args.insert(args.end(), options.begin(), options.end());
    return std::make_unique<Tool>(pair_->client(), args, kClientLu, dir_ + "/cpictcp.conf",
                                  dir_ + "/ping.out");
  }

  std::unique_ptr<NetworkPair> pair_;
  std::string dir_;
  zeptest::Watchdog watchdog_{std::chrono::seconds(150), "tcpip_netpath_test: a test hung"};
};

TEST_F(NetworkPathTest, AConversationRunsBetweenTheNamespacesOverTls) {
  auto echo = StartResponder();
  auto ping = StartClient({"-i", "20", "-s", "4096"});
  EXPECT_EQ(ping->Wait(), 0) << ping->Output() << echo->Output();
  EXPECT_EQ(echo->Wait(), 0) << echo->Output();
}

// What happens to the path or the responder in the middle of a long conversation, and how each
// side ends: with an error, within its keep-alive time or at once, never waiting for ever.
TEST_F(NetworkPathTest, EachSideFailsWhenThePathOrThePartnerGoesAway) {
  const struct {
    const char* what;
    std::vector<std::string> ping;  // the client's options
    enum { kCut, kStop, kKill } fault;
    bool responder_fails;  // and not killed or stopped: its own error
  } kRows[] = {
      {"the path cut", {"-i", "1000000", "-s", "256"}, decltype(kRows[0].fault)::kCut, true},
      {"a responder that accepts and then never reads",
       {"-i", "1000000", "-s", "32762", "-c", "64", "-o"},
       decltype(kRows[0].fault)::kStop,
       false},
      {"the responder killed",
       {"-i", "1000000", "-s", "256"},
       decltype(kRows[0].fault)::kKill,
       false},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(Shell("ip netns exec " + pair_->responder() + " nft flush ruleset"));
    auto echo = StartResponder();
    auto ping = StartClient(row.ping);
    ASSERT_TRUE(ping->started());
    // The conversation under way (a wait, not a measurement).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto fault = std::chrono::steady_clock::now();
    switch (row.fault) {
      case decltype(row.fault)::kCut:
        ASSERT_TRUE(pair_->Cut());
        break;
      case decltype(row.fault)::kStop:
        echo->Signal(SIGSTOP);
        break;
      case decltype(row.fault)::kKill:
        echo->Signal(SIGKILL);
        break;
    }
    const int client_exit = ping->Wait();
    const auto client_done = std::chrono::steady_clock::now();
    EXPECT_GT(client_exit, 0) << "the client fails with an error of its own\n" << ping->Output();
    if (row.responder_fails) {
      EXPECT_EQ(echo->Wait(), 1) << "the responder's conversation fails\n" << echo->Output();
    }
    std::printf(
        "[ %s: the client ended %lld ms after the fault (keep-alive %d s) ]\n", row.what,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(client_done - fault).count()),
        kKeepAliveSeconds);
    echo.reset();
    std::filesystem::remove(dir_ + "/run/" + std::string(kResponderLu) + ".addr");
  }
}

}  // namespace

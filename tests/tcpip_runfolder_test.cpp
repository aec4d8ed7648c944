// The run folder: the address file a listener publishes (never through a link planted at its
// name, written by its owner only, gone when the listener stops), the lock that lets one
// process at a time listen for an LU, and address files that cannot be used.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/segment.h"
#include "tcp_seam.h"
#include "tcp_tls.h"
#include "tcpip_calls.h"

extern char** environ;

namespace tcptest {
namespace {

using zeptest::Contains;
using zeptest::ReadFile;

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

TEST_F(TcpipTest, TheAddressIsPublishedWithoutFollowingALinkPlantedAtItsName) {
  const std::string file = TheHarness().RunDir() + "/B.addr";
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(info.st_mode & 0022, 0u) << "only the owner may write it";
  EXPECT_EQ(info.st_mode & 0007, 0u) << "others may not read it";
  EXPECT_EQ(ReadFile(TheHarness().Dir() + "/victim"), "victim\n") << "written through the link";
  EXPECT_EQ(ReadFile(file).rfind("127.0.0.1:", 0), 0u) << ReadFile(file);
  ASSERT_EQ(stat((TheHarness().RunDir() + "/B.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  ASSERT_EQ(stat(TheHarness().LogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "the provider's log is its owner's";
}

TEST(TcpipRunFolderTest, AFolderOthersMayWriteToIsRefusedStickyOrNot) {
  const std::string base = zeptest::MakeTempFolder("tcpip_runfolder");
  ASSERT_FALSE(base.empty());
  const struct {
    mode_t mode;
    bool usable;
  } kRows[] = {{0700, true},  {0755, true},  {0750, true},   {0770, false},
               {0777, false}, {0702, false}, {01777, false}, {01770, false}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(Octal(row.mode));
    const std::string dir = base + "/d" + Octal(row.mode);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), row.mode), 0);
    std::string why;
    EXPECT_EQ(cpictcp::SeamCheckRunFolder(dir, &why) == 0, row.usable) << why;
    if (!row.usable) {
      EXPECT_TRUE(Contains(why, "may be written by other users")) << why;
      EXPECT_TRUE(Contains(why, "only its owner may write to"))
          << "says what to use instead: " << why;
    }
  }
  std::string why;
  std::ofstream(base + "/file") << "x";
  EXPECT_NE(cpictcp::SeamCheckRunFolder(base + "/file", &why), 0);
  EXPECT_NE(cpictcp::SeamCheckRunFolder(base + "/missing", &why), 0);
  std::filesystem::remove_all(base);
}

TEST_F(TcpipTest, AnAddressFileThatCannotBeUsedIsAConfigurationError) {
  const std::string run = TheHarness().RunDir();
  std::ofstream(run + "/M1.addr") << "garbage\n";
  std::ofstream(run + "/M2.addr") << "127.0.0.1:0\n";
  std::filesystem::create_directory(run + "/M3.addr");
  std::ofstream(run + "/M4.addr") << "127.0.0.1:99999\n";
  const struct {
    const char* lu;
    const char* logged;
  } kRows[] = {{"M1", "M1.addr does not hold an address"},
               {"M2", "M2.addr does not hold an address"},
               {"M3", "cannot read the address file"},
               {"M4", "M4.addr does not hold an address"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.lu);
    ConvId a{};
    ASSERT_EQ(InitExplicit(&a, row.lu, kTestTp), CM_OK);
    EXPECT_EQ(Allocate(a), CM_ALLOCATE_FAILURE_NO_RETRY) << "retrying cannot help";
    EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), row.logged))
        << ReadFile(TheHarness().LogPath());
  }
}

TEST_F(TcpipTest, AnAddressFileIsTakenOnlyFromASafeFolderAndOnlyAsItsOwnFile) {
  const std::string run = TheHarness().RunDir();
  std::ofstream(run + "/FAR.addr") << "192.0.2.1:5000\n";
  std::ofstream(TheHarness().Dir() + "/elsewhere.addr") << "127.0.0.1:5000\n";
  ASSERT_EQ(
      symlink((TheHarness().Dir() + "/elsewhere.addr").c_str(), (run + "/LINKED.addr").c_str()), 0);
  const struct {
    const char* what;
    const char* lu;
    const char* extra;  // configuration lines
    mode_t run_mode;
    const char* logged;
  } kRows[] = {
      {"tls off, another host", "FAR", "tls off\nlu FAR\n", 0700, "not a loopback address"},
      {"a link at the name", "LINKED", "lu LINKED\n", 0700, "cannot read the address file"},
      {"a folder anyone may write to", "M1", "", 0777, "may be written by other users"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ConfigOverride extra(row.extra);
    ASSERT_EQ(chmod(run.c_str(), row.run_mode), 0);
    ConvId a{};
    ASSERT_EQ(InitExplicit(&a, row.lu, kTestTp), CM_OK);
    const CM_INT32 rc = Allocate(a);
    ASSERT_EQ(chmod(run.c_str(), 0700), 0);
    EXPECT_EQ(rc, CM_ALLOCATE_FAILURE_NO_RETRY) << "retrying cannot help";
    EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), row.logged))
        << ReadFile(TheHarness().LogPath());
  }
  std::remove((run + "/FAR.addr").c_str());
  std::remove((run + "/LINKED.addr").c_str());
}

// A user other than this process's, for files that are not this user's: only the superuser can
// give a file away, so the tests that need one run as root.
uid_t OtherUser() {
  const passwd* nobody = getpwnam("nobody");
  return nobody != nullptr && nobody->pw_uid != 0 ? nobody->pw_uid : 65534;
}

bool ConnectionWaiting(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// An address and a lock for STALE (whose pin is the raw partner's), as a listener at the raw
// partner's port would leave them; either may belong to another user. Only a pair of this user's
// (or root's) is taken: the allocation then reaches the raw partner.
TEST_F(TcpipTest, AnAddressOrALockOfAnotherUserIsIgnoredAndLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  const std::string run = TheHarness().RunDir();
  const std::string address = run + "/STALE.addr";
  const std::string lock_file = run + "/STALE.lock";
  const struct {
    const char* what;
    uid_t address_owner;
    uid_t lock_owner;
    const char* logged;  // null: taken
  } kRows[] = {
      {"both this user's", geteuid(), geteuid(), nullptr},
      {"both root's", 0, 0, nullptr},
      {"another user's address", OtherUser(), geteuid(), "STALE.addr belongs to another user"},
      {"another user's lock", geteuid(), OtherUser(), "STALE.lock belongs to another user"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    std::ofstream(address) << "127.0.0.1:" << TheHarness().RawPort() << "\n";
    int error = 0;
    const cpictcp::FileLock lock = cpictcp::SeamLockFile(lock_file, &error);
    ASSERT_NE(lock, cpictcp::kNoLock) << error;
    ASSERT_EQ(chown(address.c_str(), row.address_owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chown(lock_file.c_str(), row.lock_owner, static_cast<gid_t>(-1)), 0);
    ConvId a{};
    ASSERT_EQ(InitExplicit(&a, "STALE", kTestTp), CM_OK);
    CM_INT32 allocate_rc = -1;
    std::thread allocator([&] { allocate_rc = Allocate(a); });
    if (row.logged == nullptr) {
      RawEnd raw;
      EXPECT_TRUE(raw.AcceptOn(TheHarness().RawListener())) << "the partner was not tried";
      raw.Close();
      allocator.join();
    } else {
      allocator.join();
      EXPECT_EQ(allocate_rc, CM_ALLOCATE_FAILURE_RETRY) << "as if no partner were there";
      EXPECT_FALSE(ConnectionWaiting(TheHarness().RawListener()))
          << "the address of another user was taken";
      EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), row.logged))
          << ReadFile(TheHarness().LogPath());
    }
    cpictcp::SeamUnlockFile(lock);
    std::remove(address.c_str());
    std::remove(lock_file.c_str());
  }
}

// A second listener for the tests that move a partner from one port to another.
int ListenOnLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// How a file is changed between two allocations that read it.
enum class Change {
  kRewritten,        // written again in place
  kReplaced,         // a new file renamed over it
  kOldTimeKept,      // written again in place, the same size, its modification time set back
  kGivenAway,        // given to another user, its text changed
  kReplacedByOther,  // a new file of another user's renamed over it
};

bool ChangeFile(const std::string& path, const std::string& text, Change how) {
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) return false;
  const bool replace = how == Change::kReplaced || how == Change::kReplacedByOther;
  const std::string target = replace ? path + ".new" : path;
  std::ofstream(target, std::ios::trunc) << text;
  if (how == Change::kOldTimeKept) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
  }
  if ((how == Change::kGivenAway || how == Change::kReplacedByOther) &&
      chown(target.c_str(), OtherUser(), static_cast<gid_t>(-1)) != 0) {
    return false;
  }
  if (replace && std::rename(target.c_str(), path.c_str()) != 0) return false;
  // A change within the system's clock tick leaves the change time as it was: the test waits
  // for a tick that marks it, as any later change would be marked.
  for (int i = 0; i < 200; ++i) {
    struct stat after {};
    if (stat(path.c_str(), &after) != 0) return false;
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec || after.st_ino != before.st_ino) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (chmod(path.c_str(), after.st_mode & 07777) != 0) return false;
  }
  return false;
}

// Allocates to lu and says whether the allocation came to the listener (the partner there
// closes at once, so the allocation itself fails).
bool AllocationReaches(const char* lu, int listener) {
  ConvId a{};
  if (InitExplicit(&a, lu, kTestTp) != CM_OK) return false;
  std::thread allocator([&a] { Allocate(a); });
  RawEnd raw;
  const bool reached = raw.AcceptOn(listener);
  raw.Close();
  allocator.join();
  return reached;
}

// The allocating side keeps what it read of an address file and of the configuration only
// while the file is the one it read: each change, even one that keeps the file's size and
// modification time, is seen by the next allocation, and a file that became another user's is
// judged as one and ignored.
TEST_F(TcpipTest, AChangedAddressFileOrConfigurationIsSeenByTheNextAllocation) {
  uint16_t ports[2] = {TheHarness().RawPort(), 0};
  const int second = ListenOnLoopback(&ports[1]);
  ASSERT_GE(second, 0);
  const int listeners[2] = {TheHarness().RawListener(), second};
  const auto address_of = [&ports](int i) {
    return "127.0.0.1:" + std::to_string(ports[i]) + "\n";
  };
  ASSERT_EQ(address_of(0).size(), address_of(1).size()) << "ports of one length, for kOldTimeKept";
  const std::string run = TheHarness().RunDir();
  const std::string address = run + "/STALE.addr";
  int error = 0;
  const cpictcp::FileLock lock = cpictcp::SeamLockFile(run + "/STALE.lock", &error);
  ASSERT_NE(lock, cpictcp::kNoLock) << error;

  const struct {
    const char* what;
    Change how;
    bool ignored;  // another user's, so no partner is tried
  } kAddressRows[] = {
      {"written again in place", Change::kRewritten, false},
      {"replaced", Change::kReplaced, false},
      {"same size, modification time set back", Change::kOldTimeKept, false},
      {"given to another user", Change::kGivenAway, true},
      {"replaced by another user's", Change::kReplacedByOther, true},
  };
  for (const auto& row : kAddressRows) {
    SCOPED_TRACE(row.what);
    if (row.ignored && geteuid() != 0) continue;  // only root can give a file away
    std::remove(address.c_str());
    std::ofstream(address) << address_of(0);
    ASSERT_TRUE(AllocationReaches("STALE", listeners[0])) << "read first";
    ASSERT_TRUE(ChangeFile(address, address_of(1), row.how));
    if (!row.ignored) {
      EXPECT_TRUE(AllocationReaches("STALE", listeners[1])) << "the change was not seen";
      continue;
    }
    ConvId a{};
    ASSERT_EQ(InitExplicit(&a, "STALE", kTestTp), CM_OK);
    EXPECT_EQ(Allocate(a), CM_ALLOCATE_FAILURE_RETRY) << "as if no partner were there";
    EXPECT_FALSE(ConnectionWaiting(listeners[0]) || ConnectionWaiting(listeners[1]))
        << "an address of another user's file was taken";
    EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "STALE.addr belongs to another user"))
        << ReadFile(TheHarness().LogPath());
  }
  std::remove(address.c_str());
  cpictcp::SeamUnlockFile(lock);

  // The configuration, changed the way that leaves the most as it was.
  std::string pin, why;
  ASSERT_TRUE(cpictcp::SeamTlsCertificatePin(TheHarness().Dir() + "/keys/RAW.crt", &pin, &why))
      << why;
  const auto config_with = [&](int i) {
    return TheHarness().BaseConfig() + "lu MOVED " + address_of(i) + "pin MOVED sha256:" + pin +
           "\n";
  };
  TheHarness().WriteConfig(config_with(0).substr(TheHarness().BaseConfig().size()));
  EXPECT_TRUE(AllocationReaches("MOVED", listeners[0])) << "read first";
  ASSERT_TRUE(ChangeFile(TheHarness().ConfigPath(), config_with(1), Change::kOldTimeKept));
  EXPECT_TRUE(AllocationReaches("MOVED", listeners[1]))
      << "the configuration's change was not seen";
  TheHarness().WriteConfig("");
  close(second);
}

// A log that another user owns, or that others may read or write, takes no line; one of this
// user's own, private, takes them. A configuration others may write to is refused whole.
TEST_F(TcpipTest, ALogOrAConfigurationThatOthersMayUseIsRefused) {
  const struct {
    const char* what;
    bool other_owner;  // needs root
    mode_t mode;
    bool used;
  } kLogRows[] = {
      {"private, this user's", false, 0600, true},
      {"readable by others", false, 0644, false},
      {"writable by its group", false, 0620, false},
      {"another user's", true, 0600, false},
  };
  for (const auto& row : kLogRows) {
    SCOPED_TRACE(row.what);
    if (row.other_owner && geteuid() != 0) continue;  // only root can give a file away
    const std::string name =
        std::string("log-") + Octal(row.mode) + (row.other_owner ? "-other" : "") + ".log";
    const std::string path = TheHarness().Dir() + "/" + name;
    std::ofstream{path};
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    if (row.other_owner) {
      ASSERT_EQ(chown(path.c_str(), OtherUser(), static_cast<gid_t>(-1)), 0);
    }
    {
      ConfigOverride extra("log " + name + "\n");
      std::ofstream(TheHarness().RunDir() + "/M1.addr") << "garbage\n";
      ConvId a{};
      ASSERT_EQ(InitExplicit(&a, "M1", kTestTp), CM_OK);
      EXPECT_EQ(Allocate(a), CM_ALLOCATE_FAILURE_NO_RETRY);
    }
    EXPECT_EQ(Contains(ReadFile(path), "M1.addr does not hold an address"), row.used)
        << ReadFile(path);
  }
  const struct {
    mode_t mode;
    bool used;
  } kConfigRows[] = {{0644, true}, {0600, true}, {0664, false}, {0646, false}, {0666, false}};
  for (const auto& row : kConfigRows) {
    SCOPED_TRACE(Octal(row.mode));
    TheHarness().WriteConfig("");
    ASSERT_EQ(chmod(TheHarness().ConfigPath().c_str(), row.mode), 0);
    ConvId a{};
    CM_INT32 rc = InitExplicit(&a, "A", kTestTp);
    if (rc == CM_OK) rc = Allocate(a);
    ASSERT_EQ(chmod(TheHarness().ConfigPath().c_str(), 0644), 0);
    if (row.used) {
      EXPECT_EQ(rc, CM_ALLOCATE_FAILURE_RETRY) << "A publishes no address";
    } else {
      EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
      EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()),
                           "the configuration may be written by other users"))
          << ReadFile(TheHarness().LogPath());
    }
  }
}

// The echo responder as an LU of its own, in a process of its own; its output goes to a file.
class Responder {
 public:
  // Serves one conversation and exits; or fails at once when it cannot listen.
  Responder(const char* lu, const std::string& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "CPICTCP_LOCAL_LU=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string("CPICTCP_LOCAL_LU=") + lu);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char program[] = ZEPECHO_PATH;
    char quiet[] = "-q";
    char count[] = "-n";
    char one[] = "1";
    char* argv[] = {program, quiet, count, one, nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Responder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Its exit code after SIGTERM (or after it ended by itself); -1 when it did not exit.
  int Stop(bool terminate) {
    if (terminate) kill(pid_, SIGTERM);
    int status = 0;
    const pid_t done = waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits, bounded, for a file to appear while the process that makes it is running.
bool AwaitFile(const std::string& path, const Responder& responder) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(path)) return true;
    if (!responder.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(TcpipTest, ASecondListenerForAnLuIsRefusedClearly) {
  const std::string output = TheHarness().Dir() + "/second.out";
  Responder second(kLocalLu, output);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Stop(false), 1) << ReadFile(output);
  EXPECT_TRUE(
      Contains(ReadFile(TheHarness().LogPath()), "another process already listens for LU B"))
      << ReadFile(TheHarness().LogPath());
  EXPECT_TRUE(std::filesystem::exists(TheHarness().RunDir() + "/B.addr"))
      << "the first listener's address stays";
}

TEST_F(TcpipTest, AResponderInAnotherProcessIsReachedOverTlsAndItsAddressGoesWithIt) {
  const std::string address = TheHarness().RunDir() + "/E.addr";
  const std::string output = TheHarness().Dir() + "/echo.out";
  Responder echo(kEchoLu, output);
  ASSERT_TRUE(echo.started());
  ASSERT_TRUE(AwaitFile(address, echo)) << ReadFile(output);

  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kEchoLu, "ZEPECHO"), CM_OK);
  ASSERT_EQ(Allocate(a), CM_OK) << ReadFile(output);
  std::string segment = zeptest::Segment(12);
  segment.replace(8, 4, "ping");
  ASSERT_EQ(Send(a, segment), CM_OK);
  const Received echoed = Receive(a, 32767);
  EXPECT_EQ(echoed.rc, CM_OK);
  EXPECT_EQ(echoed.status, CM_SEND_RECEIVED);
  EXPECT_TRUE(echoed.data == segment) << "the echo differs";
  // The closing segment, which the responder does not echo, and the release with it.
  segment.replace(8, 4, "END.");
  ASSERT_EQ(Send(a, segment), CM_OK);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_FLUSH), CM_OK);

  EXPECT_EQ(echo.Stop(false), 0) << ReadFile(output);
  EXPECT_FALSE(std::filesystem::exists(address)) << "the address outlived its listener";
  ConvId late{};
  ASSERT_EQ(InitExplicit(&late, kEchoLu, "ZEPECHO"), CM_OK);
  EXPECT_EQ(Allocate(late), CM_ALLOCATE_FAILURE_RETRY);
}

// A lock that another user left where E's listener keeps its own, even one she holds, does not
// keep E's listener out: it is replaced, and logged.
TEST_F(TcpipTest, AListenerIsNotKeptOutByALockOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  const std::string lock_file = TheHarness().RunDir() + "/E.lock";
  int error = 0;
  const cpictcp::FileLock planted = cpictcp::SeamLockFile(lock_file, &error);
  ASSERT_NE(planted, cpictcp::kNoLock) << error;
  ASSERT_EQ(chown(lock_file.c_str(), OtherUser(), static_cast<gid_t>(-1)), 0);
  const std::string address = TheHarness().RunDir() + "/E.addr";
  const std::string output = TheHarness().Dir() + "/foreign-lock.out";
  Responder echo(kEchoLu, output);
  ASSERT_TRUE(echo.started());
  ASSERT_TRUE(AwaitFile(address, echo)) << ReadFile(output) << ReadFile(TheHarness().LogPath());
  EXPECT_TRUE(Contains(ReadFile(TheHarness().LogPath()), "E.lock belongs to another user"))
      << ReadFile(TheHarness().LogPath());
  ConvId a{};
  ASSERT_EQ(InitExplicit(&a, kEchoLu, "ZEPECHO"), CM_OK);
  EXPECT_EQ(Allocate(a), CM_OK) << "the partner's listener is there: " << ReadFile(output);
  EXPECT_EQ(Deallocate(a, CM_DEALLOCATE_ABEND), CM_OK);
  echo.Stop(true);
  cpictcp::SeamUnlockFile(planted);
}

// Once its lock file is gone, another process may publish E's address while the first still
// runs (as a clean-up of the run folder between runs allows): the first, ending, leaves that
// file alone.
TEST_F(TcpipTest, AResponderEndingLeavesAnAddressThatAnotherPublishedSince) {
  const std::string address = TheHarness().RunDir() + "/E.addr";
  const std::string output = TheHarness().Dir() + "/overtaken.out";
  Responder echo(kEchoLu, output);
  ASSERT_TRUE(echo.started());
  ASSERT_TRUE(AwaitFile(address, echo)) << ReadFile(output);
  const std::string theirs = "127.0.0.1:9\n";
  ASSERT_EQ(cpictcp::SeamPublishFile(address, theirs), 0);
  EXPECT_GE(echo.Stop(true), 0) << ReadFile(output);
  EXPECT_EQ(ReadFile(address), theirs) << "another's address was removed";
  EXPECT_EQ(cpictcp::SeamRemoveFile(address), 0);
}

TEST_F(TcpipTest, AResponderStoppedBySignalTakesItsAddressWithIt) {
  const std::string address = TheHarness().RunDir() + "/E.addr";
  const std::string output = TheHarness().Dir() + "/stopped.out";
  Responder echo(kEchoLu, output);
  ASSERT_TRUE(echo.started());
  ASSERT_TRUE(AwaitFile(address, echo)) << ReadFile(output);
  EXPECT_GE(echo.Stop(true), 0) << "ended by the signal rather than through its stop: "
                                << ReadFile(output);
  EXPECT_FALSE(std::filesystem::exists(address)) << "the address outlived its listener";
}

}  // namespace
}  // namespace tcptest

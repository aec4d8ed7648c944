// Started programs on POSIX: a UNIX socket pair for the channel, posix_spawn with only the
// channel left open, waitpid to reap. A program that runs as another user is started with
// fork and execve instead, since posix_spawn cannot change users: the child switches to the
// user between the two.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tcp_process.h"

extern char** environ;

namespace cpictcp {
namespace {

// The channel's number in the started program: the first after the standard three.
constexpr int kChildChannel = 3;

// The spawn's attributes and file actions, given back however the start ends.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool have_attributes = false;
  bool have_actions = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attributes) posix_spawnattr_destroy(&attributes);
  }
};

// The signals a started program finds at their defaults, whatever this process (a tool's stop
// watcher, say) did with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// Where a child that switches users failed before its program ran, as it tells the parent.
enum class ChildStep : int {
  kSignals,
  kGroups,
  kGroup,
  kUser,
  kUserKept,
  kChannel,
  kDescriptors,
  kRun
};

struct ChildReport {
  ChildStep step;
  int error;
};

std::string StepText(ChildStep step, const RunAs& who) {
  const std::string uid = std::to_string(who.uid);
  switch (step) {
    case ChildStep::kSignals:
      return "cannot set the signals to their defaults";
    case ChildStep::kGroups:
      return "cannot take the supplementary groups of uid " + uid;
    case ChildStep::kGroup:
      return "cannot take group " + std::to_string(who.gid) + " of uid " + uid;
    case ChildStep::kUser:
      return "cannot take uid " + uid;
    case ChildStep::kUserKept:
      return "could take uid 0 back after switching to uid " + uid;
    case ChildStep::kChannel:
      return "cannot place the channel";
    case ChildStep::kDescriptors:
      return "cannot close the descriptors the program must not inherit";
    case ChildStep::kRun:
      return "cannot run the program as uid " + uid;
  }
  return "failed";
}

// In the child, between fork and execve: async-signal-safe calls only, since the parent's other
// threads may have held any lock of the C library's at the fork.
[[noreturn]] void RunAsChild(const RunAs& who, const gid_t* groups, std::size_t group_count,
                             int source, int report, const char* path, char* const* argv,
                             char* const* envp) {
  ChildReport failure{ChildStep::kRun, 0};
  const auto fail = [&](ChildStep step) {
    failure = ChildReport{step, errno};
    // The parent reads this as the start's result; nothing else is left to do if it cannot.
    (void)!write(report, &failure, sizeof failure);
    _exit(127);
  };
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (const int signal_number : kDefaultSignals) {
    if (sigaction(signal_number, &defaults, nullptr) != 0) fail(ChildStep::kSignals);
  }
  if (setgroups(group_count, groups) != 0) fail(ChildStep::kGroups);
  if (setgid(static_cast<gid_t>(who.gid)) != 0) fail(ChildStep::kGroup);
  if (setuid(static_cast<uid_t>(who.uid)) != 0) fail(ChildStep::kUser);
  if (who.uid != 0 && setuid(0) == 0) {
    errno = EPERM;
    fail(ChildStep::kUserKept);
  }
  if (dup2(source, kChildChannel) != kChildChannel) fail(ChildStep::kChannel);
  // Everything above the channel is closed but the report, which closes as the program runs.
  const unsigned first = kChildChannel + 1;
  const auto mine = static_cast<unsigned>(report);
  if ((mine > first && close_range(first, mine - 1, 0) != 0) ||
      close_range(mine + 1, ~0U, 0) != 0) {
    fail(ChildStep::kDescriptors);
  }
  sigset_t none;
  sigemptyset(&none);
  if (const int rc = pthread_sigmask(SIG_SETMASK, &none, nullptr); rc != 0) {
    errno = rc;
    fail(ChildStep::kSignals);
  }
  execve(path, argv, envp);
  fail(ChildStep::kRun);
  _exit(127);  // not reached: fail does not return
}

// Starts the program as who says with fork and execve; the channel's copy `source` becomes
// descriptor 3 in the program.
int ForkAs(const RunAs& who, const char* path, char* const* argv, char* const* envp, int source,
           pid_t* pid, std::string* why) {
  // Made here, since the child may not allocate.
  std::vector<gid_t> groups;
  groups.reserve(who.groups.size());
  for (const std::uint32_t group : who.groups) groups.push_back(static_cast<gid_t>(group));
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return errno;
  // The report's end above the channel's number, so that placing the channel cannot close it.
  const int report = fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, kChildChannel + 1);
  const int saved_error = errno;
  close(pipe_ends[1]);
  if (report < 0) {
    close(pipe_ends[0]);
    return saved_error;
  }
  // Every signal blocked across the fork, so that no handler of this process runs in the child
  // before the signals are at their defaults there.
  sigset_t all, before;
  sigfillset(&all);
  if (const int rc = pthread_sigmask(SIG_SETMASK, &all, &before); rc != 0) {
    close(report);
    close(pipe_ends[0]);
    return rc;
  }
  const pid_t child = fork();
  if (child == 0) {
    RunAsChild(who, groups.data(), groups.size(), source, report, path, argv, envp);
  }
  const int fork_error = errno;
  // The mask this thread had a moment ago, which it takes back as it was.
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(report);
  if (child < 0) {
    close(pipe_ends[0]);
    return fork_error;
  }
  ChildReport failure{};
  std::size_t have = 0;
  while (have < sizeof failure) {
    const ssize_t n =
        read(pipe_ends[0], reinterpret_cast<char*>(&failure) + have, sizeof failure - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(pipe_ends[0]);
  if (have == 0) {  // the report closed as the program ran
    *pid = child;
    return 0;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (have < sizeof failure) {
    *why = "the started process ended before it ran the program";
    return EIO;
  }
  const int error = failure.error != 0 ? failure.error : EIO;
  *why = StepText(failure.step, who) + ": " + SeamErrorText(error);
  return error;
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ProcessUser SeamProcessUser() {
  return geteuid() == 0 ? ProcessUser::kSuperuser : ProcessUser::kOrdinary;
}

int SeamFindRunAsUser(const std::string& user, RunAs* who, std::string* why) {
  constexpr std::size_t kMostBuffer = std::size_t{1} << 20;
  std::vector<char> buffer(std::size_t{16} * 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  const auto look_up = [&](auto&& call) {
    for (;;) {
      found = nullptr;
      rc = call();
      if (rc != ERANGE || buffer.size() >= kMostBuffer) return;
      buffer.resize(buffer.size() * 2);
    }
  };
  look_up([&] { return getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found); });
  if (found == nullptr && AllDigits(user)) {
    uid_t uid = 0;
    const auto parsed = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (parsed.ec == std::errc() && parsed.ptr == user.data() + user.size()) {
      look_up([&] { return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found); });
    }
  }
  // Not found is 0 or, by some of the databases, one of these.
  if (found == nullptr && rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
    *why = "cannot look user " + user + " up in the local user database: " + SeamErrorText(rc);
    return rc;
  }
  if (found == nullptr) {
    *why = "user " + user + " is not in the local user database";
    return ESRCH;
  }
  if (entry.pw_uid == 0 && user != "root") {
    *why = "user " + user + " is uid 0: a TP runs as the superuser only where its tp statement " +
           "says `as root`";
    return EPERM;
  }
  const uid_t self = geteuid();
  if (self != 0) {
    if (entry.pw_uid == self) {
      *who = RunAs{};
      return 0;
    }
    *why = "this process runs as uid " + std::to_string(self) +
           ", not as the superuser, and cannot switch to user " + user + " (uid " +
           std::to_string(entry.pw_uid) + "): start it as root, or as that user";
    return EPERM;
  }
  std::vector<gid_t> groups(16);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // Too few places: count now says how many it needs (some systems leave it as it was).
    const std::size_t wanted = std::max(static_cast<std::size_t>(count), groups.size() * 2);
    if (wanted > std::size_t{65536}) {
      *why = "user " + user + " is in too many groups";
      return E2BIG;
    }
    groups.resize(wanted);
  }
  RunAs found_user;
  found_user.switch_user = true;
  found_user.uid = entry.pw_uid;
  found_user.gid = entry.pw_gid;
  found_user.groups.assign(groups.begin(), groups.end());
  *who = std::move(found_user);
  return 0;
}

int SeamStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunAs* who, const char* variable, Socket* channel, Process* process,
                     std::string* why) {
  if (program.empty() || program.front() != '/') return ENOENT;
  // Refused before a start, so that the reason is the program's and not the spawn's: a folder
  // or a device is no program, and one this user may not run is not either.
  struct stat status {};
  if (stat(program.c_str(), &status) != 0) return errno;
  if (!S_ISREG(status.st_mode)) return S_ISDIR(status.st_mode) ? EISDIR : EACCES;
  if (access(program.c_str(), X_OK) != 0) return errno;

  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // This process's environment, the variable replaced.
  const std::string prefix = std::string(variable) + "=";
  std::string setting = prefix + std::to_string(kChildChannel);
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) envp.push_back(*entry);
  }
  envp.push_back(setting.data());
  envp.push_back(nullptr);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  // The program's end is closed here as the start ends, a plain close that leaves the
  // program's copy open; ours is closed too when the start fails.
  struct Ends {
    int mine, theirs;
    bool keep_mine = false;
    ~Ends() {
      close(theirs);
      if (!keep_mine) close(mine);
    }
  } ends{pair[0], pair[1]};
  // A copy of the channel above the standard three, so that the duplication onto its number in
  // the program is a real one, which drops close-on-exec, whatever number the channel has here.
  const int source = fcntl(ends.theirs, F_DUPFD_CLOEXEC, kChildChannel + 1);
  if (source < 0) return errno;
  if (who != nullptr && who->switch_user) {
    pid_t pid = 0;
    const int rc = ForkAs(*who, program.c_str(), argv.data(), envp.data(), source, &pid, why);
    close(source);
    if (rc != 0) return rc;
    ends.keep_mine = true;
    *channel = ends.mine;
    *process = pid;
    return 0;
  }
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  setup.have_actions = rc == 0;
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, source, kChildChannel);
  // Everything above the channel is closed in the program, whether or not it was opened
  // close-on-exec (by a library of the host, say).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, kChildChannel + 1);
  if (rc == 0) {
    rc = posix_spawnattr_init(&setup.attributes);
    setup.have_attributes = rc == 0;
  }
  // The program starts with no signal blocked and the usual ones at their defaults, whatever a
  // tool's stop watcher blocked or ignored here.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (rc == 0) {
    rc =
        posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = 0;
  if (rc == 0)
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                     envp.data());
  close(source);
  if (rc != 0) return rc;
  ends.keep_mine = true;
  *channel = ends.mine;
  *process = pid;
  return 0;
}

int SeamChannelConnected(Socket*, Process, int) {
  return 0;
}

unsigned long SeamProgramId(Process process) {
  return static_cast<unsigned long>(process);
}

bool SeamProgramEnded(Process process, std::string* how) {
  int status = 0;
  const pid_t pid = waitpid(static_cast<pid_t>(process), &status, WNOHANG);
  if (pid == 0) return false;
  if (pid < 0) {
    // Not this process's child (any more): nothing is left to reap.
    *how = "no longer known: " + SeamErrorText(errno);
    return true;
  }
  if (WIFEXITED(status)) {
    *how = "exit code " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    *how = "killed by signal " + std::to_string(WTERMSIG(status));
  } else {
    *how = "ended";
  }
  return true;
}

Socket SeamTakeInheritedChannel(const char* variable, int* error) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return kNoSocket;
  int fd = -1;
  const char* end = value + std::strlen(value);
  const auto parsed = std::from_chars(value, end, fd);
  // Once, as the program takes its conversation, under the provider's lock of that moment: a
  // thread of the program's own reading the environment just then is the one left to race it.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  unsetenv(variable);
  struct stat status {};
  if (parsed.ec != std::errc() || parsed.ptr != end || fd < 0 || fstat(fd, &status) != 0 ||
      !S_ISSOCK(status.st_mode)) {
    *error = EBADF;
    return kNoSocket;
  }
  // Private from now on: the program's own children do not inherit its conversation.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    *error = errno;
    return kNoSocket;
  }
  return fd;
}

}  // namespace cpictcp

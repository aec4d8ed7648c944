// Started programs on POSIX: a UNIX socket pair for the channel, posix_spawn with only the
// channel left open, waitpid to reap.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

int SeamStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const char* variable, Socket* channel, Process* process) {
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
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, signal_number);
  }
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

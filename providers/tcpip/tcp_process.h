// tcp_process.h: the programs the provider starts for an attach (tcp_program.h), and the local
// channel over which each is handed its conversation. The system's calls are each system's
// (posix/process.cpp: a UNIX socket pair, posix_spawn and waitpid; winnt/process.cpp: a loopback
// connection back, CreateProcessW, the process handle); what the
// provider does with them is written once, in tcp_program.cpp.
//
// Results are 0 or an errno-style number.
#ifndef CPICTCP_TCP_PROCESS_H
#define CPICTCP_TCP_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tcp_net.h"

namespace cpictcp {

// A program started by SeamStartProgram: its process id on POSIX, its process handle on Windows.
using Process = std::intptr_t;
inline constexpr Process kNoProcess = -1;

// The user a started program runs as (a tp statement's `as`), as SeamFindRunAsUser found it.
struct RunAs {
  bool switch_user = false;  // false: this process's own user, so nothing to switch
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary, the primary one among them
};

// Starts program with arguments (argv[1] on), in this process's environment with `variable` set
// to what the program needs to reach its channel to this process, and with no socket, file or
// handle of this process but the standard input, output and error. The words go to the program
// as they are: no shell sees them. *channel is this process's end of the channel, connected
// once SeamChannelConnected says so. ENOENT, ENOTDIR, EACCES, ENOEXEC, EISDIR, ELOOP: the program
// cannot be run as named (a relative path is refused with ENOENT, since what it names would
// depend on the folder of the moment); EAGAIN, ENOMEM, EMFILE, ENFILE: not now.
//   POSIX: a UNIX socket pair, the program's end inherited as descriptor 3.
//   Windows: a loopback listener of this process, which the program connects back to, proving
//   itself with a random key that only its environment holds; no handle is inherited but the
//   standard ones, since a socket handle inherited under Wine is no socket in the program.
//   POSIX, with a user to switch to (who->switch_user): the program's process takes the
//   user's uid, primary group and supplementary groups before it runs the program; a failure
//   of any of these, or of the run itself, is the start's result, with *why saying which.
int SeamStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunAs* who, const char* variable, Socket* channel, Process* process,
                     std::string* why);

// Looks user up in the local user database as a program is about to start for it (a login
// name, else a uid): 0 with *who, else an errno-style number with the whole reason in *why.
// Refused: a user the database does not know (ESRCH); uid 0 by any word but `root`, so that a
// TP runs as root only where its statement says so; any user but this process's own while
// this process is not the superuser, which cannot switch users (EPERM); on Windows, every user,
// since a TP starts there as the user of the process that starts it (ENOSYS). EAGAIN, ENOMEM,
// EMFILE, ENFILE: the database could not be read just now.
int SeamFindRunAsUser(const std::string& user, RunAs* who, std::string* why);

// Whom this process is to the system, for what the starts of its TPs can do.
enum class ProcessUser {
  kSuperuser,     // may start a TP as any user; a TP that names none runs as the superuser
  kOrdinary,      // may start a TP as its own user only
  kCannotSwitch,  // starts every TP as its own user (Windows)
};
ProcessUser SeamProcessUser();

// Waits at most timeout_ms for the started program's end of the channel: 0 with *channel the
// connected end; ETIMEDOUT when the time ran out, EPIPE when the program ended first (the
// channel is then closed). At once on POSIX, where the pair is connected from the start.
int SeamChannelConnected(Socket* channel, Process process, int timeout_ms);

// The system's number of a started program, for the log.
unsigned long SeamProgramId(Process process);

// True once a started program has ended, which reaps it (no zombie stays, no handle is left
// open) and says how in *how ("exit code 0", "killed by signal 9"); false while it runs.
bool SeamProgramEnded(Process process, std::string* how);

// In a started program: the channel that `variable` names (its descriptor on POSIX; on Windows
// the address and key to connect back with), private to this process (a program it starts in
// turn does not inherit it), and the variable removed. kNoSocket when the variable is unset;
// kNoSocket and *error when its value leads to no channel.
Socket SeamTakeInheritedChannel(const char* variable, int* error);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PROCESS_H

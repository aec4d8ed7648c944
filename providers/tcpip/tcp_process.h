// tcp_process.h: the programs the provider starts for an attach (tcp_program.h), and the local
// channel over which each is handed its conversation. The system's calls are each system's
// (posix/process.cpp: a UNIX socket pair, posix_spawn and waitpid; winnt/process.cpp); what the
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

// Two connected stream sockets of this machine: this process's end and the started program's.
// Neither is inherited by a program started later, but for the one SeamStartProgram hands it to.
int SeamChannelPair(Socket* mine, Socket* theirs);

// Starts program with arguments (argv[1] on), in this process's environment with `variable` set
// to the number by which the program reaches `channel`, and with no other socket, file or
// handle of this process but the standard input, output and error. This process's copy of
// `channel` is closed, whatever the result, without ending the connection for the program (a
// close that sent the end of stream would end it for both). The words go to the program
// as they are: no shell sees them. ENOENT, ENOTDIR, EACCES, ENOEXEC, EISDIR, ELOOP: the program
// cannot be run as named (a relative path is refused with ENOENT, since what it names would
// depend on the folder of the moment); EAGAIN, ENOMEM, EMFILE, ENFILE: not now.
int SeamStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                     Socket channel, const char* variable, Process* process);

// True once a started program has ended, which reaps it (no zombie stays, no handle is left
// open) and says how in *how ("exit code 0", "killed by signal 9"); false while it runs.
bool SeamProgramEnded(Process process, std::string* how);

// In a started program: the channel whose number the process that started it put in
// `variable`, made private to this process (a program it starts in turn does not inherit it),
// and the variable removed. kNoSocket when the variable is unset; kNoSocket and *error when its
// value names no socket of this process.
Socket SeamTakeInheritedChannel(const char* variable, int* error);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PROCESS_H

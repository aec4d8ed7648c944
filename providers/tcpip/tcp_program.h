// tcp_program.h: transaction programs the configuration defines (its tp statements), started
// for an attach. Whatever process holds the LU's listener starts them: an attach for a defined
// TP that no program of that process has named with cmsltp is judged as every attach is (the
// partner's certificate, the attach, the password), and only then is the program started.
//
// The TLS session cannot leave the process that made it, and the LU's private key stays there
// too; so the started program is handed its conversation over a local channel of its own (a
// socket pair that it alone inherits on POSIX, a loopback connection back to the listening
// process, proved with a random key, on Windows: tcp_process.h), named by the
// CPICTCP_ATTACH_CHANNEL variable. Its provider finds the
// variable at its first cmaccp, takes the judged attach from the channel and answers it, and from
// then on converses over the channel as over a plain link. In the listening process one relay
// thread per started conversation carries the bytes both ways between the partner's link and
// the channel, and holds the conversation's place meanwhile; its end on one side closes the
// other, so that a program's normal end (with the abnormal end of what it left allocated), its
// death and a partner's broken connection each reach the other side as they would directly.
#ifndef CPICTCP_TCP_PROGRAM_H
#define CPICTCP_TCP_PROGRAM_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tcp_config.h"
#include "tcp_limits.h"
#include "tcp_link.h"
#include "tcp_wire.h"

namespace cpictcp {

inline constexpr char kAttachChannelVariable[] = "CPICTCP_ATTACH_CHANNEL";

// The listening side. Starts the program defined for the attach's TP and gives it the
// conversation: CM_OK once the program runs and a relay thread has taken the link and the
// place (it tells the partner the attach is accepted); else the refusal to answer the attach
// with, logged with the TP, the program and the reason, the link and place left as they were.
// CM_TP_NOT_AVAILABLE_NO_RETRY: the program cannot run as defined (missing, not a regular file,
// not executable, or its user unknown or out of this process's reach); CM_TP_NOT_AVAILABLE_RETRY:
// not now (no process, memory or thread).
int32_t StartDefinedTp(std::unique_ptr<Link>* link, const Config& config, const Attach& attach,
                       std::optional<Slot>* place, const std::string& peer);
// Logs a warning for each TP whose start this process cannot make safe or cannot make at all:
// a TP that names no user where this process is the superuser (its program could read the
// LU's private key), a TP that names one where no user can be switched to (Windows). Once, as
// a listener that starts TPs begins.
void WarnOfTpUsers(const Config& config);
// Reaps the started programs that have ended; the relay threads and each start call it, and
// an attach manager now and then.
void ReapStartedPrograms();

// The started side.
// True in a program started for an attach: the variable is set, or its conversation was taken.
bool StartedForAttach();
// The conversation handed to this program, the first time it asks: kTaken with the attach
// (without password; its user id is the one the listener proved, under security program), its
// link and its place; kNone when this process was not started for an attach or has taken it;
// kFailed with the return code and *sys_error (logged) when the channel gave no attach.
enum class HandOver { kNone, kTaken, kFailed };
struct HandedAttach {
  Attach attach;
  std::unique_ptr<Link> link;
  std::optional<Slot> place;
  std::shared_ptr<const Config> config;  // null when this program's file is unreadable
};
HandOver TakeHandedAttach(HandedAttach* handed, int32_t* rc, int* sys_error);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_PROGRAM_H

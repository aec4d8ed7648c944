// tcp_engine.h: the engine of the TCP/IP provider: its conversations, the process-wide objects
// behind them, and the calls the exported verbs are thin wrappers over (tcp_verbs.cpp and
// tcp_characteristics.cpp, sharing tcp_verb_common.h; which call each state allows is
// tcp_states.h). Every call returns a CPI-C return code; CM_PRODUCT_SPECIFIC_ERROR comes with
// *sys_error, the errno value that the verb leaves for its caller.
//
// Files, by job: the conversation table (tcp_table.cpp); how a conversation ends (tcp_end.cpp);
// the allocating side (tcp_allocate.cpp); the accepting side, its listener and the cmaccp queue
// (tcp_accept.h); the attach, read and judged (tcp_attach.h); password checks and their
// throttle (tcp_password.h); kept sessions of both sides (tcp_session.h); the data path
// (tcp_data.cpp); places in the limits (tcp_limits.h); the run folder's address files and locks
// (tcp_address.h); certificates and TLS tickets (tcp_trust.h); a call's configuration
// (tcp_call.h); the programs of defined TPs started for an attach and the hand-over of their
// conversations (tcp_program.h). Below them: the link (tcp_link.h), the frames (tcp_wire.h), the
// configuration file (tcp_config.h), the diagnostics (tcp_diag.h) and the seams to the system
// (tcp_seam.h, tcp_tls.h). Calls go one way: the data path and the allocating side end
// conversations through tcp_end.cpp, which hands a kept connection to tcp_session.cpp, whose
// accepting half hands the next attach to tcp_accept.cpp, which uses the table; nothing below calls
// back up.
//
// Threads.
// - The program's own threads run every verb. A verb blocks on the thread that called it:
//   cmallc while it connects, proves the partner and waits for the verdict; cmrcv for the
//   partner's data; cmaccp until an accepted conversation is queued. Conversations on different
//   threads share no lock on the data path.
// - The listener: one per process, started by the first cmsltp (or by an attach manager's
//   ListenForLocalLu), for the local LU; a program started for an attach has none. It accepts
//   connections and drives every one that has not yet attached, non-blocking, through its TLS
//   handshake and its attach, in one wait for them all (tcp_preauth.h): a slow or silent
//   client holds no thread and no place in the connections or conversations limits, only one
//   of the connections not yet attached (limit handshakes, and per address). It judges each
//   attach, answers it and queues an accepted conversation for cmaccp, which then takes its
//   connection's place. It runs until the process ends.
// - The password checks' pool: at most `limit checks` threads, started as checks are queued and
//   ended once none are (tcp_password.h). An attach that needs its password checked waits in
//   the pool's queue, and the pool's thread answers it.
// - A relay thread per conversation handed to a program started for its attach (tcp_program.h):
//   it carries the bytes between the partner's link and the program's channel, and holds the
//   conversation's place, until either side ends.
// - A kept-session thread per connection the accepting side keeps: it waits for the next attach
//   (timeout session) and serves it as the listener serves a first one. The allocating side's kept
//   sessions have no thread: they wait in a list for the next allocation to take them.
// The provider's threads are detached, and every one catches what escapes it (the seam's thread
// start), so that no failure of one ends the process.
//
// Locks. Each guards only the data beside it, and none is held across a wait on the network,
// but for the first cmsltp, which listens and publishes under the listener's.
// - The table's (tcp_table.cpp): the map of conversations, the identifiers ended lately, the
//   next identifier. A thread finds the conversation it used last without it.
// - The listener's (tcp_accept.cpp): whether it listens, the local LU and TPs, the
//   configuration last loaded, and the queue for cmaccp (with its condition, `arrived`).
// - The checks' pool's (tcp_password.cpp): the queue and the password checks running.
// - The kept sessions' list of the allocating side, and each side's count of sessions per
//   partner LU and mode (tcp_session.cpp).
// - The tickets' and the TLS context cache's (tcp_trust.cpp), the published files' and locks'
//   (tcp_address.cpp), the configuration cache's (tcp_config.cpp) and the log's (tcp_diag.cpp).
// The listener's lock is the only one held while another is taken (reading the configuration,
// building the TLS context, publishing, logging); the log's is taken last, under any other.
// The places in the limits are atomic counts (tcp_limits.h) and take no lock. A conversation
// has no lock: CPI-C lets one thread at a time use it, and only its `ended` flag is read by
// others.
//
// Who owns what.
// - A conversation is owned by the table from cminit or cmaccp until it ends; the last thread
//   to use it holds a second reference, so that one found stays valid for the rest of a verb
//   that ends it.
// - A link (its socket, TLS session, buffer, and place in the connections limit) has one owner
//   at a time, handed on by move: the listener, then the cmaccp queue, then the
//   conversation; on the allocating side the conversation from the connect; once a
//   conversation has ended normally, the kept list or a kept-session thread. Whoever drops it
//   closes the connection and gives its place back.
// - A conversation's place in the conversations limit is taken as its attach is judged or as it
//   is allocated, and is held by the queue entry and then the conversation, beside its link.
// - The configuration is shared and never changed: each call and each attach keeps the one it
//   began with, while a changed file loads as a new one.
//
// Process-wide objects (the table, the listener, the places, the kept sessions and their counts,
// the throttle, the tickets, the TLS context and the published files) are made on first use and
// never destroyed. Detached threads may still run while the process exits, and a destructor run
// at exit would pull their data from under them; the system takes back the memory, the sockets
// and the locks. The listener is never stopped either: an LU that listens does so for the life of
// the process, and its address file is removed as the process ends (tcp_address.h).
#ifndef CPICTCP_TCP_ENGINE_H
#define CPICTCP_TCP_ENGINE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tcp_limits.h"
#include "tcp_link.h"
#include "tcp_seam.h"
#include "tcp_states.h"
#include "tcp_wire.h"

namespace cpictcp {

inline constexpr std::size_t kConversationIdLength = 8;

// One conversation. Used by one thread at a time, so it has no lock of its own.
struct Conversation {
  static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);

  uint64_t id = 0;
  ConvState state = ConvState::kInitialize;
  std::string partner_lu;
  std::string mode;
  std::string tp_name;
  uint8_t security_type = 0;
  std::string user_id;
  Secret password;
  // The characteristics a program sets, with their CPI-C values; each starts at its default.
  int32_t conversation_type = 1;        // CM_MAPPED_CONVERSATION
  int32_t deallocate_type = 0;          // CM_DEALLOCATE_SYNC_LEVEL
  int32_t sync_level = 0;               // CM_NONE
  int32_t send_type = 0;                // CM_BUFFER_DATA
  int32_t prepare_to_receive_type = 0;  // CM_PREP_TO_RECEIVE_SYNC_LEVEL
  int32_t receive_type = 0;             // CM_RECEIVE_AND_WAIT
  int32_t return_control = 0;           // CM_WHEN_SESSION_ALLOCATED
  int32_t error_direction = 0;          // CM_RECEIVE_ERROR
  int32_t fill = 0;                     // CM_FILL_LL
  // The partner asked for the send right (Request_To_Send) and no call has reported it yet.
  bool request_to_send = false;
  // This side answered the partner's records with Send_Error while receiving: what the partner
  // sent before it learned of that is dropped, up to its kErrorSeen.
  bool purging = false;
  // Its place in the conversations limit, held while it has a connection; before the link, so
  // that the connection closes first.
  std::optional<Slot> place;
  std::unique_ptr<Link> link;
  // How long a receive waits for the partner before the conversation is given up.
  int idle_ms = kWaitForever;
  // How long a record (or a frame) that has begun arriving may take to arrive whole (timeout
  // record), and when the one arriving now must be in: set at its first wait for bytes, so that
  // a record that is already in costs no clock.
  int record_ms = 60000;
  bool record_timed = false;
  std::chrono::steady_clock::time_point record_deadline;
  // Frames buffered by the send calls; last_data is the offset of the last kData frame in it,
  // so that the turn or the deallocation can ride on that record's flags.
  std::vector<unsigned char> out;
  std::size_t last_data = kNoFrame;
  // The record being received: the bytes of it still on the link, and its flags.
  bool in_record = false;
  // The partner's last record was large: over TLS the next frame's header is decrypted on its
  // own, so that a large record after it goes straight to the caller's buffer rather than
  // through the link's.
  bool large_records = false;
  uint32_t record_left = 0;
  uint8_t record_flags = 0;
  // A basic conversation's logical records, each led by its two-byte length (LL, counting
  // itself). Sending: how many bytes of the next LL the send calls have given (0 to 2), its
  // first byte, and the bytes still due of the record begun. Receiving: the same of the record
  // being received; its LL goes to the program with it.
  struct RecordCursor {
    uint8_t ll_seen = 0;
    uint8_t ll_high = 0;
    uint32_t left = 0;
    bool Between() const { return ll_seen == 0; }
  };
  RecordCursor send_cursor;
  RecordCursor receive_cursor;
  // Nonzero once the partner's deallocation has come in with the last record: the code that the
  // next receive returns, after that record has been delivered whole.
  int32_t pending_end = 0;
  // Set when the partner's Send_Error came behind bytes that a fill-buffer receive had already
  // gathered: those bytes are delivered first, and the error (with its flags) is the next
  // receive's news.
  bool error_pending = false;
  uint8_t error_pending_flags = 0;
  // Set when the conversation ends, for the threads that still hold it in their last-used slot.
  std::atomic<bool> ended{false};
  // Whether the connection is kept for a later conversation once this one ends normally
  // (limit sessions), and for how long without one (timeout session). The allocating side keeps
  // it under session_key (partner LU and mode) with the partner's address; the accepting side
  // waits on it for the next attach (tcp_session.h).
  bool accepted = false;
  uint32_t session_limit = 0;
  int session_idle_ms = 0;
  std::string session_key;
  std::string session_host;
  uint16_t session_port = 0;

  Conversation() = default;
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
};

using ConversationPtr = std::shared_ptr<Conversation>;

void EncodeConversationId(uint64_t id, unsigned char out[kConversationIdLength]);
uint64_t DecodeConversationId(const unsigned char in[kConversationIdLength]);

// The table. Find returns CM_OK, or CM_PROGRAM_PARAMETER_CHECK for an identifier that is not
// assigned: never issued, or its conversation has ended. The conversation found stays valid
// for the rest of the verb on this thread. The conversation a thread used last is found again
// without the table's lock, so that a data path takes no lock shared with other conversations.
int32_t FindConversation(const unsigned char id[kConversationIdLength], Conversation** conv);
// Null when no memory is left.
ConversationPtr NewConversation();
// The conversations in the table now; none when another thread holds the table's lock (the
// exit hook's use, which must not wait).
std::vector<ConversationPtr> LiveConversations();
// Closes the conversation's connection and gives back its places in the limits, leaving the
// conversation as it is otherwise: for a connection that is to be replaced by another.
void DropLink(Conversation& conv);
// Removes the conversation from the table, closes its connection, gives its places back and
// wipes its secrets. Its identifier is then no longer assigned. Ending it again changes nothing.
void EndConversation(Conversation& conv);
// The same for a conversation that ended normally on both sides: its connection is kept as a
// session when the configuration asks for that (tcp_session.h), else closed.
void EndConversationNormally(Conversation& conv);

// Which failures end a conversation. A call first checks what it needs: the conversation's
// state, its arguments, and (to reach a partner) a configuration it can read. A call refused
// there changes nothing, so a program can correct itself and call again. Once its work has
// begun, the return code alone decides, in Conclude: CM_OK leaves the conversation as the work
// left it; so do the program-error codes, which tell of the partner's Send_Error on a
// conversation that goes on; CM_DEALLOCATED_NORMAL ends it normally; every other code ends it
// and closes its connection, since nothing is known of what the partner has seen. cmdeal, whose
// work is the end, ends the conversation whenever it succeeds, normally or by abend as it was asked
// to. Every call's work returns through Conclude, which passes the code on.
int32_t Conclude(Conversation& conv, int32_t rc);
// From the first conversation with a connection on: when the program ends normally (main
// returns, or exit), each conversation it has not deallocated ends abnormally, so that its
// partner sees CM_DEALLOCATED_ABEND, as a stack ends a program's conversations. A program that
// is killed runs nothing: its partners see the connection break.
void WatchProgramEnd();

// Names a local TP and, on the first call, starts listening for the local LU; in a program
// started for an attach (tcp_program.h) it only names the TP.
int32_t SpecifyLocalTp(const std::string& tp_name, int* sys_error);
// Starts listening for the local LU without naming a TP: the process then starts the TPs the
// configuration defines for every attach (an attach manager).
int32_t ListenForLocalLu(int* sys_error);
// Blocks until a conversation for a named TP arrives; CM_PROGRAM_STATE_CHECK when none is named.
// In a program started for an attach the first call takes the conversation handed to it
// (whether or not a TP is named), and later ones get CM_PROGRAM_STATE_CHECK.
int32_t AcceptConversation(ConversationPtr* conv, int* sys_error);

// The verbs' work on one conversation. The verb has checked the state against the state table
// (tcp_states.h); each call leaves the conversation in the state that follows. Whether the
// partner asked for the send right meanwhile is left in conv.request_to_send.
int32_t Allocate(Conversation& conv, int* sys_error);
// Buffers one record and does what the send type adds to it.
int32_t SendRecord(Conversation& conv, const unsigned char* data, int32_t length);
int32_t Flush(Conversation& conv);
int32_t ReceiveRecord(Conversation& conv, unsigned char* buffer, int32_t requested,
                      int32_t* data_received, int32_t* received_length, int32_t* status_received);
int32_t Deallocate(Conversation& conv);
int32_t Confirm(Conversation& conv);
int32_t Confirmed(Conversation& conv);
int32_t PrepareToReceive(Conversation& conv);
int32_t RequestToSend(Conversation& conv);
int32_t SendError(Conversation& conv);
// Looks, without waiting, at what the partner has sent: a request for the send right, an
// error, or its end. CM_OK, or the code of what came.
int32_t Poll(Conversation& conv);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_ENGINE_H

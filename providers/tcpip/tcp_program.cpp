// Defined TPs started for an attach: the start, the hand-over and the relay on the listening
// side, the taking of the conversation on the started side.
#include "tcp_program.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tcp_attach.h"
#include "tcp_diag.h"
#include "tcp_process.h"
#include "tcp_seam.h"
#include "zepcc62a.h"

namespace cpictcp {
namespace {

// The bytes one relay step carries at most.
constexpr std::size_t kRelayBuffer = std::size_t{64} * 1024;

// A started program the listening process has not yet reaped.
struct Started {
  Process process = kNoProcess;
  unsigned long id = 0;
  std::string tp_name;
  std::string program;
};

struct StartedList {
  std::mutex mutex;
  std::vector<Started> running;
};

StartedList& TheStarted() {
  // Never destroyed: relay threads may reap while the process exits.
  static StartedList* list = new StartedList;
  return *list;
}

// Whether a failed start may succeed later: a limit of the system's reached, rather than a
// program that is not there or cannot run.
bool PassingFailure(int error) {
  return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE ||
         error == ENOBUFS || error == EINTR;
}

// What a relay thread owns: the partner's link, the channel to the program and the
// conversation's place, with what its log lines name.
struct RelayJob {
  std::unique_ptr<Link> link;
  Socket channel = kNoSocket;
  std::optional<Slot> place;
  std::vector<unsigned char> attach_frame;
  std::string tp_name;
  std::string program;
  std::string peer;
  long process = 0;
  Process handle = kNoProcess;
  int handshake_ms = 0;
  int record_ms = 0;

  RelayJob() = default;
  RelayJob(const RelayJob&) = delete;
  RelayJob& operator=(const RelayJob&) = delete;
  ~RelayJob() {
    if (channel != kNoSocket) SeamClose(channel);
  }
};

void LogNotTaken(const RelayJob& job) {
  Log("TP %s (program %s, process %ld) ended without taking its conversation from %s (no "
      "cmaccp): the conversation is ended",
      job.tp_name.c_str(), job.program.c_str(), job.process, job.peer.c_str());
}

void LogNotInTime(const RelayJob& job) {
  Log("TP %s (program %s, process %ld) did not take its conversation from %s within %d s "
      "(timeout handshake): the conversation is ended",
      job.tp_name.c_str(), job.program.c_str(), job.process, job.peer.c_str(),
      job.handshake_ms / 1000);
}

// Waits for the program's answer to the attach it was handed: true once it has taken the
// conversation, else logged.
bool AwaitTaken(RelayJob& job) {
  unsigned char reply[kReplyFrameLength];
  std::size_t have = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(job.handshake_ms);
  while (have < sizeof reply) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    int error = 0;
    const int ready = left > 0 ? SeamWaitReadable(job.channel, static_cast<int>(left), &error) : 0;
    if (ready == 0) {
      LogNotInTime(job);
      return false;
    }
    const long n =
        ready > 0 ? SeamRecvSome(job.channel, reply + have, sizeof reply - have, &error) : -1;
    if (n <= 0) {
      LogNotTaken(job);
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  FrameHeader header{};
  if (!DecodeHeader(reply, &header) || header.type != FrameType::kAttachReply ||
      DecodeReply(reply + kFrameHeaderLength) != CM_OK) {
    Log("TP %s (program %s, process %ld) answered its attach with what is not an acceptance: "
        "the conversation is ended",
        job.tp_name.c_str(), job.program.c_str(), job.process);
    return false;
  }
  return true;
}

// The program has closed its end while the partner's bytes were on their way to it: what it
// sent before, its abnormal end as it exited above all, still goes to the partner.
void ForwardTheRest(RelayJob& job, unsigned char* buffer) {
  for (;;) {
    int error = 0;
    if (SeamWaitReadable(job.channel, job.record_ms, &error) <= 0) return;
    const long n = SeamRecvSome(job.channel, buffer, kRelayBuffer, &error);
    if (n <= 0 || !job.link->Write(buffer, static_cast<std::size_t>(n), &error)) return;
  }
}

// Carries the conversation's bytes both ways until one side ends; the other is then closed,
// which that side sees as its partner's end.
void Carry(RelayJob& job) {
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kRelayBuffer]);
  if (buffer == nullptr) {
    Log("TP %s: no memory to relay the conversation with %s", job.tp_name.c_str(),
        job.peer.c_str());
    return;
  }
  Link& link = *job.link;
  for (;;) {
    bool from_partner = link.Buffered() > 0;
    bool from_program = false;
    int error = 0;
    if (!from_partner) {
      PollEntry entries[2] = {{link.socket(), true, false, false},
                              {job.channel, true, false, false}};
      if (SeamPoll(entries, 2, kWaitForever, &error) < 0) {
        if (error == EINTR) continue;
        Log("TP %s: cannot wait on the conversation with %s: %s", job.tp_name.c_str(),
            job.peer.c_str(), SeamErrorText(error).c_str());
        return;
      }
      from_partner = entries[0].ready;
      from_program = entries[1].ready;
    }
    if (from_program) {
      const long n = SeamRecvSome(job.channel, buffer.get(), kRelayBuffer, &error);
      // The program has ended its side (normally or not): so does the partner's link.
      if (n <= 0) {
        link.DiscardPending();
        return;
      }
      if (!link.Write(buffer.get(), static_cast<std::size_t>(n), &error)) return;
    }
    if (from_partner) {
      std::size_t got = 0;
      if (link.ReadSome(buffer.get(), kRelayBuffer, &got, job.record_ms, &error) !=
          RecvResult::kOk) {
        SeamDiscardPending(job.channel);
        return;
      }
      if (!SeamSendAll(job.channel, buffer.get(), got, &error)) {
        ForwardTheRest(job, buffer.get());
        link.DiscardPending();
        return;
      }
    }
  }
}

void RelayBody(void* argument) {
  const std::unique_ptr<RelayJob> job(static_cast<RelayJob*>(argument));
  unsigned char reply[kReplyFrameLength];
  EncodeReply(CM_OK, reply);
  int error = 0;
  bool handed = false;
  if (const int rc = SeamChannelConnected(&job->channel, job->handle, job->handshake_ms); rc != 0) {
    if (rc == ETIMEDOUT) {
      LogNotInTime(*job);
    } else {
      LogNotTaken(*job);
    }
  } else {
    handed = job->link->Write(reply, sizeof reply, &error);
  }
  if (handed &&
      !SeamSendAll(job->channel, job->attach_frame.data(), job->attach_frame.size(), &error)) {
    // Gone before it could be handed anything: a program that ends at once.
    LogNotTaken(*job);
    handed = false;
  }
  if (handed && AwaitTaken(*job)) {
    TCP_TRACE("TP %s (process %ld) took its conversation with %s", job->tp_name.c_str(),
              job->process, job->peer.c_str());
    Carry(*job);
  }
  TCP_TRACE("TP %s (process %ld): the relay with %s ends", job->tp_name.c_str(), job->process,
            job->peer.c_str());
  SeamClose(std::exchange(job->channel, kNoSocket));
  job->link.reset();
  job->place.reset();
  ReapStartedPrograms();
}

}  // namespace

void ReapStartedPrograms() {
  StartedList& list = TheStarted();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase_if(list.running, [](const Started& started) {
    std::string how;
    if (!SeamProgramEnded(started.process, &how)) return false;
    TCP_TRACE("TP %s (program %s, process %lu) ended: %s", started.tp_name.c_str(),
              started.program.c_str(), started.id, how.c_str());
    return true;
  });
}

void WarnOfTpUsers(const Config& config) {
  const ProcessUser self = SeamProcessUser();
  for (const TpDefinition& tp : config.tps) {
    if (self == ProcessUser::kSuperuser && tp.user.empty()) {
      Log("warning: TP %s names no user, so its program %s runs as root, as this process does, "
          "and can read the LU's private key: name a user for it (tp %s as <user> %s ...)",
          tp.tp_name.c_str(), tp.program.c_str(), tp.tp_name.c_str(), tp.program.c_str());
    } else if (self == ProcessUser::kCannotSwitch && !tp.user.empty()) {
      Log("warning: TP %s names user %s, but Windows starts a TP as the user of the process "
          "that starts it: its attaches are refused",
          tp.tp_name.c_str(), tp.user.c_str());
    }
  }
}

int32_t StartDefinedTp(std::unique_ptr<Link>* link, const Config& config, const Attach& attach,
                       std::optional<Slot>* place, const std::string& peer) {
  ReapStartedPrograms();
  const TpDefinition* tp = config.FindTp(attach.tp_name);
  if (tp == nullptr) return CM_TPN_NOT_RECOGNIZED;  // the file changed under the verdict
  auto job = std::make_unique<RelayJob>();
  job->tp_name = tp->tp_name;
  job->program = tp->program;
  job->peer = peer;
  job->handshake_ms = config.limits.HandshakeMs();
  job->record_ms = config.limits.RecordMs();
  // What the program is handed: the attach as judged, its password gone, its user id kept only
  // as the one proved.
  Attach handed;
  handed.security_type = attach.security_type;
  handed.source_lu = attach.source_lu;
  handed.target_lu = attach.target_lu;
  handed.mode = attach.mode;
  handed.tp_name = attach.tp_name;
  handed.user_id = attach.user_id;
  handed.sync_level = attach.sync_level;
  handed.conversation_type = attach.conversation_type;
  if (!EncodeAttach(handed, &job->attach_frame)) return CM_TP_NOT_AVAILABLE_NO_RETRY;
  Process process = kNoProcess;
  // The user is looked up as the program starts, not as the file is read: accounts change.
  RunAs who;
  std::string why;
  int error = tp->user.empty() ? 0 : SeamFindRunAsUser(tp->user, &who, &why);
  if (error == 0) {
    error = SeamStartProgram(tp->program, tp->arguments, &who, kAttachChannelVariable,
                             &job->channel, &process, &why);
  }
  if (error != 0) {
    const int32_t code =
        PassingFailure(error) ? CM_TP_NOT_AVAILABLE_RETRY : CM_TP_NOT_AVAILABLE_NO_RETRY;
    const std::string as_user = tp->user.empty() ? std::string() : " as user " + tp->user;
    if (why.empty()) why = SeamErrorText(error);
    LogAbout(peer, "refused attach from %s: LU %s, TP %s: cannot start its program %s%s: %s (%d)",
             peer.c_str(), attach.source_lu.c_str(), tp->tp_name.c_str(), tp->program.c_str(),
             as_user.c_str(), why.c_str(), code);
    return code;
  }
  job->process = static_cast<long>(SeamProgramId(process));
  job->handle = process;
  {
    StartedList& list = TheStarted();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.running.push_back(Started{process, SeamProgramId(process), tp->tp_name, tp->program});
  }
  TCP_TRACE("TP %s for %s: started %s (process %ld)", tp->tp_name.c_str(), peer.c_str(),
            tp->program.c_str(), job->process);
  job->link = std::move(*link);
  job->place = std::move(*place);
  RelayJob* started = job.release();
  if (!SeamStartThread(RelayBody, started, &error)) {
    // The program finds its channel closed and ends; the partner is told to try again.
    *link = std::move(started->link);
    *place = std::move(started->place);
    delete started;
    LogAbout(peer, "refused attach from %s: LU %s, TP %s: cannot start a thread to relay it: %s",
             peer.c_str(), attach.source_lu.c_str(), tp->tp_name.c_str(),
             SeamErrorText(error).c_str());
    return CM_TP_NOT_AVAILABLE_RETRY;
  }
  return CM_OK;
}

namespace {

struct TakenFlag {
  std::mutex mutex;
  bool taken = false;
};

TakenFlag& TheTaken() {
  static TakenFlag* flag = new TakenFlag;
  return *flag;
}

}  // namespace

bool StartedForAttach() {
  TakenFlag& flag = TheTaken();
  std::lock_guard<std::mutex> lock(flag.mutex);
  return flag.taken || std::getenv(kAttachChannelVariable) != nullptr;
}

HandOver TakeHandedAttach(HandedAttach* handed, int32_t* rc, int* sys_error) {
  TakenFlag& flag = TheTaken();
  std::lock_guard<std::mutex> lock(flag.mutex);
  if (flag.taken || std::getenv(kAttachChannelVariable) == nullptr) return HandOver::kNone;
  flag.taken = true;
  const auto fail = [&](int32_t code, int error, const char* what) {
    Complain("the conversation this program was started for cannot be taken: %s", what);
    *rc = code;
    *sys_error = error;
    return HandOver::kFailed;
  };
  int error = 0;
  const Socket channel = SeamTakeInheritedChannel(kAttachChannelVariable, &error);
  if (channel == kNoSocket) {
    return fail(CM_PRODUCT_SPECIFIC_ERROR, error,
                "CPICTCP_ATTACH_CHANNEL names no channel of this process");
  }
  int code = 0;
  std::string why;
  handed->config = CurrentConfig(&code, &why);
  const Limits limits = handed->config != nullptr ? handed->config->limits : Limits{};
  std::optional<Slot> connection = ThePlaces().connections.TryTake(limits.connections);
  handed->place = ThePlaces().conversations.TryTake(limits.conversations);
  if (!connection || !handed->place) {
    SeamClose(channel);
    return fail(CM_PRODUCT_SPECIFIC_ERROR, EMFILE, "this program's limits are reached");
  }
  handed->link.reset(new (std::nothrow) Link(channel, std::move(*connection)));
  if (handed->link == nullptr) {
    SeamClose(channel);
    return fail(CM_PRODUCT_SPECIFIC_ERROR, ENOMEM, "no memory");
  }
  if (ReadAttach(*handed->link, limits.HandshakeMs(), limits.HandshakeMs(), &handed->attach) !=
      AttachRead::kAttach) {
    handed->link.reset();
    return fail(CM_PRODUCT_SPECIFIC_ERROR, ECONNRESET,
                "the listening process closed the channel before it handed the attach over");
  }
  unsigned char reply[kReplyFrameLength];
  EncodeReply(CM_OK, reply);
  if (!handed->link->Write(reply, sizeof reply, &error)) {
    handed->link.reset();
    return fail(CM_PRODUCT_SPECIFIC_ERROR, error,
                "the listening process closed the channel: it gave the conversation up");
  }
  return HandOver::kTaken;
}

}  // namespace cpictcp

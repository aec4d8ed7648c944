// The data path: records out through the send buffer, records in through the link's buffer,
// the turn, confirmations, errors, requests for the send right, and the end of a conversation.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "cpictcp.h"
#include "tcp_diag.h"
#include "tcp_engine.h"

namespace cpictcp {
namespace {

// Buffered sends are written out before they grow past this; the last record always stays
// buffered so the turn or the deallocation can travel with it.
constexpr std::size_t kSendBufferLimit = std::size_t{64} * 1024;
constexpr int kAbendProbeTimeoutMs = 1000;

// Why a connection gave out: the partner's abend when its frame is waiting, else a resource
// failure. An abending partner closes right after that frame, so a send to it can fail first.
int32_t BrokenCode(Conversation& conv) {
  unsigned char bytes[kFrameHeaderLength];
  int error = 0;
  FrameHeader header{};
  if (conv.link->Readable() &&
      conv.link->Read(bytes, sizeof bytes, kAbendProbeTimeoutMs, &error) == RecvResult::kOk &&
      DecodeHeader(bytes, &header) && header.type == FrameType::kAbend) {
    return CM_DEALLOCATED_ABEND;
  }
  return CM_RESOURCE_FAILURE_NO_RETRY;
}

void DiscardBuffered(Conversation& conv) {
  conv.out.clear();
  conv.last_data = Conversation::kNoFrame;
}

// Writes what the send calls buffered, in one call.
int32_t WriteOut(Conversation& conv) {
  if (conv.out.empty()) return CM_OK;
  int error = 0;
  const bool sent = conv.link->Write(conv.out.data(), conv.out.size(), &error);
  DiscardBuffered(conv);
  if (sent) return CM_OK;
  TCP_TRACE("conversation %016llx: send failed, errno %d", static_cast<unsigned long long>(conv.id),
            error);
  return BrokenCode(conv);
}

// A frame without payload, behind what is buffered.
void AppendFrame(Conversation& conv, FrameType type, uint8_t flags) {
  unsigned char header[kFrameHeaderLength];
  EncodeHeader(type, flags, 0, header);
  conv.out.insert(conv.out.end(), header, header + kFrameHeaderLength);
}

// Ends the buffer with a turn or a deallocation: as a flag on the last buffered record when
// there is one, else as a frame of its own.
void AppendEnding(Conversation& conv, FrameType type, uint8_t flag) {
  if (conv.last_data != Conversation::kNoFrame) {
    AddDataFlags(flag, conv.out.data() + conv.last_data);
    return;
  }
  AppendFrame(conv, type, 0);
}

// A request for confirmation, with the turn or the deallocation (ending) that goes with it.
void AppendConfirm(Conversation& conv, uint8_t ending) {
  if (conv.last_data != Conversation::kNoFrame) {
    AddDataFlags(static_cast<uint8_t>(kFlagConfirm | ending), conv.out.data() + conv.last_data);
    return;
  }
  AppendFrame(conv, FrameType::kConfirm, ending);
}

// Writes one control frame at once, outside the send buffer.
int32_t WriteFrame(Conversation& conv, FrameType type, uint8_t flags) {
  unsigned char header[kFrameHeaderLength];
  EncodeHeader(type, flags, 0, header);
  int error = 0;
  if (conv.link->Write(header, sizeof header, &error)) return CM_OK;
  return BrokenCode(conv);
}

// Ends the conversation for a partner that stopped sending, and tells it so.
int32_t GiveUp(Conversation& conv) {
  // The record's limit is the one that ran out when its deadline came before the idle one would.
  const auto now = std::chrono::steady_clock::now();
  const bool record =
      conv.record_timed && (conv.idle_ms == kWaitForever ||
                            conv.record_deadline <= now + std::chrono::milliseconds(conv.idle_ms));
  if (record) {
    Log("conversation with %s given up: a record begun did not arrive whole within %d s "
        "(timeout record)",
        conv.partner_lu.c_str(), conv.record_ms / 1000);
  } else {
    Log("conversation with %s given up: nothing received for %d s (timeout idle)",
        conv.partner_lu.c_str(), conv.idle_ms / 1000);
  }
  unsigned char abend[kFrameHeaderLength];
  EncodeHeader(FrameType::kAbend, 0, 0, abend);
  int error = 0;
  conv.link->Write(abend, sizeof abend, &error);
  return CM_RESOURCE_FAILURE_NO_RETRY;
}

// How long a read of `needed` more bytes of a record that has begun arriving may wait: what is
// left of timeout record since the record's first wait, and never more than timeout idle. When
// the link holds the bytes already, no clock is read (the whole record time still bounds a read
// that finds less than it thought).
int RecordWait(Conversation& conv, std::size_t needed) {
  int wait = conv.record_ms;
  if (conv.link->Buffered() < needed || conv.record_timed) {
    const auto now = std::chrono::steady_clock::now();
    if (!conv.record_timed) {
      conv.record_deadline = now + std::chrono::milliseconds(conv.record_ms);
      conv.record_timed = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(conv.record_deadline - now).count();
    // Past the deadline, what has arrived is still taken; only a wait for more times out.
    wait = static_cast<int>(std::clamp<long long>(left, 1, conv.record_ms));
  }
  return conv.idle_ms == kWaitForever ? wait : std::min(wait, conv.idle_ms);
}

bool SkipPayload(Conversation& conv, uint32_t length) {
  unsigned char scratch[4096];
  int error = 0;
  while (length > 0) {
    const uint32_t part = std::min<uint32_t>(length, sizeof scratch);
    if (conv.link->Read(scratch, part, RecordWait(conv, part), &error) != RecvResult::kOk) {
      return false;
    }
    length -= part;
  }
  return true;
}

// What reading the next frame gave.
enum class Next { kFrame, kNothing, kEnded };

// Reads the next frame's header and deals with what needs no caller: a request for the send
// right, the partner's abend, and what purging drops. kFrame with *header; kNothing when the
// frame was dealt with here; kEnded when the conversation has ended, with *rc its code.
Next ReadFrame(Conversation& conv, FrameHeader* header, int32_t* rc) {
  unsigned char bytes[kFrameHeaderLength];
  int error = 0;
  // Between frames the conversation waits as long as timeout idle allows; once bytes of the next
  // have come (also part of a TLS record), the whole frame is due within timeout record.
  conv.record_timed = false;
  RecvResult got = RecvResult::kOk;
  std::size_t have = 0;
  if (conv.link->Buffered() == 0) {
    if (conv.link->secure()) {
      // A TLS record is read whole: its first bytes start the frame, so the wait for them is the
      // idle one, and the read after it the record's. The wait is the read of those bytes, which
      // may be only part of the TLS record: the frame's time runs from them.
      got = conv.link->AwaitTls(conv.idle_ms, &error);
      if (got == RecvResult::kOk) {
        conv.record_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(conv.record_ms);
        conv.record_timed = true;
      }
    } else {
      // Whatever arrives first, one byte or many, within the idle time: one system call that
      // waits and reads, as a plain connection needs.
      got = conv.link->ReadSome(bytes, sizeof bytes, &have, conv.idle_ms, &error);
    }
  }
  if (got == RecvResult::kOk && have < sizeof bytes) {
    const int wait = RecordWait(conv, sizeof bytes - have);
    // Over TLS, after a large record, the header alone: the engine holds the rest of the
    // record decrypted, and a large record then goes from it straight to the caller's buffer
    // rather than through the link's. (Over plain TCP that would cost a system call more than
    // the copy it saves: the header is read with whatever follows it.)
    got = conv.large_records && conv.link->secure()
              ? conv.link->ReadDirect(bytes + have, sizeof bytes - have, wait, &error)
              : conv.link->Read(bytes + have, sizeof bytes - have, wait, &error);
  }
  if (got == RecvResult::kTimeout) {
    *rc = GiveUp(conv);
    return Next::kEnded;
  }
  if (got != RecvResult::kOk || !DecodeHeader(bytes, header)) {
    *rc = CM_RESOURCE_FAILURE_NO_RETRY;
    return Next::kEnded;
  }
  switch (header->type) {
    case FrameType::kRequestToSend:
      conv.request_to_send = true;
      return Next::kNothing;
    case FrameType::kAbend:
      *rc = CM_DEALLOCATED_ABEND;
      return Next::kEnded;
    case FrameType::kErrorSeen:
      // The partner's sign that our error reached it; a partner that was not purged sends it
      // as well, and it then changes nothing.
      conv.purging = false;
      return Next::kNothing;
    default:
      break;
  }
  if (!conv.purging) return Next::kFrame;
  // Sent before the partner learned of our error: dropped, except that its end still ends the
  // conversation.
  const bool ends = header->type == FrameType::kDeallocate ||
                    (header->type == FrameType::kData && (header->flags & kFlagDeallocate) &&
                     !(header->flags & kFlagConfirm));
  if (header->type == FrameType::kData && !SkipPayload(conv, header->length)) {
    *rc = CM_RESOURCE_FAILURE_NO_RETRY;
    return Next::kEnded;
  }
  if (ends) {
    *rc = CM_DEALLOCATED_NORMAL;
    return Next::kEnded;
  }
  return Next::kNothing;
}

// The partner's Send_Error has reached this side: what this side had buffered is dropped, the
// partner learns that its error arrived, and the conversation is in Receive state.
int32_t TakeError(Conversation& conv, const FrameHeader& header) {
  DiscardBuffered(conv);
  conv.state = ConvState::kReceive;
  // A logical record that the error cut short, in either direction, is not continued.
  const bool truncated = !conv.receive_cursor.Between();
  conv.send_cursor = {};
  conv.receive_cursor = {};
  if (truncated && !(header.flags & kFlagPurging)) return CM_PROGRAM_ERROR_TRUNC;
  if (!(header.flags & kFlagPurging)) return CM_PROGRAM_ERROR_NO_TRUNC;
  if (int32_t rc = WriteFrame(conv, FrameType::kErrorSeen, 0); rc != CM_OK) return rc;
  return CM_PROGRAM_ERROR_PURGING;
}

// In Send state the partner can only have asked for the send right, sent an error, abended or
// gone. What the link has already read says so without a system call; the connection itself is
// asked only when probe says so (Test_Request_To_Send_Received).
int32_t PollSending(Conversation& conv, bool probe) {
  while (conv.link->Buffered() > 0 || (probe && conv.link->Readable())) {
    FrameHeader header{};
    int32_t rc = CM_OK;
    switch (ReadFrame(conv, &header, &rc)) {
      case Next::kEnded:
        return rc;
      case Next::kNothing:
        continue;
      case Next::kFrame:
        break;
    }
    if (header.type == FrameType::kError) return TakeError(conv, header);
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  return CM_OK;
}

// Writes the buffer, which ends with a request for confirmation, and waits for the answer.
// CM_OK when the partner confirmed, CM_PROGRAM_ERROR_PURGING (Receive state) when it answered
// with Send_Error, or the end of the conversation.
int32_t AwaitConfirmation(Conversation& conv) {
  if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
  for (;;) {
    FrameHeader header{};
    int32_t rc = CM_OK;
    switch (ReadFrame(conv, &header, &rc)) {
      case Next::kEnded:
        return rc;
      case Next::kNothing:
        continue;
      case Next::kFrame:
        break;
    }
    if (header.type == FrameType::kConfirmed) return CM_OK;
    if (header.type == FrameType::kError) return TakeError(conv, header);
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
}

bool ConfirmLevel(const Conversation& conv) {
  return conv.sync_level == CM_CONFIRM;
}

// The status and state that a partner's request for confirmation brings, by what came with it.
void ConfirmArrived(Conversation& conv, uint8_t flags, int32_t* status_received) {
  if (flags & kFlagTurn) {
    conv.state = ConvState::kConfirmSend;
    *status_received = CM_CONFIRM_SEND_RECEIVED;
  } else if (flags & kFlagDeallocate) {
    conv.state = ConvState::kConfirmDeallocate;
    *status_received = CM_CONFIRM_DEALLOC_RECEIVED;
  } else {
    conv.state = ConvState::kConfirm;
    *status_received = CM_CONFIRM_RECEIVED;
  }
}

int32_t ConfirmWork(Conversation& conv);
int32_t PrepareToReceiveWork(Conversation& conv);
int32_t DeallocateWork(Conversation& conv);
bool Basic(const Conversation& conv);
bool RecordOpen(const Conversation& conv);
bool ScanRecords(Conversation::RecordCursor* cursor, const unsigned char* data, std::size_t length);
int32_t ReceiveBasicWork(Conversation& conv, unsigned char* buffer, int32_t requested,
                         int32_t* data_received, int32_t* received_length,
                         int32_t* status_received);

int32_t SendRecordWork(Conversation& conv, const unsigned char* data, int32_t length) {
  if (int32_t rc = PollSending(conv, false); rc != CM_OK) return rc;
  const std::size_t frame_length = kFrameHeaderLength + static_cast<std::size_t>(length);
  if (!conv.out.empty() && conv.out.size() + frame_length > kSendBufferLimit) {
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
  }
  conv.last_data = conv.out.size();
  conv.out.resize(conv.out.size() + kFrameHeaderLength);
  EncodeHeader(FrameType::kData, 0, static_cast<uint32_t>(length),
               conv.out.data() + conv.last_data);
  if (length > 0) conv.out.insert(conv.out.end(), data, data + length);
  conv.state = ConvState::kSend;
  switch (conv.send_type) {
    case CM_SEND_AND_FLUSH:
      return WriteOut(conv);
    case CM_SEND_AND_CONFIRM:
      return ConfirmWork(conv);
    case CM_SEND_AND_PREP_TO_RECEIVE:
      return PrepareToReceiveWork(conv);
    case CM_SEND_AND_DEALLOCATE:
      return DeallocateWork(conv);
    default:
      return CM_OK;
  }
}

int32_t FlushWork(Conversation& conv) {
  if (int32_t rc = PollSending(conv, false); rc != CM_OK) return rc;
  conv.state = ConvState::kSend;
  return WriteOut(conv);
}

int32_t ConfirmWork(Conversation& conv) {
  if (int32_t rc = PollSending(conv, false); rc != CM_OK) return rc;
  conv.state = ConvState::kSend;
  AppendConfirm(conv, 0);
  return AwaitConfirmation(conv);
}

int32_t PrepareToReceiveWork(Conversation& conv) {
  const bool confirm =
      ConfirmLevel(conv) && conv.prepare_to_receive_type != CM_PREP_TO_RECEIVE_FLUSH;
  if (int32_t rc = PollSending(conv, false); rc != CM_OK) return rc;
  if (!confirm) {
    AppendEnding(conv, FrameType::kTurn, kFlagTurn);
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
    conv.state = ConvState::kReceive;
    return CM_OK;
  }
  AppendConfirm(conv, kFlagTurn);
  const int32_t rc = AwaitConfirmation(conv);
  if (rc == CM_OK) conv.state = ConvState::kReceive;
  return rc;
}

int32_t ReceiveRecordWork(Conversation& conv, unsigned char* buffer, int32_t requested,
                          int32_t* data_received, int32_t* received_length,
                          int32_t* status_received) {
  if (conv.state == ConvState::kSend || conv.state == ConvState::kSendPending) {
    AppendEnding(conv, FrameType::kTurn, kFlagTurn);
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
    conv.state = ConvState::kReceive;
  }
  if (Basic(conv)) {
    return ReceiveBasicWork(conv, buffer, requested, data_received, received_length,
                            status_received);
  }
  int error = 0;
  while (!conv.in_record) {
    // The partner deallocated right after the record delivered last: that is this receive's news.
    if (conv.pending_end != 0) return conv.pending_end;
    FrameHeader header{};
    int32_t rc = CM_OK;
    switch (ReadFrame(conv, &header, &rc)) {
      case Next::kEnded:
        return rc;
      case Next::kNothing:
        continue;
      case Next::kFrame:
        break;
    }
    switch (header.type) {
      case FrameType::kData:
        conv.in_record = true;
        conv.record_left = header.length;
        conv.record_flags = header.flags;
        conv.large_records = header.length >= Link::kDirectRead;
        break;
      case FrameType::kTurn:
        conv.state = ConvState::kSend;
        *status_received = CM_SEND_RECEIVED;
        return CM_OK;
      case FrameType::kConfirm:
        ConfirmArrived(conv, header.flags, status_received);
        return CM_OK;
      case FrameType::kDeallocate:
        return CM_DEALLOCATED_NORMAL;
      case FrameType::kError:
        return TakeError(conv, header);
      default:
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
  }
  // Straight from the link into the caller's buffer; the rest of a longer record stays there.
  const uint32_t count = std::min(conv.record_left, static_cast<uint32_t>(requested));
  if (count > 0) {
    const RecvResult got = conv.link->Read(buffer, count, RecordWait(conv, count), &error);
    if (got == RecvResult::kTimeout) return GiveUp(conv);
    if (got != RecvResult::kOk) return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  conv.record_left -= count;
  *received_length = static_cast<int32_t>(count);
  if (conv.record_left > 0) {
    *data_received = CM_INCOMPLETE_DATA_RECEIVED;
    return CM_OK;
  }
  *data_received = CM_COMPLETE_DATA_RECEIVED;
  conv.in_record = false;
  if (conv.record_flags & kFlagConfirm) {
    ConfirmArrived(conv, conv.record_flags, status_received);
  } else if (conv.record_flags & kFlagTurn) {
    conv.state = ConvState::kSendPending;
    *status_received = CM_SEND_RECEIVED;
  } else if (conv.record_flags & kFlagDeallocate) {
    conv.pending_end = CM_DEALLOCATED_NORMAL;
  }
  return CM_OK;
}

bool Basic(const Conversation& conv) {
  return conv.conversation_type == CM_BASIC_CONVERSATION;
}

// An LL counts itself, and its high bit is no part of the length: 0x0000, 0x0001, 0x8000 and
// 0x8001 are no length of a record.
bool ValidLl(unsigned char high, unsigned char low, uint32_t* length) {
  *length = ((uint32_t{high} << 8) | low) & 0x7FFFU;
  return *length >= 2;
}

// Follows the logical records through what one send call gives, from where the last call left
// off; false, with the cursor anywhere, when an LL is not valid.
bool ScanRecords(Conversation::RecordCursor* cursor, const unsigned char* data,
                 std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    if (cursor->ll_seen == 0) {
      cursor->ll_high = data[at++];
      cursor->ll_seen = 1;
      continue;
    }
    if (cursor->ll_seen == 1) {
      uint32_t ll = 0;
      if (!ValidLl(cursor->ll_high, data[at++], &ll)) return false;
      cursor->left = ll - 2;
      cursor->ll_seen = 2;
    } else {
      const std::size_t part = std::min<std::size_t>(cursor->left, length - at);
      at += part;
      cursor->left -= static_cast<uint32_t>(part);
    }
    if (cursor->left == 0) cursor->ll_seen = 0;
  }
  return true;
}

// Whether a logical record begun is still incomplete: the calls that end what this side sends
// (a confirmation, the turn, a normal deallocation) are then out of turn.
bool RecordOpen(const Conversation& conv) {
  return Basic(conv) && !conv.send_cursor.Between();
}

// What the end of a partner's kData frame brings along: a confirmation request, the turn or
// the deallocation. Only between logical records; true when it brought one (the receive then
// returns).
bool FrameEnded(Conversation& conv, int32_t* status_received) {
  conv.in_record = false;
  const uint8_t flags = conv.record_flags;
  if (flags & kFlagConfirm) {
    ConfirmArrived(conv, flags, status_received);
  } else if (flags & kFlagTurn) {
    conv.state = ConvState::kSendPending;
    *status_received = CM_SEND_RECEIVED;
  } else if (flags & kFlagDeallocate) {
    conv.pending_end = CM_DEALLOCATED_NORMAL;
  } else {
    return false;
  }
  return true;
}

// A receive on a basic conversation: the bytes of the partner's logical records, wherever its
// send calls cut them into frames. Fill LL gives one record (its LL with it) or as much of it as
// the buffer takes; fill buffer takes records one after another until the buffer is full or the
// partner's turn, confirmation request or deallocation comes.
int32_t ReceiveBasicWork(Conversation& conv, unsigned char* buffer, int32_t requested,
                         int32_t* data_received, int32_t* received_length,
                         int32_t* status_received) {
  const bool whole_records = conv.fill == CM_FILL_LL;
  Conversation::RecordCursor& cursor = conv.receive_cursor;
  const std::size_t wanted = static_cast<std::size_t>(requested);
  std::size_t got = 0;
  int error = 0;
  const auto finish = [&](int32_t rc) {
    *received_length = static_cast<int32_t>(got);
    if (got == 0) {
      *data_received = CM_NO_DATA_RECEIVED;
    } else if (!whole_records) {
      *data_received = CM_DATA_RECEIVED;
    } else {
      *data_received = cursor.Between() ? CM_COMPLETE_DATA_RECEIVED : CM_INCOMPLETE_DATA_RECEIVED;
    }
    return rc;
  };
  for (;;) {
    if (conv.in_record && conv.record_left == 0) {
      // A frame ends only between records when it brings something along.
      if (conv.record_flags != 0 && !cursor.Between()) return CM_RESOURCE_FAILURE_NO_RETRY;
      if (FrameEnded(conv, status_received)) return finish(CM_OK);
    }
    if (got == wanted && got > 0) return finish(CM_OK);
    if (!conv.in_record) {
      if (conv.pending_end != 0) return conv.pending_end;
      FrameHeader header{};
      if (conv.error_pending) {
        conv.error_pending = false;
        header.type = FrameType::kError;
        header.flags = conv.error_pending_flags;
        return TakeError(conv, header);
      }
      int32_t rc = CM_OK;
      switch (ReadFrame(conv, &header, &rc)) {
        case Next::kEnded:
          return rc;
        case Next::kNothing:
          continue;
        case Next::kFrame:
          break;
      }
      const bool between = cursor.Between();
      switch (header.type) {
        case FrameType::kData:
          conv.in_record = true;
          conv.record_left = header.length;
          conv.record_flags = header.flags;
          conv.large_records = header.length >= Link::kDirectRead;
          continue;
        case FrameType::kTurn:
          if (!between) return CM_RESOURCE_FAILURE_NO_RETRY;
          conv.state = got > 0 ? ConvState::kSendPending : ConvState::kSend;
          *status_received = CM_SEND_RECEIVED;
          return finish(CM_OK);
        case FrameType::kConfirm:
          if (!between) return CM_RESOURCE_FAILURE_NO_RETRY;
          ConfirmArrived(conv, header.flags, status_received);
          return finish(CM_OK);
        case FrameType::kDeallocate:
          if (!between) return CM_RESOURCE_FAILURE_NO_RETRY;
          if (got == 0) return CM_DEALLOCATED_NORMAL;
          conv.pending_end = CM_DEALLOCATED_NORMAL;
          return finish(CM_OK);
        case FrameType::kError:
          if (!whole_records && got > 0) {
            // A stream's bytes came before the error and are the program's: they go now, as
            // they would have gone to a smaller buffer, and the error (with the record it cut
            // short, which the program can tell by the LLs) comes with the next call.
            conv.error_pending = true;
            conv.error_pending_flags = header.flags;
            return finish(CM_OK);
          }
          // What a fill-LL call had taken of a record the error cut short is dropped with it.
          return TakeError(conv, header);
        default:
          return CM_RESOURCE_FAILURE_NO_RETRY;
      }
    }
    if (conv.record_left == 0) continue;
    if (got == wanted) return finish(CM_OK);
    // The LL a byte at a time (it may be split across frames), then the record's bytes straight
    // from the link.
    std::size_t count = 1;
    if (cursor.ll_seen == 2) {
      count = std::min<std::size_t>({cursor.left, conv.record_left, wanted - got});
    }
    const RecvResult read = conv.link->Read(buffer + got, count, RecordWait(conv, count), &error);
    if (read == RecvResult::kTimeout) return GiveUp(conv);
    if (read != RecvResult::kOk) return CM_RESOURCE_FAILURE_NO_RETRY;
    conv.record_left -= static_cast<uint32_t>(count);
    if (cursor.ll_seen == 0) {
      cursor.ll_high = buffer[got];
      cursor.ll_seen = 1;
      got += count;
      continue;
    }
    if (cursor.ll_seen == 1) {
      uint32_t ll = 0;
      // Our own send calls never let such a length out: the partner is no peer of this protocol.
      if (!ValidLl(cursor.ll_high, buffer[got], &ll)) return CM_RESOURCE_FAILURE_NO_RETRY;
      cursor.left = ll - 2;
      cursor.ll_seen = 2;
    } else {
      cursor.left -= static_cast<uint32_t>(count);
    }
    got += count;
    if (cursor.left == 0) {
      cursor.ll_seen = 0;
      if (whole_records) {
        if (conv.record_left == 0 && conv.record_flags != 0) FrameEnded(conv, status_received);
        return finish(CM_OK);
      }
    }
  }
}

int32_t ConfirmedWork(Conversation& conv) {
  if (int32_t rc = WriteFrame(conv, FrameType::kConfirmed, 0); rc != CM_OK) return rc;
  switch (conv.state) {
    case ConvState::kConfirmSend:
      conv.state = ConvState::kSend;
      break;
    case ConvState::kConfirmDeallocate:
      EndConversationNormally(conv);
      break;
    default:
      conv.state = ConvState::kReceive;
      break;
  }
  return CM_OK;
}

int32_t RequestToSendWork(Conversation& conv) {
  return WriteFrame(conv, FrameType::kRequestToSend, 0);
}

int32_t SendErrorWork(Conversation& conv) {
  switch (conv.state) {
    case ConvState::kSend:
    case ConvState::kSendPending: {
      // An error in what this side sends goes behind its records; one in what it received
      // (Send-Pending, error direction receive) tells the partner its records were purged.
      const bool about_received =
          conv.state == ConvState::kSendPending && conv.error_direction == CM_RECEIVE_ERROR;
      if (int32_t rc = PollSending(conv, false); rc != CM_OK) return rc;
      AppendFrame(conv, FrameType::kError, about_received ? kFlagPurging : 0);
      conv.last_data = Conversation::kNoFrame;
      // A logical record begun is cut short there: the partner learns so from the error.
      conv.send_cursor = {};
      conv.state = ConvState::kSend;
      return WriteOut(conv);
    }
    case ConvState::kReceive: {
      if (conv.pending_end != 0) return conv.pending_end;
      // The partner's error held back for the next receive crossed this one: as one still on the
      // way, it is dropped with what the partner sent before learning of ours.
      conv.error_pending = false;
      // The rest of the record being received is dropped with what follows it.
      conv.receive_cursor = {};
      if (conv.in_record) {
        if (!SkipPayload(conv, conv.record_left)) return CM_RESOURCE_FAILURE_NO_RETRY;
        conv.in_record = false;
        conv.record_left = 0;
        const uint8_t flags = conv.record_flags;
        if ((flags & kFlagDeallocate) && !(flags & kFlagConfirm)) return CM_DEALLOCATED_NORMAL;
        if ((flags & (kFlagTurn | kFlagConfirm)) != 0) {
          // The partner's turn or confirmation request was in that record: it waits for our
          // answer, and the error is that answer.
          if (int32_t rc = WriteFrame(conv, FrameType::kError, kFlagPurging); rc != CM_OK) {
            return rc;
          }
          conv.state = ConvState::kSend;
          return CM_OK;
        }
      }
      if (int32_t rc = WriteFrame(conv, FrameType::kError, kFlagPurging); rc != CM_OK) return rc;
      conv.purging = true;
      conv.state = ConvState::kSend;
      return CM_OK;
    }
    default:
      // The answer to a confirmation request: the partner waits for it, with nothing more sent.
      if (int32_t rc = WriteFrame(conv, FrameType::kError, kFlagPurging); rc != CM_OK) return rc;
      conv.state = ConvState::kSend;
      return CM_OK;
  }
}

int32_t PollWork(Conversation& conv) {
  if (conv.state == ConvState::kSend || conv.state == ConvState::kSendPending) {
    return PollSending(conv, true);
  }
  return CM_OK;
}

int32_t DeallocateWork(Conversation& conv) {
  if (conv.state == ConvState::kInitialize) {
    // Never allocated: no partner knows of it, so it simply ends, whatever the type.
    EndConversation(conv);
    return CM_OK;
  }
  if (conv.deallocate_type == CM_DEALLOCATE_ABEND) {
    if (conv.pending_end != 0) {
      // The partner's normal deallocation came behind the record delivered last: the
      // conversation is over on both sides and ends normally, its connection kept if sessions
      // are. An abend frame now would reach a connection the partner has already passed on.
      EndConversationNormally(conv);
      return CM_OK;
    }
    // Unsent data is discarded; the partner learns of the end on its next verb, and a partner
    // already gone changes nothing here.
    DiscardBuffered(conv);
    unsigned char header[kFrameHeaderLength];
    EncodeHeader(FrameType::kAbend, 0, 0, header);
    int error = 0;
    conv.link->Write(header, sizeof header, &error);
    conv.link->DiscardPending();
    EndConversation(conv);
    return CM_OK;
  }
  const bool confirm = ConfirmLevel(conv) && conv.deallocate_type != CM_DEALLOCATE_FLUSH;
  // Like a send or a flush, this looks only at what the link has already read. A partner that
  // ends its side abnormally as soon as a flushed record reaches it (a responder after the
  // closing segment) may have done so by now or not, as the two processes happen to run; asking
  // the connection would report its abend for the one and not the other, so a deallocation
  // after a flush would fail now and then, and on a slower system nearly always.
  if (int32_t rc = PollSending(conv, false); rc != CM_OK) return rc;
  if (confirm) {
    AppendConfirm(conv, kFlagDeallocate);
    if (int32_t rc = AwaitConfirmation(conv); rc != CM_OK) return rc;
    EndConversationNormally(conv);
    return CM_OK;
  }
  AppendEnding(conv, FrameType::kDeallocate, kFlagDeallocate);
  if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
  EndConversationNormally(conv);
  return CM_OK;
}

}  // namespace

// Each call first checks its arguments, which changes nothing when they are wrong; its work then
// returns through Conclude, which ends the conversation when the code says so.
int32_t SendRecord(Conversation& conv, const unsigned char* data, int32_t length) {
  if (length < 0 || static_cast<uint32_t>(length) > kMaxRecordLength ||
      (length > 0 && data == nullptr)) {
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  if (conv.send_type == CM_SEND_AND_CONFIRM && !ConfirmLevel(conv)) {
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  if (Basic(conv)) {
    // Nothing is sent of a buffer whose records do not hold together, nor with a send type that
    // ends what this side sends while the buffer leaves a record incomplete.
    Conversation::RecordCursor after = conv.send_cursor;
    if (length > 0 && !ScanRecords(&after, data, static_cast<std::size_t>(length))) {
      return CM_PROGRAM_PARAMETER_CHECK;
    }
    const bool ends_turn = conv.send_type != CM_BUFFER_DATA && conv.send_type != CM_SEND_AND_FLUSH;
    if (ends_turn && !after.Between()) return CM_PROGRAM_STATE_CHECK;
    conv.send_cursor = after;
  }
  return Conclude(conv, SendRecordWork(conv, data, length));
}

int32_t Flush(Conversation& conv) {
  return Conclude(conv, FlushWork(conv));
}

int32_t Confirm(Conversation& conv) {
  if (!ConfirmLevel(conv)) return CM_PROGRAM_PARAMETER_CHECK;
  if (RecordOpen(conv)) return CM_PROGRAM_STATE_CHECK;
  return Conclude(conv, ConfirmWork(conv));
}

int32_t PrepareToReceive(Conversation& conv) {
  if (conv.prepare_to_receive_type == CM_PREP_TO_RECEIVE_CONFIRM && !ConfirmLevel(conv)) {
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  if (RecordOpen(conv)) return CM_PROGRAM_STATE_CHECK;
  return Conclude(conv, PrepareToReceiveWork(conv));
}

int32_t ReceiveRecord(Conversation& conv, unsigned char* buffer, int32_t requested,
                      int32_t* data_received, int32_t* received_length, int32_t* status_received) {
  *data_received = CM_NO_DATA_RECEIVED;
  *received_length = 0;
  *status_received = CM_NO_STATUS_RECEIVED;
  if (requested < 0 || (requested > 0 && buffer == nullptr)) return CM_PROGRAM_PARAMETER_CHECK;
  // In Send state the receive first hands over the turn, which takes a record boundary.
  if (RecordOpen(conv) &&
      (conv.state == ConvState::kSend || conv.state == ConvState::kSendPending)) {
    return CM_PROGRAM_STATE_CHECK;
  }
  return Conclude(conv, ReceiveRecordWork(conv, buffer, requested, data_received, received_length,
                                          status_received));
}

int32_t Confirmed(Conversation& conv) {
  return Conclude(conv, ConfirmedWork(conv));
}

int32_t RequestToSend(Conversation& conv) {
  return Conclude(conv, RequestToSendWork(conv));
}

int32_t SendError(Conversation& conv) {
  return Conclude(conv, SendErrorWork(conv));
}

int32_t Poll(Conversation& conv) {
  return Conclude(conv, PollWork(conv));
}

int32_t Deallocate(Conversation& conv) {
  if (conv.deallocate_type == CM_DEALLOCATE_CONFIRM && !ConfirmLevel(conv)) {
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  // Only an abend may cut a logical record short.
  if (conv.deallocate_type != CM_DEALLOCATE_ABEND && RecordOpen(conv)) {
    return CM_PROGRAM_STATE_CHECK;
  }
  return Conclude(conv, DeallocateWork(conv));
}

}  // namespace cpictcp

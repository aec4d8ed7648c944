// The data path: records out through the send buffer, records in through the link's buffer,
// the turn, and the end of a conversation.
#include <algorithm>
#include <cstring>

#include "tcp_diag.h"
#include "tcp_engine.h"
#include "zepcc62a.h"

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

// Writes what the send calls buffered, in one call.
int32_t WriteOut(Conversation& conv) {
  if (conv.out.empty()) return CM_OK;
  int error = 0;
  const bool sent = conv.link->Write(conv.out.data(), conv.out.size(), &error);
  conv.out.clear();
  conv.last_data = Conversation::kNoFrame;
  if (sent) return CM_OK;
  TCP_TRACE("conversation %016llx: send failed, errno %d", static_cast<unsigned long long>(conv.id),
            error);
  return BrokenCode(conv);
}

// Ends the buffer with a turn or a deallocation: as a flag on the last buffered record when
// there is one, else as a frame of its own.
void AppendEnding(Conversation& conv, FrameType type, uint8_t flag) {
  if (conv.last_data != Conversation::kNoFrame) {
    AddDataFlags(flag, conv.out.data() + conv.last_data);
    return;
  }
  unsigned char header[kFrameHeaderLength];
  EncodeHeader(type, 0, 0, header);
  conv.out.insert(conv.out.end(), header, header + kFrameHeaderLength);
}

// In Send state the partner can only have abended or gone. What the link has already read says
// so without a system call; the connection itself is asked only once a write to it has failed.
int32_t CheckPartnerAbend(Conversation& conv) {
  if (conv.link->Buffered() == 0) return CM_OK;
  return BrokenCode(conv);
}

int32_t Buffer(Conversation& conv, const unsigned char* data, int32_t length) {
  if (int32_t rc = CheckPartnerAbend(conv); rc != CM_OK) return rc;
  const std::size_t frame_length = kFrameHeaderLength + static_cast<std::size_t>(length);
  if (!conv.out.empty() && conv.out.size() + frame_length > kSendBufferLimit) {
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
  }
  conv.last_data = conv.out.size();
  conv.out.resize(conv.out.size() + kFrameHeaderLength);
  EncodeHeader(FrameType::kData, 0, static_cast<uint32_t>(length),
               conv.out.data() + conv.last_data);
  if (length > 0) conv.out.insert(conv.out.end(), data, data + length);
  return CM_OK;
}

int32_t Receive(Conversation& conv, unsigned char* buffer, int32_t requested,
                int32_t* data_received, int32_t* received_length, int32_t* status_received) {
  if (conv.state == ConvState::kSend) {
    AppendEnding(conv, FrameType::kTurn, kFlagTurn);
    if (int32_t rc = WriteOut(conv); rc != CM_OK) return rc;
    conv.state = ConvState::kReceive;
  }
  int error = 0;
  if (!conv.in_record) {
    // The partner deallocated right after the record delivered last: that is this receive's news.
    if (conv.pending_end != 0) return conv.pending_end;
    unsigned char bytes[kFrameHeaderLength];
    FrameHeader header{};
    const RecvResult got = conv.link->Read(bytes, sizeof bytes, conv.idle_ms, &error);
    if (got == RecvResult::kTimeout) {
      Log("conversation with %s given up: nothing received for %d s (timeout idle)",
          conv.partner_lu.c_str(), conv.idle_ms / 1000);
      unsigned char abend[kFrameHeaderLength];
      EncodeHeader(FrameType::kAbend, 0, 0, abend);
      conv.link->Write(abend, sizeof abend, &error);
      return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    if (got != RecvResult::kOk || !DecodeHeader(bytes, &header)) {
      return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    switch (header.type) {
      case FrameType::kData:
        conv.in_record = true;
        conv.record_left = header.length;
        conv.record_flags = header.flags;
        break;
      case FrameType::kTurn:
        conv.state = ConvState::kSend;
        *status_received = CM_SEND_RECEIVED;
        return CM_OK;
      case FrameType::kDeallocate:
        return CM_DEALLOCATED_NORMAL;
      case FrameType::kAbend:
        return CM_DEALLOCATED_ABEND;
      default:
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
  }
  // Straight from the link into the caller's buffer; the rest of a longer record stays there.
  const uint32_t count = std::min(conv.record_left, static_cast<uint32_t>(requested));
  if (count > 0 && conv.link->Read(buffer, count, conv.idle_ms, &error) != RecvResult::kOk) {
    return CM_RESOURCE_FAILURE_NO_RETRY;
  }
  conv.record_left -= count;
  *received_length = static_cast<int32_t>(count);
  if (conv.record_left > 0) {
    *data_received = CM_INCOMPLETE_DATA_RECEIVED;
    return CM_OK;
  }
  *data_received = CM_COMPLETE_DATA_RECEIVED;
  conv.in_record = false;
  if (conv.record_flags & kFlagTurn) {
    conv.state = ConvState::kSend;
    *status_received = CM_SEND_RECEIVED;
  } else if (conv.record_flags & kFlagDeallocate) {
    conv.pending_end = CM_DEALLOCATED_NORMAL;
  }
  return CM_OK;
}

}  // namespace

int32_t SendRecord(Conversation& conv, const unsigned char* data, int32_t length) {
  if (conv.state != ConvState::kSend) return CM_PROGRAM_STATE_CHECK;
  if (length < 0 || static_cast<uint32_t>(length) > kMaxRecordLength ||
      (length > 0 && data == nullptr)) {
    return CM_PROGRAM_PARAMETER_CHECK;
  }
  return Conclude(conv, Buffer(conv, data, length));
}

int32_t Flush(Conversation& conv) {
  if (conv.state != ConvState::kSend) return CM_PROGRAM_STATE_CHECK;
  int32_t rc = CheckPartnerAbend(conv);
  if (rc == CM_OK) rc = WriteOut(conv);
  return Conclude(conv, rc);
}

int32_t ReceiveRecord(Conversation& conv, unsigned char* buffer, int32_t requested,
                      int32_t* data_received, int32_t* received_length, int32_t* status_received) {
  *data_received = CM_NO_DATA_RECEIVED;
  *received_length = 0;
  *status_received = CM_NO_STATUS_RECEIVED;
  if (conv.state == ConvState::kInitialize) return CM_PROGRAM_STATE_CHECK;
  if (requested < 0 || (requested > 0 && buffer == nullptr)) return CM_PROGRAM_PARAMETER_CHECK;
  return Conclude(
      conv, Receive(conv, buffer, requested, data_received, received_length, status_received));
}

int32_t Deallocate(Conversation& conv) {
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
    conv.out.clear();
    conv.last_data = Conversation::kNoFrame;
    unsigned char header[kFrameHeaderLength];
    EncodeHeader(FrameType::kAbend, 0, 0, header);
    int error = 0;
    conv.link->Write(header, sizeof header, &error);
    conv.link->DiscardPending();
    EndConversation(conv);
    return CM_OK;
  }
  if (conv.state != ConvState::kSend) return CM_PROGRAM_STATE_CHECK;
  // Like a send or a flush, this looks only at what the link has already read. A partner that
  // ends its side abnormally as soon as a flushed record reaches it (a responder after the
  // closing segment) may have done so by now or not, as the two processes happen to run; asking
  // the connection would report its abend for the one and not the other, so a deallocation
  // after a flush would fail now and then, and on a slower system nearly always.
  int32_t rc = CheckPartnerAbend(conv);
  if (rc == CM_OK) {
    AppendEnding(conv, FrameType::kDeallocate, kFlagDeallocate);
    rc = WriteOut(conv);
  }
  if (rc != CM_OK) return Conclude(conv, rc);
  EndConversationNormally(conv);
  return CM_OK;
}

}  // namespace cpictcp

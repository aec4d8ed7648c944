// Receiving: one transmission segment per call, received in place into a buffer of its own and
// checked against its header before the rest of it is received.
#include <algorithm>

#include "frame.h"
#include "rc.h"
#include "zepcc62a.h"
#include "zepcmema.h"
#include "zepxcs2.h"

namespace zep {
namespace {

constexpr uint32_t kHeaderLength = 8;
constexpr unsigned char kAsciiEyecatcher[4] = {0x54, 0x53, 0x48, 0x20};   // "TSH "
constexpr unsigned char kEbcdicEyecatcher[4] = {0xE3, 0xE2, 0xC8, 0x40};  // "TSH " in EBCDIC
constexpr char kDumpTitle[] = "Dump of Transmission Segment Header";
constexpr uint32_t kDumpCount = 1;
constexpr uint32_t kProbeId = 0;
constexpr uint32_t kProbeOptions = 0x3000;
constexpr uint32_t kProbeExtra = 0;
constexpr unsigned char kDiscardedMark = '?';

bool GoodEyecatcher(const unsigned char* header) {
  return std::equal(header, header + 4, kAsciiEyecatcher) ||
         std::equal(header, header + 4, kEbcdicEyecatcher);
}

uint32_t SegmentLength(const unsigned char* header) {
  // Big-endian whichever code page the eyecatcher is in.
  return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
         uint32_t{header[7]};
}

class Receiver {
 public:
  Receiver(cciCallEnv* call_env, cciConvBlock* conv_block) : env_(call_env), block_(conv_block) {}

  uint32_t Run(uint32_t* received_length, void** received_data);
  unsigned char* buffer() const { return buffer_; }

 private:
  // One cmrcv of `request` bytes at buffer + total, with its data trace. Adds what came to
  // total_.
  uint32_t ReceiveStep(CM_INT32 request);
  uint32_t ReportBadHeader();

  cciCallEnv* env_;
  cciConvBlock* block_;
  unsigned char* buffer_ = nullptr;
  uint32_t total_ = 0;
  CM_INT32 last_status_ = 0;
};

uint32_t Receiver::ReceiveStep(CM_INT32 request) {
  unsigned char* position = buffer_ + total_;
  CM_INT32 data_received = 0;
  CM_INT32 received_length = 0;
  CM_INT32 request_to_send = 0;
  const CM_INT32 asked = request;
  const VerbResult result =
      CallVerb(env_, kCmRcvProc, block_->ConversationId, position, &request, &data_received,
               &received_length, &last_status_, &request_to_send);
  if (result.rc == CM_DEALLOCATED_NORMAL) {
    // The partner has ended the conversation; what came with the deallocation still counts, and
    // release will know not to deallocate again.
    block_->PartnerDeallocated = 1;
  } else if (result.rc != CM_OK) {
    return ReportClassified(block_, kCmRcvProc, result, /*sending=*/0, kReceiveRules,
                            block_->PartnerLuName);
  }
  // A length the provider cannot have received into the room it was given would carry the total,
  // the traces and the delivered segment past the end of the buffer: the receive has failed.
  if (received_length < 0 || received_length > asked) {
    cciReportError(block_, CCI_RC_COMMS_ERROR, received_length, asked, nullptr, kCpicText,
                   kCmRcvProc.text);
    return CCI_RC_COMMS_ERROR;
  }

  xtr_comm(XTR_COMM_RECEIVED, position, received_length, &block_->CommsTraceArea);
  if (block_->CommsTraceOn != 0) {
    if (const uint32_t reason =
            cciCommsTrace(env_, block_, XTR_COMM_RECEIVED, position, received_length)) {
      return reason;
    }
  }
  total_ += static_cast<uint32_t>(received_length);
  return 0;
}

uint32_t Receiver::ReportBadHeader() {
  cciReportError(block_, CCI_RC_BAD_SEGMENT, 0, 0, block_->PartnerLuName, kCpicText, nullptr);

  // The dump covers what was received, but never more than the buffer holds, even if a provider
  // claimed more than it was asked for.
  xcsDumpDescriptor dump{};
  xcsBuildDumpPtr(&dump, kDumpCount, kDumpTitle, buffer_,
                  std::min(total_, block_->MaxReceiveLength));

  const cciErrorInserts* inserts = block_->ErrorInserts;
  xcsInsertRecord record{{'X', 'M', 'S', 'A'}, 0, 0, nullptr, nullptr, nullptr};
  if (inserts != nullptr) {
    record.Number1 = inserts->Number1;
    record.Number2 = inserts->Number2;
    record.Text1 = inserts->Text1;
    record.Text2 = inserts->Text2;
    record.Text3 = inserts->Text3;
  }
  xcsProbe(CCI_COMPONENT_COMMS, FunctionNumber(fid::kReceive), kProbeId, CCI_RC_BAD_SEGMENT, record,
           &dump, kProbeOptions, kProbeExtra);
  return CCI_RC_BAD_SEGMENT;
}

uint32_t Receiver::Run(uint32_t* received_length, void** received_data) {
  const uint32_t max_length = block_->MaxReceiveLength;
  // The header alone needs 8 bytes of room; a smaller buffer could never hold a segment.
  if (max_length < kHeaderLength) {
    cciReportError(block_, CCI_RC_RECEIVE_FAILED, static_cast<int32_t>(max_length),
                   static_cast<int32_t>(kHeaderLength), block_->PartnerLuName, "MaxReceiveLength",
                   nullptr);
    return CCI_RC_RECEIVE_FAILED;
  }

  void* buffer = nullptr;
  if (const uint32_t reason = ccxAllocMem(env_, block_, 0, max_length, &buffer)) return reason;
  buffer_ = static_cast<unsigned char*>(buffer);
  env_->Flags |= CCI_ENV_LU62_CALLED;
  block_->InSendState = 0;

  // Receive until the header is in; each receive asks for the room that is left.
  do {
    if (const uint32_t reason = ReceiveStep(static_cast<CM_INT32>(max_length - total_))) {
      return reason;
    }
  } while (total_ < kHeaderLength);

  const uint32_t segment_length = SegmentLength(buffer_);
  if (!GoodEyecatcher(buffer_) || segment_length > max_length || total_ > max_length) {
    return ReportBadHeader();
  }

  // Then exactly the bytes still missing, so no receive can write past the segment's end.
  while (total_ < segment_length) {
    if (const uint32_t reason = ReceiveStep(static_cast<CM_INT32>(segment_length - total_))) {
      return reason;
    }
  }

  *received_length = total_;
  *received_data = buffer_;
  if (last_status_ == CM_SEND_RECEIVED) block_->InSendState = 1;
  return 0;
}

}  // namespace
}  // namespace zep

extern "C" CCI_API uint32_t cciLu62Receive(cciCallEnv* call_env, cciConvBlock* conv_block,
                                           uint32_t* received_length, void** received_data,
                                           uint32_t* fail_flag) {
  return zep::Framed(call_env, zep::fid::kReceive, [&] {
    zep::Receiver receiver(call_env, conv_block);
    const uint32_t reason = receiver.Run(received_length, received_data);
    if (reason != 0) {
      *fail_flag = 1;
      if (unsigned char* buffer = receiver.buffer()) {
        // Mark the buffer as discarded before it goes back, so a stale reference shows.
        buffer[0] = zep::kDiscardedMark;
        ccxFreeMem(call_env, conv_block, buffer);
        *received_data = nullptr;
      }
    }
    return reason;
  });
}

// Frames between two TCP/IP providers.
#include "tcp_wire.h"

#include <cstring>

#include "tcp_seam.h"

namespace cpictcp {
namespace {

constexpr unsigned char kMagic = 'Z';
constexpr std::size_t kMaxField = 255;

void PutBigEndian(uint32_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

uint32_t GetBigEndian(const unsigned char* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

bool PutField(const void* data, std::size_t length, std::vector<unsigned char>* out) {
  if (length > kMaxField) return false;
  out->push_back(static_cast<unsigned char>(length));
  const auto* p = static_cast<const unsigned char*>(data);
  out->insert(out->end(), p, p + length);
  return true;
}

bool GetRaw(const unsigned char*& p, const unsigned char* end, const unsigned char** field,
            std::size_t* length) {
  if (p >= end) return false;
  *length = *p++;
  if (static_cast<std::size_t>(end - p) < *length) return false;
  *field = p;
  p += *length;
  return true;
}

bool GetField(const unsigned char*& p, const unsigned char* end, std::string* field) {
  const unsigned char* bytes;
  std::size_t length;
  if (!GetRaw(p, end, &bytes, &length)) return false;
  field->assign(reinterpret_cast<const char*>(bytes), length);
  return true;
}

}  // namespace

void EncodeHeader(FrameType type, uint8_t flags, uint32_t length,
                  unsigned char out[kFrameHeaderLength]) {
  out[0] = kMagic;
  out[1] = static_cast<unsigned char>(type);
  out[2] = flags;
  out[3] = 0;
  PutBigEndian(length, out + 4);
}

void AddDataFlags(uint8_t flags, unsigned char header[kFrameHeaderLength]) {
  header[2] = static_cast<unsigned char>(header[2] | flags);
}

bool DecodeHeader(const unsigned char in[kFrameHeaderLength], FrameHeader* header) {
  if (in[0] != kMagic || in[3] != 0) return false;
  header->type = static_cast<FrameType>(in[1]);
  header->flags = in[2];
  header->length = GetBigEndian(in + 4);
  switch (header->type) {
    case FrameType::kAttach:
      return header->flags == 0 && header->length <= kMaxAttachLength;
    case FrameType::kAttachReply:
      return header->flags == 0 && header->length == 4;
    case FrameType::kData:
      return (header->flags & ~(kFlagTurn | kFlagDeallocate | kFlagConfirm)) == 0 &&
             (header->flags & (kFlagTurn | kFlagDeallocate)) != (kFlagTurn | kFlagDeallocate) &&
             header->length <= kMaxRecordLength;
    case FrameType::kConfirm:
      return header->flags != (kFlagTurn | kFlagDeallocate) &&
             (header->flags & ~(kFlagTurn | kFlagDeallocate)) == 0 && header->length == 0;
    case FrameType::kError:
      return (header->flags & ~kFlagPurging) == 0 && header->length == 0;
    case FrameType::kConfirmed:
    case FrameType::kErrorSeen:
    case FrameType::kRequestToSend:
    case FrameType::kTurn:
    case FrameType::kDeallocate:
    case FrameType::kAbend:
    case FrameType::kFree:
      return header->flags == 0 && header->length == 0;
  }
  return false;
}

Secret::~Secret() {
  Clear();
}

bool Secret::Assign(const void* data, std::size_t length) {
  Clear();
  if (length > kCapacity) return false;
  std::memcpy(bytes_, data, length);
  length_ = length;
  return true;
}

void Secret::Clear() {
  SeamCleanse(bytes_, sizeof bytes_);
  length_ = 0;
}

bool EncodeAttach(const Attach& attach, std::vector<unsigned char>* frame) {
  frame->assign(kFrameHeaderLength, 0);
  frame->push_back(attach.version);
  frame->push_back(attach.security_type);
  const bool ok = PutField(attach.source_lu.data(), attach.source_lu.size(), frame) &&
                  PutField(attach.target_lu.data(), attach.target_lu.size(), frame) &&
                  PutField(attach.mode.data(), attach.mode.size(), frame) &&
                  PutField(attach.tp_name.data(), attach.tp_name.size(), frame) &&
                  PutField(attach.user_id.data(), attach.user_id.size(), frame) &&
                  PutField(attach.password.data(), attach.password.size(), frame);
  if (ok && attach.conversation_type == 0) {
    frame->push_back(attach.sync_level);
    frame->push_back(attach.conversation_type);
  } else if (ok && attach.sync_level != 0) {
    frame->push_back(attach.sync_level);
  }
  if (!ok) {
    SeamCleanse(frame->data(), frame->size());
    frame->clear();
    return false;
  }
  EncodeHeader(FrameType::kAttach, 0, static_cast<uint32_t>(frame->size() - kFrameHeaderLength),
               frame->data());
  return true;
}

bool DecodeAttach(const unsigned char* payload, std::size_t length, Attach* attach) {
  const unsigned char* p = payload;
  const unsigned char* end = payload + length;
  if (length < 2) return false;
  attach->version = *p++;
  attach->security_type = *p++;
  const unsigned char* password = nullptr;
  std::size_t password_length = 0;
  const bool ok = attach->version == kWireVersion && GetField(p, end, &attach->source_lu) &&
                  GetField(p, end, &attach->target_lu) && GetField(p, end, &attach->mode) &&
                  GetField(p, end, &attach->tp_name) && GetField(p, end, &attach->user_id) &&
                  GetRaw(p, end, &password, &password_length);
  attach->sync_level = 0;
  attach->conversation_type = 1;
  // A mapped attach at sync level none ends with the password, as before; one at confirm adds
  // its byte. A basic attach adds the sync level (none or confirm) and the type.
  if (ok && end - p == 1 && *p == 1) {
    attach->sync_level = *p++;
  } else if (ok && end - p == 2 && p[0] <= 1 && p[1] == 0) {
    attach->sync_level = *p++;
    attach->conversation_type = *p++;
  }
  return ok && p == end && attach->password.Assign(password, password_length);
}

void EncodeReply(int32_t rc, unsigned char out[kReplyFrameLength]) {
  EncodeHeader(FrameType::kAttachReply, 0, kReplyFrameLength - kFrameHeaderLength, out);
  PutBigEndian(static_cast<uint32_t>(rc), out + kFrameHeaderLength);
}

int32_t DecodeReply(const unsigned char payload[4]) {
  return static_cast<int32_t>(GetBigEndian(payload));
}

}  // namespace cpictcp

// The ping protocol's segments, which the echo responder and the ping client exchange.
#include "ping_segments.h"

#include <cstring>

namespace zeptool {
namespace {

constexpr char kCloseText[] = "END.";
constexpr char kOneWayText[] = "1WAY";
constexpr char kConfirmText[] = "CONF";
static_assert(sizeof kCloseText - 1 == kCloseSegmentLength - kHeaderLength);
static_assert(sizeof kOneWayText - 1 == kCloseSegmentLength - kHeaderLength);
static_assert(sizeof kConfirmText - 1 + 4 == kConfirmLength - kHeaderLength);

// The closing segment and the one-way request: a segment of kCloseSegmentLength bytes whose
// payload is a four-letter text.
using ControlText = char[kCloseSegmentLength - kHeaderLength + 1];

void BuildTextSegment(const ControlText& text, unsigned char (&out)[kCloseSegmentLength]) {
  BuildSegment(kCloseSegmentLength, 0, out);
  std::memcpy(out + kHeaderLength, text, sizeof text - 1);
}

bool IsTextSegment(const ControlText& text, const void* data, uint32_t length) {
  unsigned char expected[kCloseSegmentLength];
  BuildTextSegment(text, expected);
  return length == kCloseSegmentLength && std::memcmp(data, expected, kCloseSegmentLength) == 0;
}

}  // namespace

void BuildSegment(uint32_t length, uint32_t iteration, unsigned char* out) {
  const auto header = zeptsh::Header(length);
  const uint32_t header_bytes = length < kHeaderLength ? length : kHeaderLength;
  std::memcpy(out, header.data(), header_bytes);
  // Each payload byte is the one before plus 7 (modulo 251), from a start that moves with the
  // iteration: no two neighbouring iterations agree, and no payload reads "END." (whose second
  // byte is not its first plus 7), so a ping segment is never taken for the closing segment.
  for (uint32_t i = kHeaderLength; i < length; ++i) {
    out[i] = static_cast<unsigned char>((i * 7u + iteration * 131u) % 251u);
  }
}

void BuildCloseSegment(unsigned char (&out)[kCloseSegmentLength]) {
  BuildTextSegment(kCloseText, out);
}

bool IsCloseSegment(const void* data, uint32_t length) {
  return IsTextSegment(kCloseText, data, length);
}

void BuildOneWayRequest(unsigned char (&out)[kCloseSegmentLength]) {
  BuildTextSegment(kOneWayText, out);
}

bool IsOneWayRequest(const void* data, uint32_t length) {
  return IsTextSegment(kOneWayText, data, length);
}

void BuildConfirmation(uint32_t count, unsigned char (&out)[kConfirmLength]) {
  BuildSegment(kConfirmLength, 0, out);
  std::memcpy(out + kHeaderLength, kConfirmText, sizeof kConfirmText - 1);
  for (int i = 0; i < 4; ++i)
    out[kConfirmLength - 1 - i] = static_cast<unsigned char>(count >> (8 * i));
}

bool ReadConfirmation(const void* data, uint32_t length, uint32_t* count) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  unsigned char expected[kConfirmLength];
  BuildConfirmation(0, expected);
  if (length != kConfirmLength || std::memcmp(bytes, expected, kConfirmLength - 4) != 0)
    return false;
  // The count sits where a header keeps its length, four bytes after "CONF".
  *count = zeptsh::SegmentLength(bytes + kHeaderLength);
  return true;
}

}  // namespace zeptool

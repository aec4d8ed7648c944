// segment.h: TSH segments as a channel sends them: the header (ASCII eyecatcher, big-endian
// declared length), then a body.
#ifndef ZEP_TESTS_SUPPORT_SEGMENT_H
#define ZEP_TESTS_SUPPORT_SEGMENT_H

#include <cstdint>
#include <string>

#include "../tools/tsh_header.h"

namespace zeptest {

// The usual body byte at position `i` of a segment: the alphabet over and over.
inline char PatternByte(uint32_t i) {
  return static_cast<char>('a' + i % 26);
}

// A segment of `length` bytes whose header declares `declared`; every byte after the header is
// body(i) for its position i. A segment shorter than the header is the header's first bytes.
template <typename Body>
std::string Segment(uint32_t length, uint32_t declared, Body body) {
  std::string bytes(length, '\0');
  const auto header = zeptsh::Header(declared);
  for (uint32_t i = 0; i < length; ++i) {
    bytes[i] = i < header.size() ? static_cast<char>(header[i]) : body(i);
  }
  return bytes;
}

// A segment of `length` bytes, as declared, whose first body byte is `mark` (the kind of segment
// a protocol sends) and whose later bytes are body(i).
template <typename Body>
std::string MarkedSegment(uint32_t length, char mark, Body body) {
  return Segment(length, length,
                 [&](uint32_t i) { return i == zeptsh::kHeaderLength ? mark : body(i); });
}

inline std::string Segment(uint32_t length, uint32_t declared) {
  return Segment(length, declared, PatternByte);
}

inline std::string Segment(uint32_t length) {
  return Segment(length, length);
}

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_SEGMENT_H

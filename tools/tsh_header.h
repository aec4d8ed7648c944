// tsh_header.h: the header that opens every TSH segment, "TSH " in ASCII and then the big-endian
// length the segment declares, made and read. Header-only, so that the tools, the tests and the
// benchmarks, separate programs each, build their segments from the one definition.
#ifndef ZEP_TOOLS_TSH_HEADER_H
#define ZEP_TOOLS_TSH_HEADER_H

#include <array>
#include <cstdint>

namespace zeptsh {

inline constexpr uint32_t kHeaderLength = 8;

inline constexpr std::array<unsigned char, kHeaderLength> Header(uint32_t declared) {
  return {'T',
          'S',
          'H',
          ' ',
          static_cast<unsigned char>(declared >> 24),
          static_cast<unsigned char>(declared >> 16),
          static_cast<unsigned char>(declared >> 8),
          static_cast<unsigned char>(declared)};
}

// The length a segment's header declares: the big-endian number after "TSH ".
inline constexpr uint32_t SegmentLength(const unsigned char* header) {
  return (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
         uint32_t{header[7]};
}

}  // namespace zeptsh

#endif  // ZEP_TOOLS_TSH_HEADER_H

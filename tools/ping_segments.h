// ping_segments.h: the ping protocol's segments, what the echo responder and the ping client
// send each other: the ping segments themselves, the closing segment, and the one-way mode's
// request and confirmations. Their header is tsh_header.h's.
#ifndef ZEP_TOOLS_PING_SEGMENTS_H
#define ZEP_TOOLS_PING_SEGMENTS_H

#include <cstdint>

#include "tsh_header.h"
#include "zepcc62a.h"

namespace zeptool {

// The ping protocol's segments: "TSH " in ASCII, the big-endian length of the whole segment,
// then the payload. The client's last segment is the closing segment, "TSH ", length 12 and the
// text "END."; the responder does not echo it.
inline constexpr uint32_t kHeaderLength = zeptsh::kHeaderLength;
inline constexpr uint32_t kMaxSegment = CCI_MAX_RECEIVE_LENGTH;  // the module's receive buffer
inline constexpr uint32_t kCloseSegmentLength = 12;

// Writes a segment of `length` bytes for iteration `iteration` into out (at least length
// bytes). The payload depends on the iteration, so an echo of an earlier segment never passes.
void BuildSegment(uint32_t length, uint32_t iteration, unsigned char* out);
void BuildCloseSegment(unsigned char (&out)[kCloseSegmentLength]);
bool IsCloseSegment(const void* data, uint32_t length);

// One-way mode: the client's first segment is the request, "TSH ", length 12 and "1WAY". A
// responder that knows the mode answers it, and every later turn of segments, with one
// confirmation instead of echoes: "TSH ", length 16, "CONF" and the big-endian number of
// segments it received in that turn (0 for the request's own turn). A responder that does not
// know the mode echoes the request, which tells the client so.
inline constexpr uint32_t kConfirmLength = 16;
void BuildOneWayRequest(unsigned char (&out)[kCloseSegmentLength]);
bool IsOneWayRequest(const void* data, uint32_t length);
void BuildConfirmation(uint32_t count, unsigned char (&out)[kConfirmLength]);
// True, with the count, when data is a confirmation.
bool ReadConfirmation(const void* data, uint32_t length, uint32_t* count);

}  // namespace zeptool

#endif  // ZEP_TOOLS_PING_SEGMENTS_H

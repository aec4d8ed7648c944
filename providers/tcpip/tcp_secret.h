// tcp_secret.h: the user table's password digests. A table line holds a salted, slow digest of
// the password, never the password: PBKDF2 with HMAC-SHA256, a random 16-byte salt and the
// iteration count written into the line, so that a stronger count can be chosen later without
// invalidating existing lines.
//
// Text form: "pbkdf2-sha256:<iterations>:<salt, 32 hex digits>:<digest, 64 hex digits>".
#ifndef CPICTCP_TCP_SECRET_H
#define CPICTCP_TCP_SECRET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cpictcp {

inline constexpr uint32_t kDefaultIterations = 600000;
// Lines outside these bounds are refused: too few iterations make the digest cheap to attack,
// too many let a configuration line stall every allocation.
inline constexpr uint32_t kMinIterations = 1000;
inline constexpr uint32_t kMaxIterations = 10000000;
inline constexpr std::size_t kSaltLength = 16;
inline constexpr std::size_t kDigestLength = 32;

struct PasswordDigest {
  uint32_t iterations = 0;
  unsigned char salt[kSaltLength] = {};
  unsigned char digest[kDigestLength] = {};
};

// False when text is not a digest line of the form above.
bool ParseDigest(std::string_view text, PasswordDigest* out);
std::string FormatDigest(const PasswordDigest& digest);
// A new digest with a fresh random salt; false when the random source or the library failed,
// or the password holds a NUL byte.
bool MakeDigest(const void* password, std::size_t length, uint32_t iterations, PasswordDigest* out);
// True when the password matches; the comparison takes the same time wherever it differs. A
// password with a NUL byte in it never matches.
bool VerifyPassword(const void* password, std::size_t length, const PasswordDigest& digest);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_SECRET_H

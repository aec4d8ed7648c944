// Password digests of the user table.
#include "tcp_secret.h"

#include <charconv>
#include <cstring>

#include "tcp_seam.h"

namespace cpictcp {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex(std::string_view text, unsigned char* out, std::size_t length) {
  if (text.size() != 2 * length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

void AppendHex(const unsigned char* data, std::size_t length, std::string* out) {
  for (std::size_t i = 0; i < length; ++i) {
    out->push_back(kHexDigits[data[i] >> 4]);
    out->push_back(kHexDigits[data[i] & 0xF]);
  }
}

// Splits off the text up to the next ':'; false when there is none.
bool NextPart(std::string_view* rest, std::string_view* part) {
  const std::size_t colon = rest->find(':');
  if (colon == std::string_view::npos) return false;
  *part = rest->substr(0, colon);
  rest->remove_prefix(colon + 1);
  return true;
}

}  // namespace

bool ParseDigest(std::string_view text, PasswordDigest* out) {
  std::string_view scheme, iterations, salt;
  if (!NextPart(&text, &scheme) || scheme != kScheme || !NextPart(&text, &iterations) ||
      !NextPart(&text, &salt)) {
    return false;
  }
  uint32_t count = 0;
  const auto [end, error] =
      std::from_chars(iterations.data(), iterations.data() + iterations.size(), count);
  if (error != std::errc() || end != iterations.data() + iterations.size() ||
      count < kMinIterations || count > kMaxIterations) {
    return false;
  }
  PasswordDigest parsed;
  parsed.iterations = count;
  if (!ParseHex(salt, parsed.salt, kSaltLength) || !ParseHex(text, parsed.digest, kDigestLength)) {
    return false;
  }
  *out = parsed;
  return true;
}

std::string FormatDigest(const PasswordDigest& digest) {
  std::string text(kScheme);
  text += ':';
  text += std::to_string(digest.iterations);
  text += ':';
  AppendHex(digest.salt, kSaltLength, &text);
  text += ':';
  AppendHex(digest.digest, kDigestLength, &text);
  return text;
}

bool MakeDigest(const void* password, std::size_t length, uint32_t iterations,
                PasswordDigest* out) {
  if (iterations < kMinIterations || iterations > kMaxIterations) return false;
  if (length > 0 && std::memchr(password, '\0', length) != nullptr) return false;
  out->iterations = iterations;
  return SeamRandom(out->salt, kSaltLength) &&
         SeamPbkdf2Sha256(password, length, out->salt, kSaltLength, iterations, out->digest,
                          kDigestLength);
}

bool VerifyPassword(const void* password, std::size_t length, const PasswordDigest& digest) {
  unsigned char candidate[kDigestLength];
  const bool derived = SeamPbkdf2Sha256(password, length, digest.salt, kSaltLength,
                                        digest.iterations, candidate, kDigestLength);
  const bool equal = SeamEqualConstantTime(candidate, digest.digest, kDigestLength);
  SeamCleanse(candidate, sizeof candidate);
  // HMAC pads its key with zero bytes, so "pw" and "pw\0" derive the same digest: a password
  // with a NUL in it is never one that a table line was made from.
  const bool has_nul = length > 0 && std::memchr(password, '\0', length) != nullptr;
  return derived && equal && !has_nul;
}

}  // namespace cpictcp

// Digests and random bytes on Windows: the system's BCrypt library.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// bcrypt.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>

#include "tcp_crypto.h"

namespace cpictcp {
namespace {

// A chunk of one call, whose length is a ULONG.
constexpr std::size_t kMaxChunk = 1 << 30;

}  // namespace

bool SeamRandom(void* data, std::size_t length) {
  auto* p = static_cast<unsigned char*>(data);
  while (length > 0) {
    const ULONG chunk = static_cast<ULONG>(length < kMaxChunk ? length : kMaxChunk);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    p += chunk;
    length -= chunk;
  }
  return true;
}

bool SeamPbkdf2Sha256(const void* password, std::size_t password_length, const void* salt,
                      std::size_t salt_length, uint32_t iterations, void* out,
                      std::size_t out_length) {
  if (password_length > ULONG_MAX || salt_length > ULONG_MAX || out_length > ULONG_MAX ||
      iterations == 0) {
    return false;
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                  BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
    return false;
  }
  // The API takes non-const pointers but only reads the password and the salt.
  unsigned char empty = 0;
  auto* password_bytes =
      password_length > 0 ? static_cast<PUCHAR>(const_cast<void*>(password)) : &empty;
  auto* salt_bytes = salt_length > 0 ? static_cast<PUCHAR>(const_cast<void*>(salt)) : &empty;
  const NTSTATUS status =
      BCryptDeriveKeyPBKDF2(algorithm, password_bytes, static_cast<ULONG>(password_length),
                            salt_bytes, static_cast<ULONG>(salt_length), iterations,
                            static_cast<PUCHAR>(out), static_cast<ULONG>(out_length), 0);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return BCRYPT_SUCCESS(status);
}

bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char difference = 0;
  for (std::size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(x[i] ^ y[i]);
  return difference == 0;
}

void SeamCleanse(void* data, std::size_t length) {
  // The system's own clearing, which the compiler may not drop, even for memory about to be
  // freed.
  SecureZeroMemory(data, length);
}

}  // namespace cpictcp

// tcp_crypto.h: the digests and random bytes the provider's user table and file names need, from
// each system's library (posix/crypto.cpp: OpenSSL's libcrypto, winnt/crypto.cpp: BCrypt).
#ifndef CPICTCP_TCP_CRYPTO_H
#define CPICTCP_TCP_CRYPTO_H

#include <cstddef>
#include <cstdint>

namespace cpictcp {

// Cryptographically strong random bytes; false when the source failed.
bool SeamRandom(void* data, std::size_t length);
// PBKDF2 with HMAC-SHA256; false when the library failed.
bool SeamPbkdf2Sha256(const void* password, std::size_t password_length, const void* salt,
                      std::size_t salt_length, uint32_t iterations, void* out,
                      std::size_t out_length);
// Compares in time independent of where the bytes differ.
bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length);
// Overwrites memory in a way the compiler cannot drop.
void SeamCleanse(void* data, std::size_t length);

}  // namespace cpictcp

#endif  // CPICTCP_TCP_CRYPTO_H

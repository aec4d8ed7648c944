// Digests and random bytes on POSIX: OpenSSL's libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "posix/tcp_openssl.h"
#include "tcp_crypto.h"

namespace cpictcp {

bool SeamRandom(void* data, std::size_t length) {
  StartOpenSsl();
  return length <= INT_MAX &&
         RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(length)) == 1;
}

bool SeamPbkdf2Sha256(const void* password, std::size_t password_length, const void* salt,
                      std::size_t salt_length, uint32_t iterations, void* out,
                      std::size_t out_length) {
  StartOpenSsl();
  if (password_length > INT_MAX || salt_length > INT_MAX || out_length > INT_MAX ||
      iterations > INT_MAX) {
    return false;
  }
  return PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(password_length),
                           static_cast<const unsigned char*>(salt), static_cast<int>(salt_length),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out_length),
                           static_cast<unsigned char*>(out)) == 1;
}

bool SeamEqualConstantTime(const void* a, const void* b, std::size_t length) {
  return CRYPTO_memcmp(a, b, length) == 0;
}

void SeamCleanse(void* data, std::size_t length) {
  OPENSSL_cleanse(data, length);
}

}  // namespace cpictcp

// tcp_openssl.h: the one start of OpenSSL in the process, before any other call into it.
#ifndef CPICTCP_POSIX_TCP_OPENSSL_H
#define CPICTCP_POSIX_TCP_OPENSSL_H

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace cpictcp {

// Without the library's clean-up at exit: a host thread that used it may still be ending after
// main returns, and the clean-up would take away the thread-local key its state is freed by.
inline void StartOpenSsl() {
  static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)started;
}

}  // namespace cpictcp

#endif  // CPICTCP_POSIX_TCP_OPENSSL_H

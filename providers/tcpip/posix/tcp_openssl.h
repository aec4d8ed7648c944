// tcp_openssl.h: the one start of OpenSSL in the process, before any other call into it, and the
// text of its last error.
#ifndef CPICTCP_POSIX_TCP_OPENSSL_H
#define CPICTCP_POSIX_TCP_OPENSSL_H

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace cpictcp {

// Without the library's clean-up at exit: a host thread that used it may still be ending after
// main returns, and the clean-up would take away the thread-local key its state is freed by.
inline void StartOpenSsl() {
  static const bool started = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)started;
}

// The library's last error as text, with the queue emptied so that it cannot mislead a later call.
inline std::string LastError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

}  // namespace cpictcp

#endif  // CPICTCP_POSIX_TCP_OPENSSL_H

// tcp_seam_common.cpp: what both seams do alike, around their own system calls.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "tcp_seam.h"

namespace cpictcp {

void SetPeerText(const char* host, const char* port, bool v6, std::string* peer) {
  peer->clear();
  if (v6) peer->push_back('[');
  peer->append(host);
  peer->append(v6 ? "]:" : ":");
  peer->append(port);
}

bool InjectedThreadFailure(int* error) {
  // Thread starts that a test asked to fail and that have failed so far.
  static std::atomic<long> failed{0};
  const char* text = std::getenv("CPICTCP_FAIL_THREAD_STARTS");
  if (text == nullptr) return false;
  const long wanted = std::strtol(text, nullptr, 10);
  long sofar = failed.load();
  while (sofar < wanted) {
    if (failed.compare_exchange_weak(sofar, sofar + 1)) {
      *error = EAGAIN;
      return true;
    }
  }
  return false;
}

}  // namespace cpictcp

// zepping's one-way mode.
#include "ping_one_way.h"

#include <cstdio>

#include "ping_segments.h"

namespace zeptool {

bool AskOneWay(const char* tool, PingConversation* conversation) {
  unsigned char request[kCloseSegmentLength];
  BuildOneWayRequest(request);
  std::vector<unsigned char> answer;
  if (!conversation->Send(request, sizeof request, 1, 0) || !conversation->Receive(0, &answer)) {
    return false;
  }
  uint32_t count = 0;
  if (ReadConfirmation(answer.data(), static_cast<uint32_t>(answer.size()), &count) && count == 0) {
    return true;
  }
  if (IsOneWayRequest(answer.data(), static_cast<uint32_t>(answer.size()))) {
    std::fprintf(stderr, "%s: the responder does not know one-way mode (it echoed the request)\n",
                 tool);
  } else {
    std::fprintf(stderr, "%s: the responder answered the one-way request with %zu bytes\n", tool,
                 answer.size());
  }
  return false;
}

bool CheckConfirmation(const char* tool, uint32_t turn, uint32_t expected,
                       const std::vector<unsigned char>& answer) {
  uint32_t count = 0;
  if (!ReadConfirmation(answer.data(), static_cast<uint32_t>(answer.size()), &count)) {
    std::fprintf(stderr, "%s: iteration %u: %zu bytes came back where a confirmation belongs\n",
                 tool, turn, answer.size());
    return false;
  }
  if (count != expected) {
    std::fprintf(stderr, "%s: iteration %u: the responder confirmed %u segment(s) of %u\n", tool,
                 turn, count, expected);
    return false;
  }
  return true;
}

}  // namespace zeptool

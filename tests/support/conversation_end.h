// conversation_end.h: one end of a conversation through the module, as a host thread holds it.
// Header-only: whoever uses it links the module and the host stand-ins.
#ifndef ZEP_TESTS_SUPPORT_CONVERSATION_END_H
#define ZEP_TESTS_SUPPORT_CONVERSATION_END_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "xcs_host.h"
#include "zepcc62a.h"
#include "zepcmema.h"

namespace zeptest {

// The environment with a fresh diagnostic area of the constructing thread, the conversation
// block and its inserts area. Non-copyable: the block points at its own inserts.
struct End {
  End() {
    env.ThreadArea = xihThreadArea();
    std::memset(env.ThreadArea, 0, sizeof *env.ThreadArea);
    block.ErrorInserts = &inserts;
  }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  // Sends the segment in `pieces` sends of nearly equal length; the first failure ends it.
  uint32_t Send(std::string_view segment, uint32_t pieces = 1) {
    const auto length = static_cast<uint32_t>(segment.size());
    uint32_t start = 0;
    for (uint32_t piece = 0; piece < pieces; ++piece) {
      const auto end = static_cast<uint32_t>(uint64_t{length} * (piece + 1) / pieces);
      if (const uint32_t rc = cciLu62Send(&env, &block, static_cast<int32_t>(end - start),
                                          segment.data() + start, &fail)) {
        return rc;
      }
      start = end;
    }
    return 0;
  }

  // The next segment, or the reason receiving failed. The module's buffer goes back at once.
  uint32_t Receive(std::string* segment) {
    uint32_t length = 0;
    void* data = nullptr;
    const uint32_t result = cciLu62Receive(&env, &block, &length, &data, &fail);
    if (result != 0) return result;
    segment->assign(static_cast<const char*>(data), length);
    ccxFreeMem(&env, &block, data);
    return 0;
  }

  cciCallEnv env{};
  cciConvBlock block{};
  cciErrorInserts inserts{};
  uint32_t fail = 0;
};

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_CONVERSATION_END_H

// ping_one_way.h: zepping's one-way mode: the request that asks the responder for it, before
// any turn is timed, and the confirmation that answers each turn in place of echoes (the
// segments themselves are ping_segments.h's).
#ifndef ZEP_TOOLS_PING_ONE_WAY_H
#define ZEP_TOOLS_PING_ONE_WAY_H

#include <cstdint>
#include <vector>

#include "ping_conversation.h"

namespace zeptool {

// Asks for one-way mode; false, told on standard error, when the responder does not know it or
// answers otherwise.
bool AskOneWay(const char* tool, PingConversation* conversation);

// True when `answer` confirms `expected` segments of turn `turn`; told on standard error when
// it does not.
bool CheckConfirmation(const char* tool, uint32_t turn, uint32_t expected,
                       const std::vector<unsigned char>& answer);

}  // namespace zeptool

#endif  // ZEP_TOOLS_PING_ONE_WAY_H

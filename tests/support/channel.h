// channel.h: channel definitions as a host fills them in, for tests, benchmarks and fuzz targets.
#ifndef ZEP_TESTS_SUPPORT_CHANNEL_H
#define ZEP_TESTS_SUPPORT_CHANNEL_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "zepcc62a.h"

namespace zeptest {

// Copies text into a fixed-width character field and pads it with blanks; text longer than the
// field is cut at its width.
template <std::size_t N>
void SetField(char (&field)[N], std::string_view text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Names a provider library in a slot, NUL padded, at most one character short of the slot; a
// null name marks the slot unset.
void SetSlot(char (&slot)[CCI_PROVIDER_LIBRARY_LENGTH], const char* name);

// A channel definition with every character field blank, `library` in the first provider slot,
// the second slot unset, and no conversation identifier handed in.
cciChannelDef ChannelDefinition(const char* library);

}  // namespace zeptest

#endif  // ZEP_TESTS_SUPPORT_CHANNEL_H

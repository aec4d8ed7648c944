// fuzz_provider.h: an in-process CPI-C provider for the fuzz targets. Its every answer (return
// codes, received pieces, partner names) is read from the fuzz input, and it checks each argument
// the module hands it: texts lie within the field they come from, the conversation identifier is
// the block's, and every receive writes directly behind the bytes already in and within the
// buffer. A broken check aborts with a message, which libFuzzer reports as a crash.
#ifndef ZEP_FUZZ_PROVIDER_H
#define ZEP_FUZZ_PROVIDER_H

#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "zepcc62a.h"

namespace zepfuzz {

// What one input tells the provider.
struct ProviderScript {
  Input* plan = nullptr;                     // the answers, read in call order
  const cciChannelDef* chan_def = nullptr;   // texts must lie within its fields (when given)
  const cciConvBlock* conv_block = nullptr;  // the identifier every verb must be given
  uint32_t receive_buffer_size = 0;          // what a receive may fill, from the buffer's start
  bool misreport_lengths = false;            // cmrcv may claim a length it did not deliver
};

// What the provider saw during the input so far.
struct ProviderLog {
  uint32_t bracketed_calls = 0;  // every verb but WinCPICStartup: each has a frame of its own
  uint32_t start_up_calls = 0;
  int32_t last_rc = 0;  // of the last verb called
  int last_errno = 0;   // left in errno with the last CM_PRODUCT_SPECIFIC_ERROR
  // Receives into the buffer (requested length above 0).
  uint32_t receive_calls = 0;
  const unsigned char* receive_base = nullptr;  // the buffer, from the first receive
  std::vector<unsigned char> given;             // every byte written into it, in order
  uint64_t claimed = 0;                         // the received lengths reported, added up
  bool misreported = false;                     // a received length other than the bytes written
  bool impossible = false;                      // one outside 0 to the requested length
  bool deallocated_normal = false;              // a receive returned CM_DEALLOCATED_NORMAL
  int32_t last_status = 0;                      // status received of the last receive
};

void BeginScript(const ProviderScript& script);
const ProviderLog& Log();

// The provider's entry point of that exact name, or null: what a library of it would export.
void* FindEntryPoint(const char* name);

// Ends the process with a message: a property of the module does not hold.
[[noreturn]] void Fail(const char* what);

}  // namespace zepfuzz

#endif  // ZEP_FUZZ_PROVIDER_H

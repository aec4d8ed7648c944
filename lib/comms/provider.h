// provider.h: the module's process-wide provider state beyond the exported procedure variables.
#ifndef ZEP_PROVIDER_H
#define ZEP_PROVIDER_H

#include <cstdint>

#include "zepcc62a.h"

namespace zep {

// 1 once outbound allocation has called WinCPICStartup; never reset. Read and written only
// under the once-only guard of StartUpOnce.
extern uint32_t StartUpDone;

// Calls WinCPICStartup the first time any thread gets here, exactly once per process however
// many threads arrive together; later calls return at once. The start-up result is not examined:
// a provider that failed to start makes the next verb fail, and that verb is reported.
void StartUpOnce();

// Allocation and acceptance call this before their first verb: a host that never bound the
// provider (no successful cciLu62LoadDLLs) gets a report naming the first unbound entry point
// and CCI_RC_LOAD_FAILED, rather than a call through a null pointer. Send, receive and release
// run only on a conversation these opened, so they call through the variables untested.
uint32_t RequireProviders(cciConvBlock* conv_block);

// The requested version of the Windows CPI-C extension given to WinCPICStartup.
inline constexpr uint16_t kCpicVersion = 1;

}  // namespace zep

#endif  // ZEP_PROVIDER_H

// provider.h: the module's process-wide provider state beyond the exported procedure variables.
#ifndef ZEP_PROVIDER_H
#define ZEP_PROVIDER_H

#include <cstdint>

namespace zep {

// 1 once outbound allocation has called WinCPICStartup; never reset. Read and written only
// under the once-only guard of StartUpOnce.
extern uint32_t StartUpDone;

// Calls WinCPICStartup the first time any thread gets here, exactly once per process however
// many threads arrive together; later calls return at once. The start-up result is not examined:
// a provider that failed to start makes the next verb fail, and that verb is reported.
void StartUpOnce();

// The requested version of the Windows CPI-C extension given to WinCPICStartup.
inline constexpr uint16_t kCpicVersion = 1;

}  // namespace zep

#endif  // ZEP_PROVIDER_H

// xcs_capture.h: the failure-capture file. When the setting ZEPXCS2_CAPTURE_DIR names a folder,
// every failure capture (xcsProbe) is also written there as a file of its own, for an operator
// and for zepdiag to read: time, process, thread, component, function, probe, reason, inserts,
// the dumped bytes, and the thread's function stack and history. Off unless asked for.
#ifndef XCS_CAPTURE_H
#define XCS_CAPTURE_H

#include <stdint.h>

#include "xcs_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The path of the capture file this process wrote last, or "" when it wrote none. The text
 * stays valid until the next capture. */
XCS_API const char* xcsLastCaptureFile(void);

#ifdef __cplusplus
}

namespace zepxcs {

// Writes the capture file of one probe, when the setting asks for it. `dump` and `dump_length`
// are the dumped bytes in full; `area` is the calling thread's diagnostic area, or null. Never
// fails the probe: a file that cannot be written is told once on standard error.
void WriteCaptureFile(const xcsProbeRecord& probe, const void* dump, uint32_t dump_length,
                      const ThreadDiagArea* area);

}  // namespace zepxcs
#endif

#endif /* XCS_CAPTURE_H */

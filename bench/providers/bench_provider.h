/* bench_provider.h: the control interface of the memory-copy CPI-C provider of the benchmarks.
 *
 * Both benchmark providers export the 18 calls the module binds. The no-op provider
 * (libcpicnop.so) makes every call succeed at once and touches no data: cmsend returns CM_OK and
 * cmrcv returns CM_OK with nothing received and CM_SEND_RECEIVED, so a status-only receive hands
 * over the turn. The memory-copy provider (libcpicmem.so) is the same except for cmrcv, which
 * copies the segment set below out of memory, in the pieces set below, again and again.
 *
 * Neither provider locks anything or allocates: a benchmark drives one conversation on one
 * thread. */
#ifndef BENCH_PROVIDER_H
#define BENCH_PROVIDER_H

#include <stdint.h>

#define BMEM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Every cmrcv from now on delivers the next bytes of data[0..length), splitting the segment into
 * `pieces` pieces of (nearly) equal size: one cmrcv delivers at most the rest of the current
 * piece, or less when less is asked for. After the last byte the next cmrcv starts at the first
 * byte again. The provider keeps the pointer: data must stay valid while it is in use. length is
 * at least 1 and pieces between 1 and length; other values leave the provider delivering
 * nothing, with CM_PROGRAM_STATE_CHECK. */
BMEM_API void bmemSetSegment(const void* data, int32_t length, int32_t pieces);
/* cmrcv calls since the last bmemSetSegment. */
BMEM_API uint64_t bmemReceiveCalls(void);

#ifdef __cplusplus
}
#endif

#endif /* BENCH_PROVIDER_H */

/* cmem_host.h: what our communications-services stand-in offers a host and its tests beyond the
 * operations the module calls: where error lines go, chosen failures and a read-back of the
 * reports and buffers. */
#ifndef CMEM_HOST_H
#define CMEM_HOST_H

#include <stdint.h>

#include "zepcmema.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every error report writes one line, every communications trace a line and a hex dump: to the
 * sink when one is set, otherwise error lines to standard error and trace lines nowhere. */
typedef void (*cmemSinkFn)(void* context, const char* line);
CMEM_API void cmemSetSink(cmemSinkFn sink, void* context);

/* Chosen failures: the nth call from now (1 = the next) returns code; n = 0 switches it off.
 * A failing ccxAllocMem hands out nothing. */
CMEM_API void cmemFailAllocAt(uint32_t n, uint32_t code);
CMEM_API void cmemFailCommsTraceAt(uint32_t n, uint32_t code);

typedef struct cmemReport {
  uint32_t Reason;
  int32_t Number1;
  int32_t Number2;
  int32_t TextPresent[3]; /* 0 where the text argument was a null pointer */
  char Text[3][CCI_INSERT_TEXT_SIZE];
} cmemReport;

typedef struct cmemCounters {
  uint32_t ReportCalls;
  uint32_t CommsTraceCalls;
  uint32_t AllocCalls;
  uint32_t AllocFailures;
  uint32_t FreeCalls;
  uint32_t Outstanding; /* buffers handed out and not yet freed */
  uint32_t LastAllocSize;
  unsigned char LastFreedFirstByte; /* first byte of the last buffer given to ccxFreeMem */
} cmemCounters;

CMEM_API void cmemGetCounters(cmemCounters* counters);

/* Buffers: ccxAllocMem hands out a buffer that a thread gave back with ccxFreeMem before, if the
 * thread keeps one of the size asked for (each keeps a few, and gives them back to the heap when
 * it ends), else a new one. Neither is filled unless the fill is on: then every buffer handed out
 * is filled with 0xA5, so that a byte the module never wrote reads the same every run. */
CMEM_API void cmemSetBufferFill(int32_t on);
/* How many buffers the library holds from the heap now: handed out, or kept by a thread that
 * has not ended. */
CMEM_API uint32_t cmemLiveBuffers(void);
/* The index-th report since the last reset (0 = first); returns 0 when there is none. */
CMEM_API int32_t cmemGetReport(uint32_t index, cmemReport* report);
/* Zeroes counters, forgets reports and chosen failures; the sink stays. */
CMEM_API void cmemReset(void);

#ifdef __cplusplus
}
#endif

#endif /* CMEM_HOST_H */

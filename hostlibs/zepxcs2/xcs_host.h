/* xcs_host.h: what our common-services stand-in offers a host and its tests beyond the
 * operations the module calls: the calling thread's diagnostic area, where output goes,
 * chosen failures and a read-back of what was written. */
#ifndef XCS_HOST_H
#define XCS_HOST_H

#include <stdint.h>

#include "zepxcs2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The calling thread's diagnostic area, created zeroed on first use and stored under
 * xihTLSIndex, so that TlsGetValue/pthread_getspecific of that index yields it. It is freed when
 * the thread ends (and the slot then reads null): read it on its own thread only. */
XCS_API ThreadDiagArea* xihThreadArea(void);
/* Removes the calling thread's area from the thread-local slot (it stays allocated until the
 * thread ends), so the slot reads null; xihThreadArea creates a fresh one afterwards. */
XCS_API void xihClearThreadArea(void);
/* How many areas the library holds now: those of every thread that has not ended, cleared ones
 * included. */
XCS_API uint32_t xihLiveThreadAreas(void);

/* Switches tracing on or off for the process: sets xtrTraceIsOn, and TraceActive in the calling
 * thread's area. */
XCS_API void xtrSetTrace(int32_t on);

/* Every line the library writes (trace lines, parameter traces, data traces with their hex
 * dump, failure captures) goes to the sink when one is set; otherwise to the file named by the
 * ZEPXCS2_OUTPUT environment variable ("-" or unset: standard error, trace lines only while
 * tracing is on). line has no trailing newline. */
typedef void (*xcsSinkFn)(void* context, const char* line);
XCS_API void xcsSetSink(xcsSinkFn sink, void* context);
/* Where output goes now, for tools to tell their users ("stderr" or a path). */
XCS_API const char* xcsOutputName(void);

/* Chosen failures: the nth call of xcsGetMem from now (1 = the next) returns code and hands out
 * nothing; n = 0 switches it off. */
XCS_API void xcsFailGetMemAt(uint32_t n, uint32_t code);

/* A host whose exit trace disturbs errno: with value nonzero, every xtr_FNC_retcode leaves errno
 * set to value when it returns (0: errno is kept, as by every other call). For tests that the
 * module takes a verb's errno before the verb's frame closes. */
XCS_API void xcsSetRetcodeErrno(int32_t value);

/* Read-back for tests. */
typedef struct xcsCounters {
  uint32_t GetMemCalls;
  uint32_t FreeMemCalls;
  uint32_t ProbeCalls;
  uint32_t BuildDumpCalls;
  uint32_t FncEntryCalls;
  uint32_t FncRetcodeCalls;
  uint32_t ParmsCalls;
  uint32_t CommCalls;
} xcsCounters;

typedef struct xcsProbeRecord {
  uint32_t Component;
  uint32_t Function;
  uint32_t ProbeId;
  uint32_t Reason;
  char StrucId[4];
  int32_t Number1;
  int32_t Number2;
  char Text[3][CCI_INSERT_TEXT_SIZE]; /* copies of the text inserts ("" when null) */
  uint32_t DumpCount;
  char DumpTitle[64];
  uint32_t DumpLength;
  unsigned char DumpData[64]; /* the first bytes of the dumped data */
  uint32_t Options;
  uint32_t Extra;
} xcsProbeRecord;

XCS_API void xcsGetCounters(xcsCounters* counters);
/* The last failure capture; returns 0 when there was none since the last reset. */
XCS_API int32_t xcsGetLastProbe(xcsProbeRecord* probe);
/* Zeroes counters, forgets the last probe, the chosen failure and the errno the exit trace
 * leaves; the sink stays. */
XCS_API void xcsReset(void);

#ifdef __cplusplus
}
#endif

#endif /* XCS_HOST_H */

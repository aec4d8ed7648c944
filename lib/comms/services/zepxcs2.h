/* zepxcs2.h: the operations and data of the common-services library (ZEPXCS2) that the module
 * uses: memory blocks, function, parameter and data tracing, failure capture, the per-thread
 * diagnostic area and the process-wide trace switches. */
#ifndef ZEPXCS2_H
#define ZEPXCS2_H

#include <stdint.h>

#include "zepcc62a.h"

#if defined(_WIN32)
#if defined(ZEPXCS2_BUILD)
#define XCS_API __declspec(dllexport)
#define XCS_DATA extern __declspec(dllexport)
#else
#define XCS_API __declspec(dllimport)
#define XCS_DATA extern __declspec(dllimport)
#endif
#else
#define XCS_API __attribute__((visibility("default")))
#define XCS_DATA extern __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Thread-local-storage index under which each thread's ThreadDiagArea is kept (a Windows TLS
 * index, or a POSIX thread-specific key). */
XCS_DATA uint32_t xihTLSIndex;
/* Nonzero while tracing is on in this process. */
XCS_DATA int32_t xtrTraceIsOn;
XCS_DATA xihProcessRecord xihProcess;

/* Gets a block of size bytes for component/function; 0 and *block set, or a reason code. */
XCS_API uint32_t xcsGetMem(uint32_t component, uint32_t function, uint32_t size, uint32_t options,
                           void** block);
XCS_API uint32_t xcsFreeMem(uint32_t component, void* block);

/* Describes data to be dumped by a failure capture; filled by xcsBuildDumpPtr. */
typedef struct xcsDumpDescriptor {
  uint32_t Count;
  const char* Title;
  const void* Data;
  uint32_t Length;
} xcsDumpDescriptor;

/* Inserts of a failure capture, passed by value. */
typedef struct xcsInsertRecord {
  char StrucId[4]; /* "XMSA", no NUL */
  int32_t Number1;
  int32_t Number2;
  const char* Text1;
  const char* Text2;
  const char* Text3;
} xcsInsertRecord;

XCS_API uint32_t xcsBuildDumpPtr(xcsDumpDescriptor* dump, uint32_t count, const char* title,
                                 const void* data, uint32_t length);
XCS_API uint32_t xcsProbe(uint32_t component, uint32_t function, uint32_t probeId, uint32_t reason,
                          xcsInsertRecord inserts, const xcsDumpDescriptor* dump, uint32_t options,
                          uint32_t extra);

/* Trace the entry or exit record just written to area; called only while area->TraceActive. */
XCS_API void xtr_FNC_entry(ThreadDiagArea* area);
XCS_API void xtr_FNC_retcode(ThreadDiagArea* area, uint32_t value);
/* One parameter trace line: format applied to text, labelled with the area's Trace* fields. */
XCS_API void xtr_parms(const char* format, const char* text);
/* Data trace: direction 300 (received) or 301 (sent). */
#define XTR_COMM_RECEIVED 300
#define XTR_COMM_SENT 301
XCS_API void xtr_comm(uint32_t direction, const void* data, int32_t length,
                      cciCommsTraceArea* traceArea);

#ifdef __cplusplus
}
#endif

#endif /* ZEPXCS2_H */

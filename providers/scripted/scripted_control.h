/* scripted_control.h: the control interface of the scripted CPI-C provider used by the tests.
 *
 * The provider exports the 18 calls the module binds, by their exact names. Each call takes the
 * next outcome queued for its verb (or the verb's default outcome when the queue is empty),
 * records itself with copies of its arguments, writes the outcome's outputs and returns. All of
 * it is thread-safe. */
#ifndef SCRIPTED_CONTROL_H
#define SCRIPTED_CONTROL_H

#include <stdint.h>

#include "zepcc62a_names.h"

#if defined(_WIN32)
#if defined(SCRIPTED_BUILD)
#define SCR_API __declspec(dllexport)
#else
#define SCR_API __declspec(dllimport)
#endif
#else
#define SCR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The verbs, in the order the module's loader binds them: one per row of the module's verb list
 * (SCR_VERB_cminit and so on), and the short names the tests use. */
#define SCR_VERB_CONSTANT(verb, variable, type, id, exit) SCR_VERB_##verb,
typedef enum scrVerb {
  ZEP_VERBS(SCR_VERB_CONSTANT) SCR_VERB_COUNT,
  SCR_STARTUP = SCR_VERB_WinCPICStartup,
  SCR_CMINIT = SCR_VERB_cminit,
  SCR_CMALLC = SCR_VERB_cmallc,
  SCR_CMEPLN = SCR_VERB_cmepln,
  SCR_CMSLTP = SCR_VERB_cmsltp,
  SCR_CMACCP = SCR_VERB_cmaccp,
  SCR_CMWAIT = SCR_VERB_cmwait,
  SCR_CMSDT = SCR_VERB_cmsdt,
  SCR_CMDEAL = SCR_VERB_cmdeal,
  SCR_CMRCV = SCR_VERB_cmrcv,
  SCR_CMSEND = SCR_VERB_cmsend,
  SCR_CMFLUS = SCR_VERB_cmflus,
  SCR_CMSTPN = SCR_VERB_cmstpn,
  SCR_CMSPLN = SCR_VERB_cmspln,
  SCR_CMSMN = SCR_VERB_cmsmn,
  SCR_XCSCSP = SCR_VERB_xcscsp,
  SCR_XCSCST = SCR_VERB_xcscst,
  SCR_XCSCSU = SCR_VERB_xcscsu
} scrVerb;
#undef SCR_VERB_CONSTANT

#define SCR_MAX_DATA 65536

/* What one call of a verb does. Fields a verb has no use for are ignored. */
typedef struct scrOutcome {
  int32_t Rc;       /* the return code (WinCPICStartup: its result) */
  int32_t SetErrno; /* nonzero: leave Errno in the thread's errno just before returning */
  int32_t Errno;
  /* cminit, cmaccp, cmwait: write ConversationId when SetConversationId is nonzero. */
  int32_t SetConversationId;
  unsigned char ConversationId[8];
  /* cmwait: the conversation return code. */
  int32_t ConversationRc;
  /* cmrcv: copies min(DataLength, requested length) bytes of Data into the buffer and reports
   * that many as received length; data received, status received and request-to-send received
   * are written as given. Data is copied when the outcome is queued. */
  const unsigned char* Data;
  int32_t DataLength;
  int32_t DataReceived;
  int32_t StatusReceived;
  int32_t RequestToSendReceived;
  /* cmepln: copies min(strlen(PartnerName), max(PartnerNameLength, 0), 264) characters into the
   * buffer and writes PartnerNameLength as the length. */
  const char* PartnerName;
  int32_t PartnerNameLength;
} scrOutcome;

/* Queues the outcome of the next call of verb (first in, first out). */
SCR_API void scrPush(scrVerb verb, const scrOutcome* outcome);
/* Queues a return code only (outputs as in the default outcome). */
SCR_API void scrPushRc(scrVerb verb, int32_t rc);
/* The outcome used when the verb's queue is empty. Built-in defaults: every verb returns 0;
 * cminit and cmaccp write the identifier "SCRCONV1"; cmepln writes "PARTNERLU" with length 9;
 * cmrcv returns CM_PROGRAM_STATE_CHECK (25) with nothing received, so that a test that forgot
 * to script a receive ends instead of looping. */
SCR_API void scrSetDefault(scrVerb verb, const scrOutcome* outcome);

/* One recorded call. */
typedef struct scrCall {
  scrVerb Verb;
  unsigned char ConversationId[8]; /* as passed in (before the call wrote it) */
  /* Text arguments (symbolic destination, mode, partner LU, TP, user id, password, local TP):
   * a copy of TextLength bytes as passed, NUL-terminated here; cminit copies 8 bytes. */
  char Text[272];
  int32_t TextLength;
  /* The numeric argument: security type, deallocate type, requested length of cmrcv, send
   * length of cmsend, requested version of WinCPICStartup. */
  int32_t Value;
  uintptr_t Buffer;        /* cmrcv's buffer, cmsend's data, cmepln's name buffer address */
  int32_t DataLength;      /* cmsend: bytes copied into the call's data record */
  unsigned char FirstByte; /* cmepln: the first byte of the buffer as passed */
} scrCall;

/* Number of calls recorded since the last reset, in all and of one verb. */
SCR_API uint32_t scrCallCount(void);
SCR_API uint32_t scrVerbCount(scrVerb verb);
/* The index-th call (0 = first); returns 0 when there is none. */
SCR_API int32_t scrGetCall(uint32_t index, scrCall* call);
/* Copies up to capacity bytes of what the index-th call sent (cmsend); returns the full length. */
SCR_API int32_t scrGetCallData(uint32_t index, unsigned char* buffer, int32_t capacity);
/* Forgets calls, queues and defaults. */
SCR_API void scrReset(void);

#ifdef __cplusplus
}
#endif

#endif /* SCRIPTED_CONTROL_H */

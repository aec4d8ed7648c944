/* zepcc62a_names.h: what the module's codes mean, for operator tools and hosts.
 *
 * The lists below are the module's own: its FunctionIds, its provider binding table, its report
 * texts and its classification of CPI-C return codes are generated from them when the module is
 * built, so a name printed from these tables cannot disagree with what the module did. Each list
 * is an X-macro: define X to pick the columns you need, expand the list, undefine X.
 *
 * The lookup tables and functions further down are header-only (static, inline where the
 * language has it) and plain C89, so a C or C++ tool can use them without linking anything. */
#ifndef ZEPCC62A_NAMES_H
#define ZEPCC62A_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "zepcc62a.h"

/* ------------------------------------------------------------------------------------------ */
/* The lists                                                                                  */
/* ------------------------------------------------------------------------------------------ */

/* What the value in a function's exit record is. */
#define CCI_EXIT_REASON 1  /* the low 16 bits of the reason code the function returned */
#define CCI_EXIT_CPIC_RC 2 /* the low 16 bits of a CPI-C return code */
#define CCI_EXIT_ZERO 3    /* always 0 */
#define CCI_EXIT_NONE 4    /* no frame: the call leaves no record */

/* The framed entry points: X(verb phrase after cciLu62, FunctionId, exit value). */
#define ZEP_ENTRY_POINTS(X)                     \
  X(AllocConv, 0x2019, CCI_EXIT_REASON)         \
  X(AcceptConv, 0x201A, CCI_EXIT_REASON)        \
  X(FreeConv, 0x201B, CCI_EXIT_CPIC_RC)         \
  X(Send, 0x201C, CCI_EXIT_REASON)              \
  X(Receive, 0x201D, CCI_EXIT_REASON)           \
  X(GetUniversalAddress, 0x2020, CCI_EXIT_ZERO) \
  X(SetBuffers, 0x2021, CCI_EXIT_ZERO)          \
  X(LoadDLLs, 0x2026, CCI_EXIT_REASON)          \
  X(CheckComms, 0x202E, CCI_EXIT_ZERO)          \
  X(CheckConfig, 0x202F, CCI_EXIT_ZERO)

/* The provider's calls, in the order the loader binds them: X(entry-point name, procedure
 * variable, procedure type, FunctionId of its bracket or 0 for none, exit value). A verb's report
 * text is a blank and its name in parentheses, " (cmallc)". */
#define ZEP_VERBS(X)                                                    \
  X(WinCPICStartup, StartUpProc, cciStartUpProcType, 0, CCI_EXIT_NONE)  \
  X(cminit, CmInitProc, cciCmInitProcType, 0x20C2, CCI_EXIT_CPIC_RC)    \
  X(cmallc, CmAllcProc, cciCmAllcProcType, 0x20BE, CCI_EXIT_CPIC_RC)    \
  X(cmepln, CmEplnProc, cciCmEplnProcType, 0x20C0, CCI_EXIT_CPIC_RC)    \
  X(cmsltp, CmSltpProc, cciCmSltpProcType, 0x20C6, CCI_EXIT_CPIC_RC)    \
  X(cmaccp, CmAccpProc, cciCmAccpProcType, 0x20BD, CCI_EXIT_CPIC_RC)    \
  X(cmwait, CmWaitProc, cciCmWaitProcType, 0x20CA, CCI_EXIT_CPIC_RC)    \
  X(cmsdt, CmSdtProc, cciCmSdtProcType, 0x20C5, CCI_EXIT_CPIC_RC)       \
  X(cmdeal, CmDealProc, cciCmDealProcType, 0x20BF, CCI_EXIT_ZERO)       \
  X(cmrcv, CmRcvProc, cciCmRcvProcType, 0x20C3, CCI_EXIT_CPIC_RC)       \
  X(cmsend, CmSendProc, cciCmSendProcType, 0x20C4, CCI_EXIT_CPIC_RC)    \
  X(cmflus, CmFlusProc, cciCmFlusProcType, 0x20C1, CCI_EXIT_CPIC_RC)    \
  X(cmstpn, CmStpnProc, cciCmSetTextProcType, 0x20C9, CCI_EXIT_CPIC_RC) \
  X(cmspln, CmSplnProc, cciCmSetTextProcType, 0x20C8, CCI_EXIT_CPIC_RC) \
  X(cmsmn, CmSmnProc, cciCmSetTextProcType, 0x20C7, CCI_EXIT_CPIC_RC)   \
  X(xcscsp, CmScspProc, cciCmSetTextProcType, 0x20CB, CCI_EXIT_CPIC_RC) \
  X(xcscst, CmScstProc, cciCmScstProcType, 0x20CC, CCI_EXIT_CPIC_RC)    \
  X(xcscsu, CmScsuProc, cciCmSetTextProcType, 0x20CD, CCI_EXIT_CPIC_RC)

/* The reason codes: X(name, what it means, what the operator does). */
#define ZEP_REASON_CODES(X)                                                                     \
  X(CCI_RC_OK, "The call succeeded.", "Nothing.")                                               \
  X(CCI_RC_ALLOC_FAILED,                                                                        \
    "The conversation could not be allocated, and trying again will not help: the partner "     \
    "does not know the TP name, or rejected the conversation for good (the TCP/IP provider "    \
    "also: the partner is not the LU named, or its address file cannot be used).",              \
    "Compare the channel's connection, mode and TP names with the partner's definitions; "      \
    "the CPI-C return code in the report says which was refused, and the CPI-C provider's "     \
    "log says why.")                                                                            \
  X(CCI_RC_ALLOC_RETRY,                                                                         \
    "The conversation could not be allocated for now: no session (the partner's responder "     \
    "is not running or cannot be reached, the TLS handshake failed, or the partner closed "     \
    "the connection), or the partner's TP is not available at the moment (too many "            \
    "conversations at once).",                                                                  \
    "Check that the partner and its responder are running and the link is active, then "        \
    "start the channel again; the CPI-C provider's log names the cause and the partner's "      \
    "address.")                                                                                 \
  X(CCI_RC_ALLOC_BAD_PARAMETER,                                                                 \
    "cminit or cmallc refused the conversation's parameters: an unknown symbolic "              \
    "destination, a partner LU that the CPI-C provider's configuration does not define, or "    \
    "a name that is not valid.",                                                                \
    "Check the side-information entry, or the partner LU, mode and TP names, that the "         \
    "report names, against the CPI-C provider's configuration.")                                \
  X(CCI_RC_CONN_REJECTED,                                                                       \
    "The partner refused the conversation's security, or the LUs' certificates did not "        \
    "prove them: the user id or password is not valid there, the TP is secure and no user "     \
    "id was given, the partner's certificate is not the one pinned here (nothing was sent), "   \
    "or this LU's is not the one the partner pins.",                                            \
    "Check the channel's SNA user id and password against the partner's security settings; "    \
    "when the CPI-C provider's log names a certificate, compare the pin or ca statements on "   \
    "both sides with the certificates the LUs present (zepcert -p prints a certificate's "      \
    "pin).")                                                                                    \
  X(CCI_RC_SEND_FAILED,                                                                         \
    "cmsend or cmflus failed with a program or parameter error: the conversation was not in a " \
    "state to send, or the partner ended or purged it.",                                        \
    "Look in the partner's logs for why it ended the conversation, then start the channel "     \
    "again.")                                                                                   \
  X(CCI_RC_BAD_SEGMENT,                                                                         \
    "A received segment has no valid transmission segment header, or declares more than the "   \
    "receive buffer holds.",                                                                    \
    "The partner does not speak the channel protocol: check the TP it runs. The failure "       \
    "capture holds the bytes received.")                                                        \
  X(CCI_RC_RECEIVE_FAILED,                                                                      \
    "cmrcv failed with a program or parameter error, or the receive buffer is smaller than a "  \
    "segment header.",                                                                          \
    "Look in the partner's logs for why it ended the conversation, then start the channel "     \
    "again.")                                                                                   \
  X(CCI_RC_COMMS_ERROR,                                                                         \
    "A CPI-C call failed in a way that has no class of its own: a session failure, a "          \
    "deallocation, or a failed call that is not classified.",                                   \
    "The report's numbers are the CPI-C return code and its text names the call; look in the "  \
    "SNA stack's own logs.")                                                                    \
  X(CCI_RC_LOAD_FAILED,                                                                         \
    "The CPI-C library named in the channel definition could not be loaded, lacks a call the "  \
    "module needs, or was never bound.",                                                        \
    "Check the library names of the channel definition and that the SNA stack is installed; "   \
    "the report names the file or the missing call.")                                           \
  X(CCI_RC_NO_TP_NAME, "Acceptance was asked for without a TP name.",                           \
    "Give the channel definition its TP name.")                                                 \
  X(CCI_RC_INIT_SYSTEM_ERROR,                                                                   \
    "cminit failed with a product-specific error; the report carries the system's error "       \
    "number.",                                                                                  \
    "Look the error number up, and check that the SNA stack is started and its side "           \
    "information is readable.")                                                                 \
  X(CCI_RC_SYSTEM_ERROR,                                                                        \
    "A CPI-C call failed with a product-specific error; the report carries the system's error " \
    "number.",                                                                                  \
    "Look the error number up and check the SNA stack's own logs.")                             \
  X(CCI_RC_PARAMETER_ERROR,                                                                     \
    "The parameter-error class of the classification; every caller turns it into a final "      \
    "code, so it is never returned.",                                                           \
    "None: a result carrying it is a fault in the module; report it.")

/* CPI-C return codes: X(name, class when sending, class when receiving, what it means). The
 * classes are those the module's classification gives the code; a code not listed here (such as
 * 4 or 12 to 16) and a code listed with CCI_RC_COMMS_ERROR both classify as CCI_RC_COMMS_ERROR. */
#define ZEP_CPIC_RETURN_CODES(X)                                                               \
  X(CM_OK, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR, "The call succeeded (never classified).")   \
  X(CM_ALLOCATE_FAILURE_NO_RETRY, CCI_RC_ALLOC_FAILED, CCI_RC_ALLOC_FAILED,                    \
    "The conversation cannot be allocated; retrying will not help.")                           \
  X(CM_ALLOCATE_FAILURE_RETRY, CCI_RC_ALLOC_RETRY, CCI_RC_ALLOC_RETRY,                         \
    "The conversation cannot be allocated now; a later try may work.")                         \
  X(CM_CONVERSATION_TYPE_MISMATCH, CCI_RC_ALLOC_FAILED, CCI_RC_ALLOC_FAILED,                   \
    "The partner does not support the conversation type.")                                     \
  X(CM_PIP_NOT_SPECIFIED_CORRECTLY, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                    \
    "The partner's TP expected program initialization parameters.")                            \
  X(CM_SECURITY_NOT_VALID, CCI_RC_CONN_REJECTED, CCI_RC_CONN_REJECTED,                         \
    "The partner rejected the user id or password.")                                           \
  X(CM_SYNC_LVL_NOT_SUPPORTED_LU, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                      \
    "The partner LU does not support the synchronization level.")                              \
  X(CM_SYNC_LVL_NOT_SUPPORTED_PGM, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                     \
    "The partner TP does not support the synchronization level.")                              \
  X(CM_TPN_NOT_RECOGNIZED, CCI_RC_ALLOC_FAILED, CCI_RC_ALLOC_FAILED,                           \
    "The partner LU does not know the TP name.")                                               \
  X(CM_TP_NOT_AVAILABLE_NO_RETRY, CCI_RC_ALLOC_FAILED, CCI_RC_ALLOC_FAILED,                    \
    "The partner cannot start the TP; retrying will not help.")                                \
  X(CM_TP_NOT_AVAILABLE_RETRY, CCI_RC_ALLOC_RETRY, CCI_RC_ALLOC_RETRY,                         \
    "The partner cannot start the TP now; a later try may work.")                              \
  X(CM_DEALLOCATED_ABEND, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                              \
    "The partner ended the conversation abnormally.")                                          \
  X(CM_DEALLOCATED_NORMAL, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                             \
    "The partner ended the conversation normally.")                                            \
  X(CM_PARAMETER_ERROR, CCI_RC_PARAMETER_ERROR, CCI_RC_PARAMETER_ERROR,                        \
    "A parameter names something the local LU does not know, such as a symbolic destination.") \
  X(CM_PRODUCT_SPECIFIC_ERROR, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                         \
    "The SNA stack failed in its own way; errno holds its error number.")                      \
  X(CM_PROGRAM_ERROR_NO_TRUNC, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED,                      \
    "The partner reported a program error; no data was truncated.")                            \
  X(CM_PROGRAM_ERROR_PURGING, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED,                       \
    "The partner reported a program error and purged data.")                                   \
  X(CM_PROGRAM_ERROR_TRUNC, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED,                         \
    "The partner reported a program error and truncated a record.")                            \
  X(CM_PROGRAM_PARAMETER_CHECK, CCI_RC_PARAMETER_ERROR, CCI_RC_PARAMETER_ERROR,                \
    "The call was given a parameter that is not valid.")                                       \
  X(CM_PROGRAM_STATE_CHECK, CCI_RC_SEND_FAILED, CCI_RC_RECEIVE_FAILED,                         \
    "The call is not allowed in the conversation's current state.")                            \
  X(CM_RESOURCE_FAILURE_NO_RETRY, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                      \
    "The session failed; retrying will not help.")                                             \
  X(CM_RESOURCE_FAILURE_RETRY, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                         \
    "The session failed; a later try may work.")                                               \
  X(CM_OPERATION_INCOMPLETE, CCI_RC_COMMS_ERROR, CCI_RC_COMMS_ERROR,                           \
    "The call goes on in the background; cmwait completes it.")

/* ------------------------------------------------------------------------------------------ */
/* Lookups                                                                                     */
/* ------------------------------------------------------------------------------------------ */

#if defined(__cplusplus)
#define CCI_NAMES_FN static inline
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#define CCI_NAMES_FN static inline
#elif defined(__GNUC__)
#define CCI_NAMES_FN static __inline__
#else
#define CCI_NAMES_FN static
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cciReasonInfo {
  uint32_t Code;
  const char* Name; /* "CCI_RC_ALLOC_RETRY" */
  const char* Meaning;
  const char* Action; /* what an operator does about it */
} cciReasonInfo;

typedef struct cciCpicRcInfo {
  int32_t Code;
  const char* Name;        /* "CM_ALLOCATE_FAILURE_RETRY" */
  uint32_t SendingClass;   /* the class the module gives the code after cmallc, cmsend, cmflus */
  uint32_t ReceivingClass; /* ... and after cmrcv */
  const char* Meaning;
} cciCpicRcInfo;

typedef struct cciFunctionInfo {
  uint16_t FunctionId;
  const char* Name; /* "cciLu62Send" or "cmsend" */
  int IsVerb;       /* 1: a bracketed CPI-C call; 0: an entry point */
  int ExitValue;    /* what its exit record carries: CCI_EXIT_REASON ... CCI_EXIT_NONE */
} cciFunctionInfo;

/* A decoded record of ThreadDiagArea.FuncHistory (or FuncStack). */
typedef struct cciHistoryRecordInfo {
  uint32_t Record;
  int IsEntry;                     /* 1: an entry record (CCI_ENTRY_MARK | FunctionId) */
  uint16_t FunctionId;             /* the low 16 bits */
  uint16_t ExitValue;              /* exit records: the upper 16 bits, the low half of the value */
  const cciFunctionInfo* Function; /* null: not a FunctionId of this module */
  /* Exit records whose value is nonzero and names something, by the function's exit value:
   * the reason code (Function->ExitValue == CCI_EXIT_REASON) or the CPI-C return code. */
  const cciReasonInfo* Reason;
  const cciCpicRcInfo* CpicRc;
} cciHistoryRecordInfo;

/* Every reason code, in ascending order; *count receives the number of rows. */
CCI_NAMES_FN const cciReasonInfo* cciReasonTable(size_t* count) {
  static const cciReasonInfo kTable[] = {
#define CCI_NAMES_ROW(name, meaning, action) {name, #name, meaning, action},
      ZEP_REASON_CODES(CCI_NAMES_ROW)
#undef CCI_NAMES_ROW
  };
  if (count != NULL) *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

/* Every named CPI-C return code, in ascending order. */
CCI_NAMES_FN const cciCpicRcInfo* cciCpicRcTable(size_t* count) {
  static const cciCpicRcInfo kTable[] = {
#define CCI_NAMES_ROW(name, sending, receiving, meaning) {name, #name, sending, receiving, meaning},
      ZEP_CPIC_RETURN_CODES(CCI_NAMES_ROW)
#undef CCI_NAMES_ROW
  };
  if (count != NULL) *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

/* Every function of the module: the framed entry points, then the provider's calls in binding
 * order. The first verb row is WinCPICStartup, which has no bracket: FunctionId 0 and
 * CCI_EXIT_NONE. */
CCI_NAMES_FN const cciFunctionInfo* cciFunctionTable(size_t* count) {
  static const cciFunctionInfo kTable[] = {
#define CCI_NAMES_ENTRY(phrase, id, exit) {id, "cciLu62" #phrase, 0, exit},
      ZEP_ENTRY_POINTS(CCI_NAMES_ENTRY)
#undef CCI_NAMES_ENTRY
#define CCI_NAMES_VERB(verb, variable, type, id, exit) {id, #verb, 1, exit},
          ZEP_VERBS(CCI_NAMES_VERB)
#undef CCI_NAMES_VERB
  };
  if (count != NULL) *count = sizeof kTable / sizeof kTable[0];
  return kTable;
}

/* The provider's calls alone, in binding order: row i is the verb the loader binds i-th, starting
 * with WinCPICStartup. */
CCI_NAMES_FN const cciFunctionInfo* cciVerbTable(size_t* count) {
/* Each row adds a term to the sum "0 +1 +1 ...", which parentheses would break. */
#define CCI_NAMES_COUNT_ENTRY(phrase, id, exit) +1 /* NOLINT(bugprone-macro-parentheses) */
#define CCI_NAMES_COUNT_VERB(verb, variable, type, id, exit) \
  +1 /* NOLINT(bugprone-macro-parentheses) */
  static const size_t kEntryPoints = 0 ZEP_ENTRY_POINTS(CCI_NAMES_COUNT_ENTRY);
  static const size_t kVerbs = 0 ZEP_VERBS(CCI_NAMES_COUNT_VERB);
#undef CCI_NAMES_COUNT_ENTRY
#undef CCI_NAMES_COUNT_VERB
  if (count != NULL) *count = kVerbs;
  return cciFunctionTable(NULL) + kEntryPoints;
}

/* The reason code named `code`, or null. */
CCI_NAMES_FN const cciReasonInfo* cciReasonLookup(uint32_t code) {
  size_t count = 0;
  size_t i;
  const cciReasonInfo* table = cciReasonTable(&count);
  for (i = 0; i < count; ++i) {
    if (table[i].Code == code) return &table[i];
  }
  return NULL;
}

/* The reason code whose low 16 bits an exit record carries, or null. The low halves of the
 * reason codes are all different, so at most one matches. */
CCI_NAMES_FN const cciReasonInfo* cciReasonFromExitValue(uint16_t value) {
  size_t count = 0;
  size_t i;
  const cciReasonInfo* table = cciReasonTable(&count);
  for (i = 0; i < count; ++i) {
    if ((table[i].Code & 0xFFFFu) == value) return &table[i];
  }
  return NULL;
}

/* The CPI-C return code named `code`, or null (codes such as 4 and 12 to 16 have no name). */
CCI_NAMES_FN const cciCpicRcInfo* cciCpicRcLookup(int32_t code) {
  size_t count = 0;
  size_t i;
  const cciCpicRcInfo* table = cciCpicRcTable(&count);
  for (i = 0; i < count; ++i) {
    if (table[i].Code == code) return &table[i];
  }
  return NULL;
}

/* The entry point or bracketed verb of a FunctionId, or null. */
CCI_NAMES_FN const cciFunctionInfo* cciFunctionLookup(uint16_t function_id) {
  size_t count = 0;
  size_t i;
  const cciFunctionInfo* table = cciFunctionTable(&count);
  for (i = 0; i < count; ++i) {
    if (table[i].ExitValue != CCI_EXIT_NONE && table[i].FunctionId == function_id) {
      return &table[i];
    }
  }
  return NULL;
}

/* Decodes one history record. An exit record whose value had CCI_ENTRY_MARK's bits in its low
 * half cannot be told from an entry record and is decoded as one. Returns 1 when the FunctionId
 * is one of this module's, else 0 (*info is filled either way). */
CCI_NAMES_FN int cciHistoryDecode(uint32_t record, cciHistoryRecordInfo* info) {
  info->Record = record;
  info->IsEntry = (record & 0xFFFF0000u) == CCI_ENTRY_MARK;
  info->FunctionId = (uint16_t)(record & 0xFFFFu);
  info->ExitValue = info->IsEntry ? 0 : (uint16_t)(record >> CCI_EXIT_VALUE_SHIFT);
  info->Function = cciFunctionLookup(info->FunctionId);
  info->Reason = NULL;
  info->CpicRc = NULL;
  if (info->Function == NULL) return 0;
  if (!info->IsEntry && info->ExitValue != 0) {
    if (info->Function->ExitValue == CCI_EXIT_REASON) {
      info->Reason = cciReasonFromExitValue(info->ExitValue);
    } else if (info->Function->ExitValue == CCI_EXIT_CPIC_RC) {
      /* The code went in as 32 bits; a negative one kept only its low half. */
      info->CpicRc = cciCpicRcLookup((int32_t)(int16_t)info->ExitValue);
    }
  }
  return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* ZEPCC62A_NAMES_H */

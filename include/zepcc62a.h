/* zepcc62a.h: the LU 6.2 (APPC) transport module of the channel layer.
 *
 * This is the one header a host includes. It declares the records that cross the module's
 * interface, the reason codes, the exported entry points in the order a channel calls them, and
 * the procedure variables that cciLu62LoadDLLs fills from the CPI-C provider.
 *
 * Every record is owned by the host; the module never allocates or frees one. All integers are
 * 32 bits wide unless the type says otherwise. */
#ifndef ZEPCC62A_H
#define ZEPCC62A_H

#include <stdint.h>

#include "zepcc62a_version.h" /* ZEPCC62A_VERSION_MAJOR, _MINOR, _PATCH and _STRING */

#if defined(_WIN32)
/* The DLL exports its names through a .def file, so the module itself needs no decoration. Data
 * must be imported explicitly by everyone else. CPI-C providers on 32-bit Windows use the Windows
 * API calling convention. */
#if defined(ZEPCC62A_BUILD)
#define CCI_DATA extern
#else
#define CCI_DATA extern __declspec(dllimport)
#endif
#define CCI_API
#define CM_ENTRY __stdcall
#else
#define CCI_DATA extern __attribute__((visibility("default")))
#define CCI_API __attribute__((visibility("default")))
#define CM_ENTRY
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Records                                                                                    */
/* ------------------------------------------------------------------------------------------ */

#define CCI_FUNC_STACK_SIZE 70
#define CCI_FUNC_HISTORY_SIZE 250
/* An entry record is CCI_ENTRY_MARK | FunctionId; an exit record is
 * (value << CCI_EXIT_VALUE_SHIFT) + FunctionId. zepcc62a_names.h decodes both. */
#define CCI_ENTRY_MARK 0xF0000000u
#define CCI_EXIT_VALUE_SHIFT 16

/* The calling thread's diagnostic area, owned by the common-services library.
 *
 * Every framed entry point and every bracketed CPI-C verb writes an entry record
 * (0xF0000000 | FunctionId) to FuncHistory and FuncStack, and an exit record
 * ((value << 16) + FunctionId) to FuncHistory.
 *
 * Bounds: FuncHistory is a ring. A record is written at HistoryIndex, after which HistoryIndex
 * advances by one and wraps from 249 to 0; a HistoryIndex outside 0..249 found on entry is taken
 * as 0. StackDepth counts every open frame, however deep: a frame opened at a depth of 70 or more
 * (or below 0) writes no FuncStack entry, but still raises StackDepth on entry and lowers it on
 * exit, so that entry and exit stay balanced. No frame step writes outside either array. */
typedef struct ThreadDiagArea {
  uint32_t FuncStack[CCI_FUNC_STACK_SIZE];
  uint32_t FuncHistory[CCI_FUNC_HISTORY_SIZE];
  uint32_t TraceActive;    /* nonzero: xtr_FNC_entry / xtr_FNC_retcode are called */
  int32_t HistoryIndex;    /* next FuncHistory entry to write */
  int32_t StackDepth;      /* FuncStack entries in use */
  uint16_t TraceComponent; /* labels of the next parameter trace record */
  uint16_t TraceFunction;
  uint32_t TracePoint;
  uint32_t HostReserved[8]; /* the host's own; the module does not touch it */
} ThreadDiagArea;

/* The TraceOptions bits that open the parameter trace while tracing is on. */
#define CCI_TRACE_OPTIONS_PARAMETERS 0xC0000u

/* The common-services library's process-wide record (exported as xihProcess). */
typedef struct xihProcessRecord {
  uint32_t TraceOptions; /* bits 0xC0000 open the parameter trace while tracing is on */
  uint32_t TraceForced;  /* nonzero opens the parameter trace on its own */
  uint32_t HostReserved[6];
} xihProcessRecord;

#define CCI_ENV_LU62_CALLED 0x8000u

/* The caller's environment, the first argument of every conversation entry point. A host may keep
 * one per thread; zeroed, it is ready to use. */
typedef struct cciCallEnv {
  /* The host's flags. The module only ever adds CCI_ENV_LU62_CALLED (allocation, acceptance,
   * send and receive), so that the host can tell the LU 6.2 module was called. */
  uint32_t Flags;
  /* The calling thread's diagnostic area from the common-services library, or null: then the
   * module writes no frame records and no entry/exit traces. */
  ThreadDiagArea* ThreadArea;
  uint32_t HostReserved[4];
} cciCallEnv;

#define CCI_INSERT_TEXT_SIZE 257 /* up to 256 characters and a NUL */

/* Where cciReportError leaves the inserts of the last reported error. */
typedef struct cciErrorInserts {
  int32_t Number1;
  int32_t Number2;
  char Text1[CCI_INSERT_TEXT_SIZE];
  char Text2[CCI_INSERT_TEXT_SIZE];
  char Text3[CCI_INSERT_TEXT_SIZE];
  uint32_t Reason; /* the host's own: the reason of the last report */
} cciErrorInserts;

/* Opaque to the module: its address is handed to xtr_comm. */
typedef struct cciCommsTraceArea {
  uint32_t HostReserved[8];
} cciCommsTraceArea;

struct cciConvBlock;

/* Installed by the host; called as FailureNotify(callEnv, convBlock, &scratch, 6) when allocation
 * or acceptance fails in a way the host must hear about. The result is ignored. */
typedef int32_t (*cciFailureNotifyFn)(cciCallEnv* callEnv, struct cciConvBlock* convBlock,
                                      int32_t* scratch, int32_t code);

/* What allocation and acceptance leave in MaxReceiveLength: the largest segment received. */
#define CCI_MAX_RECEIVE_LENGTH 32762u

#define CCI_PARTNER_NAME_LENGTH 264
#define CCI_TP_NAME_LENGTH 64
#define CCI_CONVERSATION_ID_LENGTH 8

/* One conversation. The host allocates it, keeps it for the life of the conversation and never
 * passes it to two calls at once. Zero it, then fill ErrorInserts and, as wanted, CommsTraceOn,
 * CommsTraceArea and FailureNotify; the module keeps the rest. */
typedef struct cciConvBlock {
  char StateMark; /* set to '?' by a failure that calls FailureNotify */
  /* Host fills: where the error reports of this conversation leave their inserts. The host's
   * communications-services library writes it; the module reads it back after a report. */
  cciErrorInserts* ErrorInserts;
  /* The receive buffer size, set to 32762 by allocation and acceptance. A host that adopts a
   * conversation (GivenConversationId) gets it set too; a receive with less than 8 fails. */
  uint32_t MaxReceiveLength;
  char PartnerLuName[CCI_PARTNER_NAME_LENGTH + 1]; /* blank padded, NUL at index 264 */
  uint32_t PartnerDeallocated; /* set by receive on CM_DEALLOCATED_NORMAL, cleared by release */
  /* Host fills: nonzero calls cciCommsTrace with the data after each data trace. */
  uint32_t CommsTraceOn;
  /* Host fills as its common-services library needs; the module hands its address to xtr_comm. */
  cciCommsTraceArea CommsTraceArea;
  /* Host fills, or leaves null: called when allocation or acceptance fails in a way that leaves
   * the conversation unusable. */
  cciFailureNotifyFn FailureNotify;
  char LocalTpName[CCI_TP_NAME_LENGTH + 1]; /* NUL-terminated copy of the TP name (acceptance) */
  unsigned char ConversationId[CCI_CONVERSATION_ID_LENGTH]; /* the provider's identifier */
  /* 1: this side holds the right to send. Allocation sets 1, acceptance 0, a receive 1 when the
   * send right came with the segment and 0 otherwise; a send takes the turn first while it is 0.
   * After adopting a conversation the host sets it as that conversation's state is. */
  uint32_t InSendState;
  /* Host sets nonzero to flush after the next send (the module clears it when it flushes). */
  uint32_t FlushPending;
  uint32_t HostReserved[8];
} cciConvBlock;

#define CCI_PROVIDER_LIBRARY_SLOTS 2
#define CCI_PROVIDER_LIBRARY_LENGTH 16
#define CCI_PROVIDER_SLOT_UNSET 0xFF /* first byte of a slot that names no library */

/* The channel definition, filled by the host: fixed-width character fields, blank padded unless
 * said otherwise. A length handed to CPI-C counts the characters before the first blank. */
typedef struct cciChannelDef {
  /* Allocation: the partner LU name (cmspln). With TpName empty (first character blank or NUL)
   * it is a symbolic destination instead, its first 8 characters given to cminit, and the stack's
   * side information supplies partner, mode and TP name. */
  char ConnectionName[CCI_PARTNER_NAME_LENGTH];
  /* cciLu62LoadDLLs: CPI-C library file names (at most 15 characters and a NUL, no path). The
   * second supplies only the calls the first lacks; 0xFF as the first byte marks an unused slot. */
  char ProviderLibrary[CCI_PROVIDER_LIBRARY_SLOTS][CCI_PROVIDER_LIBRARY_LENGTH];
  char ModeName[8]; /* allocation without side information: the mode (cmsmn), e.g. #INTER */
  /* Allocation: the partner's TP name (cmstpn), blank padded; empty selects side information.
   * Acceptance: the TP name to accept conversations for, read up to its NUL (all 64 characters
   * when there is none). */
  char TpName[CCI_TP_NAME_LENGTH];
  /* Acceptance: a conversation the host has already accepted, to adopt instead of accepting a
   * new one. A host that wants a new conversation sets all 8 bytes to 0xFF; anything else (blanks
   * included) is taken as an identifier. */
  unsigned char GivenConversationId[CCI_CONVERSATION_ID_LENGTH];
  /* Allocation: conversation security. A user id (first character not blank or NUL) asks for
   * program security with it and, unless it is empty, the password; without one the explicit path
   * asks for none. Each ends at its first blank. The password is never traced. */
  char UserId[12];
  char Password[12];
} cciChannelDef;

/* ------------------------------------------------------------------------------------------ */
/* Constants and reason codes                                                                  */
/* ------------------------------------------------------------------------------------------ */

#define CCI_COMPONENT_COMMS 8
#define CCI_FREE_ABEND 0x1u /* cciLu62FreeConv: end abnormally */

/* Reason codes. Every failure returns one of these and comes with one error report whose inserts
 * (cciErrorInserts) name the CPI-C call, its return code and the partner. What each code means
 * and what an operator does about it is written once, in zepcc62a_names.h (ZEP_REASON_CODES; at
 * run time cciReasonLookup). */
#define CCI_RC_OK 0x00000000u
#define CCI_RC_ALLOC_FAILED 0x20009201u
#define CCI_RC_ALLOC_RETRY 0x20009202u
#define CCI_RC_ALLOC_BAD_PARAMETER 0x20009203u
#define CCI_RC_CONN_REJECTED 0x20009204u
#define CCI_RC_SEND_FAILED 0x20009206u
#define CCI_RC_BAD_SEGMENT 0x20009207u
#define CCI_RC_RECEIVE_FAILED 0x20009208u
#define CCI_RC_COMMS_ERROR 0x20009213u
#define CCI_RC_LOAD_FAILED 0x20009220u
#define CCI_RC_NO_TP_NAME 0x20009232u
#define CCI_RC_INIT_SYSTEM_ERROR 0x20009237u
#define CCI_RC_SYSTEM_ERROR 0x20009238u
/* Never returned: the class that every caller of the classification turns into its own code. */
#define CCI_RC_PARAMETER_ERROR 0x20809700u

/* ------------------------------------------------------------------------------------------ */
/* CPI-C calls as the module makes them                                                        */
/* ------------------------------------------------------------------------------------------ */

typedef int32_t CM_INT32;

/* Start-up data block of the Windows CPI-C extension. */
typedef struct WCPICDATA {
  uint16_t wVersion;
  char szDescription[128];
} WCPICDATA;

typedef int(CM_ENTRY* cciStartUpProcType)(uint16_t versionRequested, WCPICDATA* data);
typedef void(CM_ENTRY* cciCmInitProcType)(unsigned char* conversationId, unsigned char* symDestName,
                                          CM_INT32* rc);
typedef void(CM_ENTRY* cciCmAllcProcType)(unsigned char* conversationId, CM_INT32* rc);
typedef void(CM_ENTRY* cciCmEplnProcType)(unsigned char* conversationId, unsigned char* partnerName,
                                          CM_INT32* partnerNameLength, CM_INT32* rc);
typedef void(CM_ENTRY* cciCmSltpProcType)(unsigned char* tpName, CM_INT32* tpNameLength,
                                          CM_INT32* rc);
typedef void(CM_ENTRY* cciCmAccpProcType)(unsigned char* conversationId, CM_INT32* rc);
typedef void(CM_ENTRY* cciCmWaitProcType)(unsigned char* conversationId, CM_INT32* conversationRc,
                                          CM_INT32* rc);
typedef void(CM_ENTRY* cciCmSdtProcType)(unsigned char* conversationId, CM_INT32* deallocateType,
                                         CM_INT32* rc);
typedef void(CM_ENTRY* cciCmDealProcType)(unsigned char* conversationId, CM_INT32* rc);
typedef void(CM_ENTRY* cciCmRcvProcType)(unsigned char* conversationId, unsigned char* buffer,
                                         CM_INT32* requestedLength, CM_INT32* dataReceived,
                                         CM_INT32* receivedLength, CM_INT32* statusReceived,
                                         CM_INT32* requestToSendReceived, CM_INT32* rc);
typedef void(CM_ENTRY* cciCmSendProcType)(unsigned char* conversationId, unsigned char* data,
                                          CM_INT32* sendLength, CM_INT32* requestToSendReceived,
                                          CM_INT32* rc);
typedef void(CM_ENTRY* cciCmFlusProcType)(unsigned char* conversationId, CM_INT32* rc);
/* cmstpn, cmspln, cmsmn, xcscsu and xcscsp: a text and its length. */
typedef void(CM_ENTRY* cciCmSetTextProcType)(unsigned char* conversationId, unsigned char* text,
                                             CM_INT32* textLength, CM_INT32* rc);
typedef void(CM_ENTRY* cciCmScstProcType)(unsigned char* conversationId, CM_INT32* securityType,
                                          CM_INT32* rc);

/* CPI-C values the module uses. */
#define CM_OK 0
#define CM_ALLOCATE_FAILURE_NO_RETRY 1
#define CM_ALLOCATE_FAILURE_RETRY 2
#define CM_CONVERSATION_TYPE_MISMATCH 3
#define CM_PIP_NOT_SPECIFIED_CORRECTLY 5
#define CM_SECURITY_NOT_VALID 6
#define CM_SYNC_LVL_NOT_SUPPORTED_LU 7
#define CM_SYNC_LVL_NOT_SUPPORTED_PGM 8
#define CM_TPN_NOT_RECOGNIZED 9
#define CM_TP_NOT_AVAILABLE_NO_RETRY 10
#define CM_TP_NOT_AVAILABLE_RETRY 11
#define CM_DEALLOCATED_ABEND 17
#define CM_DEALLOCATED_NORMAL 18
#define CM_PARAMETER_ERROR 19
#define CM_PRODUCT_SPECIFIC_ERROR 20
#define CM_PROGRAM_ERROR_NO_TRUNC 21
#define CM_PROGRAM_ERROR_PURGING 22
#define CM_PROGRAM_ERROR_TRUNC 23
#define CM_PROGRAM_PARAMETER_CHECK 24
#define CM_PROGRAM_STATE_CHECK 25
#define CM_RESOURCE_FAILURE_NO_RETRY 26
#define CM_RESOURCE_FAILURE_RETRY 27
#define CM_OPERATION_INCOMPLETE 35

#define CM_NO_DATA_RECEIVED 0
#define CM_DATA_RECEIVED 1
#define CM_COMPLETE_DATA_RECEIVED 2
#define CM_INCOMPLETE_DATA_RECEIVED 3

#define CM_NO_STATUS_RECEIVED 0
#define CM_SEND_RECEIVED 1

#define CM_DEALLOCATE_FLUSH 1
#define CM_DEALLOCATE_ABEND 3

#define XC_SECURITY_NONE 0
#define XC_SECURITY_PROGRAM 2

/* ------------------------------------------------------------------------------------------ */
/* Entry points, in the order a channel calls them                                            */
/* ------------------------------------------------------------------------------------------ */

/* Binds the CPI-C provider named by chanDef->ProviderLibrary into the procedure variables below.
 * Returns 0, at once when all are already bound, or CCI_RC_LOAD_FAILED with one error report
 * against convBlock. Call it before any conversation entry point and never concurrently with one.
 * A failed load or lookup is reported with the system's error code (POSIX builds: 126 for a
 * library that cannot be loaded, 127 for a missing entry point). */
CCI_API uint32_t cciLu62LoadDLLs(cciCallEnv* callEnv, const cciChannelDef* chanDef,
                                 cciConvBlock* convBlock);

/* Opens an outbound conversation. On failure *failFlag is set to 1 and a reason returned; on
 * success *failFlag is not written. */
CCI_API uint32_t cciLu62AllocConv(cciCallEnv* callEnv, const cciChannelDef* chanDef,
                                  cciConvBlock* convBlock, uint32_t* failFlag);

/* Accepts the next incoming conversation for chanDef->TpName, or adopts
 * chanDef->GivenConversationId when it is not all 0xFF. */
CCI_API uint32_t cciLu62AcceptConv(cciCallEnv* callEnv, const cciChannelDef* chanDef,
                                   cciConvBlock* convBlock);

/* Sends dataLength bytes of data unchanged, taking the send right first when this side lacks it
 * and flushing afterwards when FlushPending is set. */
CCI_API uint32_t cciLu62Send(cciCallEnv* callEnv, cciConvBlock* convBlock, int32_t dataLength,
                             const void* data, uint32_t* failFlag);

/* Receives one transmission segment into a buffer of MaxReceiveLength bytes obtained with
 * ccxAllocMem. On success *receivedData owns the buffer (the caller returns it with ccxFreeMem)
 * and *receivedLength holds the bytes received. After a failure that had obtained the buffer,
 * the buffer is released and *receivedData is null; when no buffer was obtained *receivedData is
 * not written. *receivedLength is never written on failure. */
CCI_API uint32_t cciLu62Receive(cciCallEnv* callEnv, cciConvBlock* convBlock,
                                uint32_t* receivedLength, void** receivedData, uint32_t* failFlag);

/* Ends the conversation, flushing when this side holds the send right and CCI_FREE_ABEND is not
 * given; does nothing when the partner already deallocated. Returns cmdeal's raw return code. */
CCI_API uint32_t cciLu62FreeConv(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t ignoredArg,
                                 uint32_t freeOptions);

/* Auxiliary entry points. */
CCI_API uint32_t cciLu62AllocMem(cciCallEnv* callEnv, cciConvBlock* convBlock, uint32_t ignoredArg,
                                 uint32_t blockSize, void** blockOut);
CCI_API uint32_t cciLu62FreeMem(cciCallEnv* callEnv, cciConvBlock* convBlock, void* block);
CCI_API uint32_t cciLu62GetUniversalAddress(cciCallEnv* callEnv, void* ignored1, void* ignored2);
CCI_API uint32_t cciLu62SetBuffers(cciCallEnv* callEnv, void* ignored1, void* ignored2);
CCI_API uint32_t cciLu62GetNameandAddress(void* ignored1, void* ignored2, void* ignored3);
CCI_API uint32_t cciLu62CheckComms(void);
CCI_API uint32_t cciLu62CheckConfig(void* ignored);

/* ------------------------------------------------------------------------------------------ */
/* Procedure variables, filled by cciLu62LoadDLLs                                              */
/* ------------------------------------------------------------------------------------------ */

CCI_DATA cciStartUpProcType StartUpProc;
CCI_DATA cciCmInitProcType CmInitProc;
CCI_DATA cciCmAllcProcType CmAllcProc;
CCI_DATA cciCmEplnProcType CmEplnProc;
CCI_DATA cciCmSltpProcType CmSltpProc;
CCI_DATA cciCmAccpProcType CmAccpProc;
CCI_DATA cciCmWaitProcType CmWaitProc;
CCI_DATA cciCmSdtProcType CmSdtProc;
CCI_DATA cciCmDealProcType CmDealProc;
CCI_DATA cciCmRcvProcType CmRcvProc;
CCI_DATA cciCmSendProcType CmSendProc;
CCI_DATA cciCmFlusProcType CmFlusProc;
CCI_DATA cciCmSetTextProcType CmStpnProc;
CCI_DATA cciCmSetTextProcType CmSplnProc;
CCI_DATA cciCmSetTextProcType CmSmnProc;
CCI_DATA cciCmSetTextProcType CmScspProc;
CCI_DATA cciCmScstProcType CmScstProc;
CCI_DATA cciCmSetTextProcType CmScsuProc;

#ifdef __cplusplus
}
#endif

#endif /* ZEPCC62A_H */

/* cpictcp.h: the CPI-C calls of the TCP/IP provider, a CPI-C stack that carries mapped
 * conversations at sync levels none and confirm between processes over TCP.
 *
 * A CPI-C program includes this header and links libcpictcp.so (CPICTCP.dll on Windows); the
 * names, argument orders and values below are the common ones of CPI-C, so a program written
 * for another stack needs at most its include line changed. Every argument is passed by address
 * and the last one is the call's return code. Addresses, partner LUs, side information, users
 * and transaction programs come from the file that the CPICTCP_CONFIG environment variable
 * names (tcp_config.h describes it); CPICTCP_LOCAL_LU picks this process's LU and CPICTCP_TRACE
 * turns a trace on.
 *
 * A file that needs both this header and the module's zepcc62a.h includes zepcc62a.h first:
 * the few names they share are then taken from it.
 *
 * Conversations, as CPI-C has them:
 *  - cminit: Initialize state. Eight blanks as symbolic destination: the partner is set with
 *    cmspln, cmsmn and cmstpn; a name not in the file: CM_PROGRAM_PARAMETER_CHECK.
 *  - cmallc: Send state, or CM_PARAMETER_ERROR (partner LU not configured, no TP name),
 *    CM_ALLOCATE_FAILURE_RETRY (partner not reachable), CM_TPN_NOT_RECOGNIZED (no program there
 *    has named the TP with cmsltp and none is defined), CM_TP_NOT_AVAILABLE_RETRY (a limit of
 *    the partner's), CM_TP_NOT_AVAILABLE_NO_RETRY (the TP's program cannot start there),
 *    CM_SECURITY_NOT_VALID (user id or password refused). A failed allocation ends the
 *    conversation.
 *  - cmsltp names a TP of this process and starts listening on the local LU's address; cmaccp
 *    then blocks until a conversation for one of the named TPs arrives and returns CM_OK in
 *    Receive state. A TP that a tp line of the file defines is started for its attach by the
 *    process listening for the LU (the attach manager zepattach, or any program that called
 *    cmsltp) when no program of that process has named it; the started program takes its
 *    conversation with its first cmaccp, with or without a cmsltp, and a later cmaccp gets
 *    CM_PROGRAM_STATE_CHECK. A program that cannot start is refused with
 *    CM_TP_NOT_AVAILABLE_NO_RETRY (missing, not runnable) or CM_TP_NOT_AVAILABLE_RETRY.
 *  - Send state: cmsend buffers one record (0 to 32767 bytes), then does what the send type
 *    adds (flush, confirm, prepare to receive, deallocate); cmflus writes what is buffered;
 *    cmrcv (receive and wait) first flushes and hands the send right to the partner.
 *  - cmrcv gives up to the requested length of the next record; the rest stays for the next
 *    call (CM_INCOMPLETE_DATA_RECEIVED, then CM_COMPLETE_DATA_RECEIVED). status_received tells
 *    what the partner did after that record: CM_SEND_RECEIVED (Send-Pending state with data,
 *    Send state without), CM_CONFIRM_RECEIVED, CM_CONFIRM_SEND_RECEIVED or
 *    CM_CONFIRM_DEALLOC_RECEIVED (the matching Confirm states, answered with cmcfmd or cmserr).
 *    The partner's normal deallocation is the receive after its last record:
 *    CM_DEALLOCATED_NORMAL; an abnormal one CM_DEALLOCATED_ABEND. Either ends the conversation.
 *  - Basic conversations (cmsct CM_BASIC_CONVERSATION before cmallc; cmect gives the type on
 *    both sides): the data are logical records, each led by its 2-byte big-endian length LL,
 *    which counts itself (its high bit is no part of the length). A cmsend buffer may hold
 *    several records and end inside one, which the next cmsend continues; a buffer with an LL
 *    of 0x0000, 0x0001, 0x8000 or 0x8001 is refused whole (CM_PROGRAM_PARAMETER_CHECK). While
 *    a record is incomplete, cmcfm, cmptr, cmrcv in Send state, cmdeal other than abend, and a
 *    cmsend whose send type confirms, prepares to receive or deallocates get
 *    CM_PROGRAM_STATE_CHECK; cmflus, buffered sends and cmserr (the partner then gets
 *    CM_PROGRAM_ERROR_TRUNC) may cut one. cmrcv with fill CM_FILL_LL (the default) gives one
 *    record, LL included, per call (CM_COMPLETE_DATA_RECEIVED; CM_INCOMPLETE_DATA_RECEIVED when
 *    it is longer than the buffer, its rest on the next calls); with CM_FILL_BUFFER it fills the
 *    buffer across records until it is full or the partner's turn, confirmation request or
 *    deallocation comes (CM_DATA_RECEIVED). On a mapped conversation fill changes nothing.
 *  - Sync level confirm: cmcfm, the send types and deallocate types with confirm wait for the
 *    partner's cmcfmd (CM_OK) or its cmserr (CM_PROGRAM_ERROR_PURGING, Receive state).
 *  - cmserr: in Send state the partner's receive gets CM_PROGRAM_ERROR_NO_TRUNC; in Receive
 *    state what is still coming is purged and the partner's next call gets
 *    CM_PROGRAM_ERROR_PURGING; as the answer to a confirmation request it refuses it. The caller
 *    is in Send state afterwards.
 *  - cmrts reaches the partner at once; its next call that has the indicator reports
 *    CM_REQ_TO_SEND_RECEIVED (once), as does cmtrts.
 *  - Every call is checked against the conversation state table: a call the state does not
 *    allow gets CM_PROGRAM_STATE_CHECK, an identifier never issued or already ended
 *    CM_PROGRAM_PARAMETER_CHECK. cmdeal on a conversation never allocated just ends it.
 *  - A broken connection: CM_RESOURCE_FAILURE_NO_RETRY. A program that ends without
 *    deallocating its conversations ends them abnormally (the partner sees
 *    CM_DEALLOCATED_ABEND). Local failures (configuration, sockets):
 *    CM_PRODUCT_SPECIFIC_ERROR with the detail in errno.
 * Several conversations may run at once on several threads; each is used by one thread at a
 * time. Every call completes before it returns (blocking processing only).
 *
 * Connections: TLS 1.3 (OpenSSL) unless the file says `tls off`, which it accepts only when
 * every LU is on a loopback address. Both sides present their LU's certificate, and each
 * checks the other's against the pin (or CA file) the configuration gives for that LU: the
 * allocating side before anything of the conversation, its user id and password above all,
 * goes out; the accepting side before it takes the attach, whose claimed source LU must be the
 * certificate's. Without TLS no password is sent and a secure TP takes no conversation. A
 * partner that presents another certificate: CM_SECURITY_NOT_VALID. Limits on connections,
 * conversations and password checks refuse with CM_ALLOCATE_FAILURE_RETRY or
 * CM_TP_NOT_AVAILABLE_RETRY; TCP keep-alive and an optional idle limit end a conversation with
 * a dead or silent partner (CM_RESOURCE_FAILURE_NO_RETRY). Refusals go to the provider's log.
 *
 * What it does not offer: sync level sync point,
 * receive-immediate and non-blocking processing, sessions, session limits, contention and
 * modes (a mode name travels with the allocation and is checked against nothing), and TLS in
 * the Windows build, whose provider therefore runs only with `tls off`, on loopback. */
#ifndef CPICTCP_H
#define CPICTCP_H

#include <stdint.h>

#if defined(CPICTCP_BUILD) && defined(_WIN32)
#define CPICTCP_API __declspec(dllexport)
#elif defined(CPICTCP_BUILD)
#define CPICTCP_API __attribute__((visibility("default")))
#else
#define CPICTCP_API
#endif

/* What the module's header declares as well, with the same meaning. */
#ifndef ZEPCC62A_H
#if defined(_WIN32)
#define CM_ENTRY __stdcall
#else
#define CM_ENTRY
#endif

typedef int32_t CM_INT32;

/* Start-up data block of the Windows CPI-C extension. */
typedef struct WCPICDATA {
  uint16_t wVersion;
  char szDescription[128];
} WCPICDATA;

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
#endif /* ZEPCC62A_H */

/* The types of the characteristics and variables. Each is a 32-bit integer. */
typedef CM_INT32 CM_RETURN_CODE;
typedef CM_INT32 CM_CONVERSATION_STATE;
typedef CM_INT32 CM_CONVERSATION_TYPE;
typedef CM_INT32 CM_CONVERSATION_SECURITY_TYPE;
typedef CM_INT32 CM_DATA_RECEIVED_TYPE;
typedef CM_INT32 CM_DEALLOCATE_TYPE;
typedef CM_INT32 CM_ERROR_DIRECTION;
typedef CM_INT32 CM_FILL;
typedef CM_INT32 CM_PREPARE_TO_RECEIVE_TYPE;
typedef CM_INT32 CM_RECEIVE_TYPE;
typedef CM_INT32 CM_REQUEST_TO_SEND_RECEIVED;
typedef CM_INT32 CM_RETURN_CONTROL;
typedef CM_INT32 CM_SEND_TYPE;
typedef CM_INT32 CM_STATUS_RECEIVED;
typedef CM_INT32 CM_SYNC_LEVEL;

/* return_code, beyond those above. */
#define CM_UNSUCCESSFUL 28
#define CM_DEALLOCATED_ABEND_SVC 30
#define CM_DEALLOCATED_ABEND_TIMER 31
#define CM_SVC_ERROR_NO_TRUNC 32
#define CM_SVC_ERROR_PURGING 33
#define CM_SVC_ERROR_TRUNC 34
#define CM_OPERATION_NOT_ACCEPTED 36

/* conversation_state */
#define CM_INITIALIZE_STATE 2
#define CM_SEND_STATE 3
#define CM_RECEIVE_STATE 4
#define CM_SEND_PENDING_STATE 5
#define CM_CONFIRM_STATE 6
#define CM_CONFIRM_SEND_STATE 7
#define CM_CONFIRM_DEALLOCATE_STATE 8
#define CM_DEFER_RECEIVE_STATE 9
#define CM_DEFER_DEALLOCATE_STATE 10

/* conversation_type */
#define CM_BASIC_CONVERSATION 0
#define CM_MAPPED_CONVERSATION 1

/* sync_level */
#define CM_NONE 0
#define CM_CONFIRM 1
#define CM_SYNC_POINT 2

/* send_type */
#define CM_BUFFER_DATA 0
#define CM_SEND_AND_FLUSH 1
#define CM_SEND_AND_CONFIRM 2
#define CM_SEND_AND_PREP_TO_RECEIVE 3
#define CM_SEND_AND_DEALLOCATE 4

/* prepare_to_receive_type */
#define CM_PREP_TO_RECEIVE_SYNC_LEVEL 0
#define CM_PREP_TO_RECEIVE_FLUSH 1
#define CM_PREP_TO_RECEIVE_CONFIRM 2

/* deallocate_type (CM_DEALLOCATE_FLUSH and CM_DEALLOCATE_ABEND above) */
#define CM_DEALLOCATE_SYNC_LEVEL 0
#define CM_DEALLOCATE_CONFIRM 2

/* receive_type */
#define CM_RECEIVE_AND_WAIT 0
#define CM_RECEIVE_IMMEDIATE 1

/* return_control */
#define CM_WHEN_SESSION_ALLOCATED 0
#define CM_IMMEDIATE 1

/* error_direction */
#define CM_RECEIVE_ERROR 0
#define CM_SEND_ERROR 1

/* fill */
#define CM_FILL_LL 0
#define CM_FILL_BUFFER 1

/* status_received, beyond CM_NO_STATUS_RECEIVED and CM_SEND_RECEIVED above */
#define CM_CONFIRM_RECEIVED 2
#define CM_CONFIRM_SEND_RECEIVED 3
#define CM_CONFIRM_DEALLOC_RECEIVED 4

/* request_to_send_received */
#define CM_REQ_TO_SEND_NOT_RECEIVED 0
#define CM_REQ_TO_SEND_RECEIVED 1

/* conversation_security_type: the standard names of XC_SECURITY_NONE and _PROGRAM. */
#define CM_SECURITY_NONE 0
#define CM_SECURITY_PROGRAM 2

/* The longest texts the extract calls write (no NUL is written). */
#define CM_MAX_TP_NAME_LENGTH 64
#define CM_MAX_PARTNER_LU_NAME_LENGTH 17
#define CM_MAX_MODE_NAME_LENGTH 8
#define CM_MAX_USER_ID_LENGTH 64

#ifdef __cplusplus
extern "C" {
#endif

/* Fills data (version 1) and returns 0; the provider needs no start-up of its own. */
CPICTCP_API int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data);

/* Starting and ending a conversation. */
CPICTCP_API void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char* sym_dest_name,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmallc(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsltp(unsigned char* tp_name, CM_INT32* tp_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc);
/* Nothing is ever outstanding: CM_PROGRAM_STATE_CHECK. */
CPICTCP_API void CM_ENTRY cmwait(unsigned char* conversation_id, CM_INT32* conversation_rc,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmdeal(unsigned char* conversation_id, CM_INT32* rc);

/* Data and control. */
CPICTCP_API void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data,
                                 CM_INT32* send_length, CM_INT32* request_to_send_received,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmflus(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmrcv(unsigned char* conversation_id, unsigned char* buffer,
                                CM_INT32* requested_length, CM_INT32* data_received,
                                CM_INT32* received_length, CM_INT32* status_received,
                                CM_INT32* request_to_send_received, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmcfm(unsigned char* conversation_id, CM_INT32* request_to_send_received,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmcfmd(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmptr(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmrts(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmserr(unsigned char* conversation_id, CM_INT32* request_to_send_received,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmtrts(unsigned char* conversation_id, CM_INT32* request_to_send_received,
                                 CM_INT32* rc);

/* Set calls. Text and length: TP name (1 to 64), partner LU name (1 to 17), mode name (0 to 8),
 * user id (1 to 64) and password (0 to 255); trailing blanks do not count. The characteristics
 * of the allocation (conversation type, sync level, return control, partner, mode, TP name and
 * security) are set in Initialize state only; the others in any state but Reset. */
CPICTCP_API void CM_ENTRY cmsct(unsigned char* conversation_id, CM_INT32* conversation_type,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmssl(unsigned char* conversation_id, CM_INT32* sync_level, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsst(unsigned char* conversation_id, CM_INT32* send_type, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsptr(unsigned char* conversation_id, CM_INT32* prepare_to_receive_type,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsdt(unsigned char* conversation_id, CM_INT32* deallocate_type,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsrt(unsigned char* conversation_id, CM_INT32* receive_type,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsrc(unsigned char* conversation_id, CM_INT32* return_control,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsed(unsigned char* conversation_id, CM_INT32* error_direction,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsf(unsigned char* conversation_id, CM_INT32* fill, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmstpn(unsigned char* conversation_id, unsigned char* tp_name,
                                 CM_INT32* tp_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmspln(unsigned char* conversation_id, unsigned char* partner_lu_name,
                                 CM_INT32* partner_lu_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsmn(unsigned char* conversation_id, unsigned char* mode_name,
                                CM_INT32* mode_name_length, CM_INT32* rc);
/* CM_SECURITY_NONE or CM_SECURITY_PROGRAM; anything else: CM_PROGRAM_PARAMETER_CHECK. */
CPICTCP_API void CM_ENTRY cmscst(unsigned char* conversation_id, CM_INT32* security_type,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmscsu(unsigned char* conversation_id, unsigned char* user_id,
                                 CM_INT32* user_id_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmscsp(unsigned char* conversation_id, unsigned char* password,
                                 CM_INT32* password_length, CM_INT32* rc);
/* The same three security calls under the names the module binds. */
CPICTCP_API void CM_ENTRY xcscst(unsigned char* conversation_id, CM_INT32* security_type,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY xcscsu(unsigned char* conversation_id, unsigned char* user_id,
                                 CM_INT32* user_id_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY xcscsp(unsigned char* conversation_id, unsigned char* password,
                                 CM_INT32* password_length, CM_INT32* rc);

/* Extract calls, in any state but Reset. Texts are written without a NUL, at most the lengths
 * of CM_MAX_..._LENGTH. cmesui gives the user id of the conversation: the one set for an
 * allocation, the one the partner's attach carried for an accepted conversation (length 0
 * when none). cmembs takes no conversation: the largest record one send may carry. */
CPICTCP_API void CM_ENTRY cmecs(unsigned char* conversation_id, CM_INT32* conversation_state,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmect(unsigned char* conversation_id, CM_INT32* conversation_type,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmesl(unsigned char* conversation_id, CM_INT32* sync_level, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmemn(unsigned char* conversation_id, unsigned char* mode_name,
                                CM_INT32* mode_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmepln(unsigned char* conversation_id, unsigned char* partner_name,
                                 CM_INT32* partner_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmetpn(unsigned char* conversation_id, unsigned char* tp_name,
                                 CM_INT32* tp_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmesui(unsigned char* conversation_id, unsigned char* user_id,
                                 CM_INT32* user_id_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmembs(CM_INT32* maximum_buffer_size, CM_INT32* rc);

#ifdef __cplusplus
}
#endif

#endif /* CPICTCP_H */

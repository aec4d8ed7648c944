/* cpictcp.h: the TCP/IP provider, a stand-in for an SNA stack that carries mapped
 * conversations (sync level none) between processes over TCP.
 *
 * It exports the 18 calls below and nothing else. Every integer argument is passed by address
 * and the last argument is the call's return code. Addresses, partner LUs, side information
 * and users come from the file that the CPICTCP_CONFIG environment variable names (tcp_config.h
 * describes it); CPICTCP_LOCAL_LU picks this process's LU and CPICTCP_TRACE turns a trace on.
 *
 * Conversation rules, as CPI-C has them:
 *  - cminit: Initialize state. Eight blanks as symbolic destination: the partner is set with
 *    cmspln, cmsmn and cmstpn; a name not in the file: CM_PROGRAM_PARAMETER_CHECK.
 *  - cmallc: Send state, or CM_PARAMETER_ERROR (partner LU not configured, no TP name),
 *    CM_ALLOCATE_FAILURE_RETRY (partner not reachable), CM_TPN_NOT_RECOGNIZED (no program there
 *    has named the TP with cmsltp), CM_SECURITY_NOT_VALID (user id or password refused). A
 *    failed allocation ends the conversation.
 *  - cmsltp names a TP of this process and starts listening on the local LU's address; cmaccp
 *    then blocks until a conversation for one of the named TPs arrives and returns CM_OK in
 *    Receive state. cmwait has nothing to complete: CM_PROGRAM_STATE_CHECK.
 *  - Send state: cmsend buffers one record (0 to 32767 bytes); cmflus writes what is buffered;
 *    cmrcv first flushes and hands the send right to the partner, then receives.
 *  - cmrcv (receive and wait) gives up to the requested length of the next record; the rest
 *    stays for the next call (CM_INCOMPLETE_DATA_RECEIVED, then CM_COMPLETE_DATA_RECEIVED). A
 *    record of length 0 is data too (complete, no bytes). Status CM_SEND_RECEIVED comes with the
 *    last bytes of the record after which the partner handed over the send right, or alone (no
 *    data) when that record had been flushed before, which a status-only receive (requested
 *    length 0) picks up; the conversation is then in Send state. A normal deallocation by the
 *    partner is the receive after its last record: CM_DEALLOCATED_NORMAL, no data; an abend:
 *    CM_DEALLOCATED_ABEND. Either ends the conversation.
 *  - cmsdt: CM_DEALLOCATE_FLUSH (or CM_DEALLOCATE_SYNC_LEVEL, the same at sync level none) or
 *    CM_DEALLOCATE_ABEND. cmdeal ends the conversation: flush needs Send state and delivers what
 *    is buffered, abend works in any state and discards what is buffered; an abend after the
 *    partner's normal deallocation has arrived, not yet received, ends the conversation as that
 *    did. A conversation never allocated (Initialize state) just ends, whatever the type.
 *  - Wrong state: CM_PROGRAM_STATE_CHECK, also for any call on a conversation that has ended.
 *    An identifier this provider never issued: CM_PROGRAM_PARAMETER_CHECK.
 *  - A broken connection: CM_RESOURCE_FAILURE_NO_RETRY. Local failures (configuration, sockets):
 *    CM_PRODUCT_SPECIFIC_ERROR with the detail in errno.
 * Several conversations may run at once on several threads; each is used by one thread at a
 * time.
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
 * a dead or silent partner (CM_RESOURCE_FAILURE_NO_RETRY). An address file that cannot be read
 * or holds no address: CM_ALLOCATE_FAILURE_NO_RETRY. Refusals go to the provider's log.
 *
 * What it does not offer, being a stand-in and not an LU: any CPI-C call beyond these 18 (no
 * Confirm, Confirmed, Prepare_To_Receive, Request_To_Send, Send_Error, Test_Request_To_Send,
 * Accept_Incoming, the other Extract and Set calls); basic conversations; sync levels other than
 * none; non-blocking processing and receive-immediate (every call completes before it returns);
 * request-to-send, always reported as not received; sessions, session limits, contention and
 * modes (a mode name travels with the allocation and is checked against nothing; every
 * conversation has a connection and a TLS handshake of its own, which resumes the session of an
 * earlier conversation with the same partner when it can); starting a program for an
 * incoming conversation (the accepting program must be running and have named its TP); and TLS
 * in the Windows build, whose provider therefore runs only with `tls off`, on loopback. */
#ifndef CPICTCP_H
#define CPICTCP_H

#include "zepcc62a.h"

#if defined(CPICTCP_BUILD) && defined(_WIN32)
#define CPICTCP_API __declspec(dllexport)
#elif defined(CPICTCP_BUILD)
#define CPICTCP_API __attribute__((visibility("default")))
#else
#define CPICTCP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fills data (version 1) and returns 0; the provider needs no start-up of its own. */
CPICTCP_API int CM_ENTRY WinCPICStartup(uint16_t version_requested, WCPICDATA* data);

CPICTCP_API void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char* sym_dest_name,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmallc(unsigned char* conversation_id, CM_INT32* rc);
/* Writes at most 17 characters, no NUL. */
CPICTCP_API void CM_ENTRY cmepln(unsigned char* conversation_id, unsigned char* partner_name,
                                 CM_INT32* partner_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsltp(unsigned char* tp_name, CM_INT32* tp_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmwait(unsigned char* conversation_id, CM_INT32* conversation_rc,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsdt(unsigned char* conversation_id, CM_INT32* deallocate_type,
                                CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmdeal(unsigned char* conversation_id, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmrcv(unsigned char* conversation_id, unsigned char* buffer,
                                CM_INT32* requested_length, CM_INT32* data_received,
                                CM_INT32* received_length, CM_INT32* status_received,
                                CM_INT32* request_to_send_received, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsend(unsigned char* conversation_id, unsigned char* data,
                                 CM_INT32* send_length, CM_INT32* request_to_send_received,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmflus(unsigned char* conversation_id, CM_INT32* rc);
/* Text and length: TP name (1 to 64), partner LU name (1 to 17), mode name (0 to 8), user id
 * (1 to 64) and password (0 to 255); trailing blanks do not count. Initialize state only. */
CPICTCP_API void CM_ENTRY cmstpn(unsigned char* conversation_id, unsigned char* tp_name,
                                 CM_INT32* tp_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmspln(unsigned char* conversation_id, unsigned char* partner_lu_name,
                                 CM_INT32* partner_lu_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY cmsmn(unsigned char* conversation_id, unsigned char* mode_name,
                                CM_INT32* mode_name_length, CM_INT32* rc);
CPICTCP_API void CM_ENTRY xcscsp(unsigned char* conversation_id, unsigned char* password,
                                 CM_INT32* password_length, CM_INT32* rc);
/* XC_SECURITY_NONE or XC_SECURITY_PROGRAM; anything else: CM_PROGRAM_PARAMETER_CHECK. */
CPICTCP_API void CM_ENTRY xcscst(unsigned char* conversation_id, CM_INT32* security_type,
                                 CM_INT32* rc);
CPICTCP_API void CM_ENTRY xcscsu(unsigned char* conversation_id, unsigned char* user_id,
                                 CM_INT32* user_id_length, CM_INT32* rc);

#ifdef __cplusplus
}
#endif

#endif /* CPICTCP_H */

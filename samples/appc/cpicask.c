/* cpicask.c: a client that sends a question and prepares to receive the answer, written against
 * the CPI-C calls of cpictcp.h alone.
 *
 *   cpicask PARTNER_LU TP_NAME QUESTION
 *
 * Sends QUESTION on a mapped conversation at sync level none, then Prepare_To_Receive (type
 * flush) hands the partner the send right. The partner may answer with records, or refuse the
 * question with Send_Error first (cmrcv: CM_PROGRAM_ERROR_PURGING), then tell why. Prints what
 * came and exits 0 when the partner deallocated normally. */
#include <stdio.h>
#include <string.h>

#include "cpictcp.h"

static int Check(const char* call, CM_INT32 rc) {
  if (rc == CM_OK) return 1;
  printf("cpicask: %s failed: return code %ld\n", call, (long)rc);
  return 0;
}

int main(int argc, char** argv) {
  unsigned char conversation_id[8];
  unsigned char blank_destination[8];
  unsigned char buffer[32768];
  CM_INT32 rc = CM_OK;
  CM_INT32 length = 0;
  CM_INT32 rts = 0;
  CM_INT32 value = 0;
  CM_INT32 requested = (CM_INT32)(sizeof buffer - 1);
  CM_INT32 data_received = 0;
  CM_INT32 status = 0;

  if (argc < 4) {
    printf("usage: cpicask PARTNER_LU TP_NAME QUESTION\n");
    return 2;
  }
  memset(blank_destination, ' ', sizeof blank_destination);
  cminit(conversation_id, blank_destination, &rc);
  if (!Check("cminit", rc)) return 1;
  length = (CM_INT32)strlen(argv[1]);
  cmspln(conversation_id, (unsigned char*)argv[1], &length, &rc);
  if (!Check("cmspln", rc)) return 1;
  length = (CM_INT32)strlen(argv[2]);
  cmstpn(conversation_id, (unsigned char*)argv[2], &length, &rc);
  if (!Check("cmstpn", rc)) return 1;
  cmallc(conversation_id, &rc);
  if (!Check("cmallc", rc)) return 1;
  length = (CM_INT32)strlen(argv[3]);
  cmsend(conversation_id, (unsigned char*)argv[3], &length, &rts, &rc);
  if (!Check("cmsend", rc)) return 1;
  value = CM_PREP_TO_RECEIVE_FLUSH;
  cmsptr(conversation_id, &value, &rc);
  if (!Check("cmsptr", rc)) return 1;
  cmptr(conversation_id, &rc);
  if (!Check("cmptr", rc)) return 1;
  for (;;) {
    cmrcv(conversation_id, buffer, &requested, &data_received, &length, &status, &rts, &rc);
    if (rc == CM_PROGRAM_ERROR_PURGING || rc == CM_PROGRAM_ERROR_NO_TRUNC) {
      printf("cpicask: the partner refused the question (Send_Error, return code %ld)\n", (long)rc);
      continue;
    }
    if (rc == CM_DEALLOCATED_NORMAL) {
      printf("cpicask: the partner deallocated\n");
      return 0;
    }
    if (!Check("cmrcv", rc)) return 1;
    if (data_received != CM_NO_DATA_RECEIVED) {
      buffer[length] = '\0';
      printf("cpicask: answer: %s\n", (const char*)buffer);
    }
  }
}

/* cpicanswer.c: the partner of cpicask, written against the CPI-C calls of cpictcp.h alone.
 *
 *   cpicanswer [TP_NAME]
 *
 * Takes one conversation (the one it was started for by a tp line of the configuration, or,
 * given TP_NAME as when it is run by hand, the first for TP_NAME, named with cmsltp) and receives
 * the question until it has the send right. A question that ends with '?' is answered with a
 * record; any other is refused with Send_Error, and a record then says why. Either way the
 * conversation ends with a deallocation. Exits 0 when the conversation went as described. */
#include <stdio.h>
#include <string.h>

#include "cpictcp.h"

static int Check(const char* call, CM_INT32 rc) {
  if (rc == CM_OK) return 1;
  printf("cpicanswer: %s failed: return code %ld\n", call, (long)rc);
  return 0;
}

int main(int argc, char** argv) {
  unsigned char conversation_id[8];
  unsigned char question[32768];
  char answer[200];
  CM_INT32 rc = CM_OK;
  CM_INT32 length = 0;
  CM_INT32 requested = (CM_INT32)(sizeof question - 1);
  CM_INT32 data_received = 0;
  CM_INT32 received_length = 0;
  CM_INT32 status = 0;
  CM_INT32 rts = 0;
  CM_INT32 asked = 0;

  if (argc > 1) {
    /* Run by hand rather than started for an attach: the TP name this process serves. */
    length = (CM_INT32)strlen(argv[1]);
    cmsltp((unsigned char*)argv[1], &length, &rc);
    if (!Check("cmsltp", rc)) return 1;
    printf("cpicanswer: serving %s\n", argv[1]);
    fflush(stdout);
  }
  cmaccp(conversation_id, &rc);
  if (!Check("cmaccp", rc)) return 1;
  do {
    cmrcv(conversation_id, question, &requested, &data_received, &received_length, &status, &rts,
          &rc);
    if (!Check("cmrcv", rc)) return 1;
    if (data_received != CM_NO_DATA_RECEIVED) asked = received_length;
  } while (status != CM_SEND_RECEIVED);
  question[asked] = '\0';
  printf("cpicanswer: question: %s\n", (const char*)question);
  if (asked > 0 && question[asked - 1] == '?') {
    snprintf(answer, sizeof answer, "yes");
  } else {
    /* The error is about what was received: the partner's receive reports it as purging. */
    CM_INT32 direction = CM_RECEIVE_ERROR;
    cmsed(conversation_id, &direction, &rc);
    if (!Check("cmsed", rc)) return 1;
    cmserr(conversation_id, &rts, &rc);
    if (!Check("cmserr", rc)) return 1;
    snprintf(answer, sizeof answer, "not a question: %.100s", (const char*)question);
    printf("cpicanswer: refused with Send_Error\n");
  }
  length = (CM_INT32)strlen(answer);
  cmsend(conversation_id, (unsigned char*)answer, &length, &rts, &rc);
  if (!Check("cmsend", rc)) return 1;
  cmdeal(conversation_id, &rc);
  if (!Check("cmdeal", rc)) return 1;
  printf("cpicanswer: answered and deallocated\n");
  return 0;
}

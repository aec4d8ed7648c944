/* cpicpingd.c: the partner of cpicping, written against the CPI-C calls of cpictcp.h alone.
 *
 *   cpicpingd [TP_NAME [CONVERSATIONS]]
 *
 * Started for an attach by a tp line of the configuration, it takes the conversation it was
 * started for. Given TP_NAME, as when it is run by hand, it names TP_NAME with cmsltp and takes
 * CONVERSATIONS (1) conversations for it one after the other. In each it
 * confirms every confirmation request that arrives after a whole record, until the partner's
 * confirmed deallocation. Prints what it confirmed and exits 0 when every conversation ended
 * normally. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpictcp.h"

/* One conversation, to its end: 0 when it ended normally. */
static int Serve(long number) {
  unsigned char conversation_id[8];
  unsigned char buffer[32767];
  CM_INT32 rc = CM_OK;
  CM_INT32 requested = (CM_INT32)sizeof buffer;
  CM_INT32 data_received = 0;
  CM_INT32 received_length = 0;
  CM_INT32 status = 0;
  CM_INT32 rts = 0;
  long bytes = 0;
  long confirmations = 0;

  cmaccp(conversation_id, &rc);
  if (rc != CM_OK) {
    printf("cpicpingd: cmaccp failed: return code %ld\n", (long)rc);
    return 1;
  }
  for (;;) {
    cmrcv(conversation_id, buffer, &requested, &data_received, &received_length, &status, &rts,
          &rc);
    if (rc != CM_OK) {
      printf("cpicpingd: conversation %ld ended by the partner: return code %ld\n", number,
             (long)rc);
      return 1;
    }
    bytes += received_length;
    if (status == CM_CONFIRM_RECEIVED || status == CM_CONFIRM_DEALLOC_RECEIVED) {
      cmcfmd(conversation_id, &rc);
      if (rc != CM_OK) {
        printf("cpicpingd: cmcfmd failed: return code %ld\n", (long)rc);
        return 1;
      }
      ++confirmations;
      if (status == CM_CONFIRM_DEALLOC_RECEIVED) break;
    }
  }
  printf("cpicpingd: conversation %ld: %ld bytes, %ld confirmation(s), deallocated\n", number,
         bytes, confirmations);
  return 0;
}

int main(int argc, char** argv) {
  const char* tp_name = argc > 1 ? argv[1] : NULL;
  const long conversations = argc > 2 ? atol(argv[2]) : 1;
  CM_INT32 rc = CM_OK;
  long number;
  int failed = 0;

  if (tp_name != NULL) {
    /* Run by hand rather than started for an attach: the TP name this process serves. */
    CM_INT32 length = (CM_INT32)strlen(tp_name);
    cmsltp((unsigned char*)tp_name, &length, &rc);
    if (rc != CM_OK) {
      printf("cpicpingd: cmsltp failed: return code %ld\n", (long)rc);
      return 1;
    }
    printf("cpicpingd: serving %s\n", tp_name);
    fflush(stdout);
  }
  for (number = 1; number <= conversations; ++number) failed |= Serve(number);
  return failed;
}

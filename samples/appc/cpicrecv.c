/* cpicrecv.c: the partner of cpicsend, written against the CPI-C calls of cpictcp.h alone.
 *
 *   cpicrecv [TP_NAME]
 *
 * Takes one conversation: the one it was started for, when a tp line of the configuration has
 * the listening process start it for an attach; or, given TP_NAME (as when it is run by hand),
 * the first for TP_NAME, which it names with cmsltp. It prints every record as it arrives, confirms
 * what the partner asks it to confirm, and prints how the conversation ended: "deallocated,
 * confirmed" for cpicsend's confirmed deallocation, or the return code that ended it otherwise
 * (CM_DEALLOCATED_ABEND 17, CM_RESOURCE_FAILURE_NO_RETRY 26). */
#include <stdio.h>
#include <string.h>

#include "cpictcp.h"

int main(int argc, char** argv) {
  unsigned char conversation_id[8];
  unsigned char buffer[32768];
  CM_INT32 rc = CM_OK;
  CM_INT32 length = 0;
  CM_INT32 requested = (CM_INT32)(sizeof buffer - 1);
  CM_INT32 data_received = 0;
  CM_INT32 received_length = 0;
  CM_INT32 status = 0;
  CM_INT32 rts = 0;

  if (argc > 1) {
    /* Run by hand rather than started for an attach: the TP name this process serves. */
    length = (CM_INT32)strlen(argv[1]);
    cmsltp((unsigned char*)argv[1], &length, &rc);
    if (rc != CM_OK) {
      printf("cpicrecv: cmsltp failed: return code %ld\n", (long)rc);
      return 1;
    }
    printf("cpicrecv: serving %s\n", argv[1]);
    fflush(stdout);
  }
  cmaccp(conversation_id, &rc);
  if (rc != CM_OK) {
    printf("cpicrecv: cmaccp failed: return code %ld\n", (long)rc);
    return 1;
  }
  for (;;) {
    cmrcv(conversation_id, buffer, &requested, &data_received, &received_length, &status, &rts,
          &rc);
    if (rc != CM_OK) {
      printf("cpicrecv: ended: return code %ld\n", (long)rc);
      return rc == CM_DEALLOCATED_NORMAL ? 0 : 1;
    }
    if (data_received != CM_NO_DATA_RECEIVED) {
      buffer[received_length] = '\0';
      printf("cpicrecv: record: %s\n", (const char*)buffer);
    }
    if (status == CM_CONFIRM_RECEIVED || status == CM_CONFIRM_DEALLOC_RECEIVED) {
      cmcfmd(conversation_id, &rc);
      if (rc != CM_OK) {
        printf("cpicrecv: cmcfmd failed: return code %ld\n", (long)rc);
        return 1;
      }
      if (status == CM_CONFIRM_DEALLOC_RECEIVED) {
        printf("cpicrecv: deallocated, confirmed\n");
        return 0;
      }
    }
  }
}

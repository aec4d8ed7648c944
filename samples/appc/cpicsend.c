/* cpicsend.c: a sender whose last record goes with a confirmed deallocation, written against
 * the CPI-C calls of cpictcp.h alone.
 *
 *   cpicsend PARTNER_LU TP_NAME [ENDING] RECORD...
 *
 * Allocates a mapped conversation at sync level confirm and sends each RECORD, the last with
 * send type CM_SEND_AND_DEALLOCATE and deallocate type CM_DEALLOCATE_CONFIRM: the conversation
 * ends once the partner has confirmed that everything arrived. ENDING shows instead what the
 * partner sees of a program that ends without deallocating: "-exit" returns from main after the
 * records have gone out (the stack ends the conversation abnormally); "-wait" first waits for
 * its standard input to end, so that it can be killed meanwhile (the connection breaks). */
#include <stdio.h>
#include <string.h>

#include "cpictcp.h"

static int Check(const char* call, CM_INT32 rc) {
  if (rc == CM_OK) return 1;
  printf("cpicsend: %s failed: return code %ld\n", call, (long)rc);
  return 0;
}

int main(int argc, char** argv) {
  unsigned char conversation_id[8];
  unsigned char blank_destination[8];
  CM_INT32 rc = CM_OK;
  CM_INT32 length = 0;
  CM_INT32 rts = 0;
  CM_INT32 value = 0;
  int first = 3;
  int ending_exit = 0, ending_wait = 0;
  int i;

  if (argc > 3 && strcmp(argv[3], "-exit") == 0) ending_exit = 1;
  if (argc > 3 && strcmp(argv[3], "-wait") == 0) ending_wait = 1;
  if (ending_exit || ending_wait) first = 4;
  if (argc <= first) {
    printf("usage: cpicsend PARTNER_LU TP_NAME [-exit|-wait] RECORD...\n");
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
  value = CM_CONFIRM;
  cmssl(conversation_id, &value, &rc);
  if (!Check("cmssl", rc)) return 1;
  cmallc(conversation_id, &rc);
  if (!Check("cmallc", rc)) return 1;

  for (i = first; i < argc; ++i) {
    if (i == argc - 1 && !ending_exit && !ending_wait) {
      value = CM_SEND_AND_DEALLOCATE;
      cmsst(conversation_id, &value, &rc);
      if (!Check("cmsst", rc)) return 1;
      value = CM_DEALLOCATE_CONFIRM;
      cmsdt(conversation_id, &value, &rc);
      if (!Check("cmsdt", rc)) return 1;
    }
    length = (CM_INT32)strlen(argv[i]);
    cmsend(conversation_id, (unsigned char*)argv[i], &length, &rts, &rc);
    if (!Check("cmsend", rc)) return 1;
  }
  if (ending_exit || ending_wait) {
    cmflus(conversation_id, &rc);
    if (!Check("cmflus", rc)) return 1;
    printf("cpicsend: %d record(s) sent, ending without deallocating\n", argc - first);
    fflush(stdout);
    if (ending_wait) {
      while (getchar() != EOF) {
      }
    }
    return 0;
  }
  printf("cpicsend: %d record(s) sent and confirmed, conversation deallocated\n", argc - first);
  return 0;
}

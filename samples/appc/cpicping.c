/* cpicping.c: a ping with confirmation, written against the CPI-C calls of cpictcp.h alone.
 *
 *   cpicping PARTNER_LU [TP_NAME [COUNT [SIZE]]]
 *
 * Allocates a mapped conversation at sync level confirm to TP_NAME (CPICPINGD) on PARTNER_LU,
 * then COUNT times (3) sends SIZE bytes (100) and asks for a confirmation, which the partner's
 * cpicpingd gives once the record has arrived whole. The last record goes with a confirmed
 * deallocation. Prints one line per round trip and exits 0 when every one was confirmed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpictcp.h"

static int Check(const char* call, CM_INT32 rc) {
  if (rc == CM_OK) return 1;
  printf("cpicping: %s failed: return code %ld\n", call, (long)rc);
  return 0;
}

int main(int argc, char** argv) {
  unsigned char conversation_id[8];
  unsigned char blank_destination[8];
  unsigned char buffer[32767];
  CM_INT32 rc = CM_OK;
  CM_INT32 length = 0;
  CM_INT32 rts = CM_REQ_TO_SEND_NOT_RECEIVED;
  CM_INT32 value = 0;
  const char* partner = argc > 1 ? argv[1] : NULL;
  const char* tp_name = argc > 2 ? argv[2] : "CPICPINGD";
  const long count = argc > 3 ? atol(argv[3]) : 3;
  const long size = argc > 4 ? atol(argv[4]) : 100;
  long round;

  if (partner == NULL || count < 1 || size < 0 || size > (long)sizeof buffer) {
    printf("usage: cpicping PARTNER_LU [TP_NAME [COUNT [SIZE]]]\n");
    return 2;
  }
  memset(buffer, 'p', sizeof buffer);
  memset(blank_destination, ' ', sizeof blank_destination);
  cminit(conversation_id, blank_destination, &rc);
  if (!Check("cminit", rc)) return 1;
  length = (CM_INT32)strlen(partner);
  cmspln(conversation_id, (unsigned char*)partner, &length, &rc);
  if (!Check("cmspln", rc)) return 1;
  length = (CM_INT32)strlen(tp_name);
  cmstpn(conversation_id, (unsigned char*)tp_name, &length, &rc);
  if (!Check("cmstpn", rc)) return 1;
  value = CM_CONFIRM;
  cmssl(conversation_id, &value, &rc);
  if (!Check("cmssl", rc)) return 1;
  cmallc(conversation_id, &rc);
  if (!Check("cmallc", rc)) return 1;

  for (round = 1; round <= count; ++round) {
    length = (CM_INT32)size;
    if (round == count) {
      /* The last record ends the conversation, once the partner has confirmed it. */
      value = CM_SEND_AND_DEALLOCATE;
      cmsst(conversation_id, &value, &rc);
      if (!Check("cmsst", rc)) return 1;
      value = CM_DEALLOCATE_CONFIRM;
      cmsdt(conversation_id, &value, &rc);
      if (!Check("cmsdt", rc)) return 1;
      cmsend(conversation_id, buffer, &length, &rts, &rc);
      if (!Check("cmsend (deallocate)", rc)) return 1;
    } else {
      cmsend(conversation_id, buffer, &length, &rts, &rc);
      if (!Check("cmsend", rc)) return 1;
      cmcfm(conversation_id, &rts, &rc);
      if (!Check("cmcfm", rc)) return 1;
    }
    printf("cpicping: %ld bytes to %s confirmed (%ld of %ld)\n", size, partner, round, count);
  }
  printf("cpicping: done, %ld confirmation(s)\n", count);
  return 0;
}

/* cpictcp_header_test.c: the TCP/IP provider's header as a CPI-C program sees it, alone, built
 * once as C89 and once as C11 with every warning an error: it declares every call and value a
 * program written for another stack uses. Nothing is called; the program returns 0 when the
 * values it checks hold. */
#include <stdio.h>

#include "cpictcp.h"

typedef void (*AnyCall)(void);

int main(void) {
  /* Every call, by address: a declaration missing or of another form does not compile. */
  void(CM_ENTRY * set_value)(unsigned char*, CM_INT32*, CM_INT32*) = cmssl;
  void(CM_ENTRY * set_text)(unsigned char*, unsigned char*, CM_INT32*, CM_INT32*) = cmscsp;
  void(CM_ENTRY * with_indicator)(unsigned char*, CM_INT32*, CM_INT32*) = cmserr;
  void(CM_ENTRY * plain)(unsigned char*, CM_INT32*) = cmcfmd;
  CM_SYNC_LEVEL level = CM_CONFIRM;
  CM_SEND_TYPE send_type = CM_SEND_AND_PREP_TO_RECEIVE;
  CM_STATUS_RECEIVED status = CM_CONFIRM_DEALLOC_RECEIVED;
  CM_CONVERSATION_STATE state = CM_CONFIRM_SEND_STATE;
  CM_RETURN_CODE rc = CM_TP_NOT_AVAILABLE_NO_RETRY;
  int failures = 0;

  set_value = cmsct;
  set_value = cmsst;
  set_value = cmsptr;
  set_value = cmsdt;
  set_value = cmsrt;
  set_value = cmsrc;
  set_value = cmsed;
  set_value = cmsf;
  set_value = cmscst;
  set_value = cmecs;
  set_value = cmect;
  set_value = cmesl;
  set_text = cmscsu;
  set_text = cmstpn;
  set_text = cmspln;
  set_text = cmsmn;
  set_text = cmemn;
  set_text = cmepln;
  set_text = cmetpn;
  set_text = cmesui;
  with_indicator = cmcfm;
  with_indicator = cmtrts;
  plain = cmptr;
  plain = cmrts;
  plain = cmallc;
  plain = cmdeal;
  plain = cmflus;
  plain = cmaccp;
  (void)set_value;
  (void)set_text;
  (void)with_indicator;
  (void)plain;
  (void)cmembs;
  (void)cminit;
  (void)cmsend;
  (void)cmrcv;
  (void)cmsltp;
  (void)WinCPICStartup;

  /* A few values programs compare with, as CPI-C numbers them. */
  if (level != 1 || send_type != 3 || status != 4 || state != 7 || rc != 10) ++failures;
  if (CM_SEND_RECEIVED != 1 || CM_CONFIRM_RECEIVED != 2 || CM_CONFIRM_SEND_RECEIVED != 3) {
    ++failures;
  }
  if (CM_DEALLOCATE_SYNC_LEVEL != 0 || CM_DEALLOCATE_FLUSH != 1 || CM_DEALLOCATE_CONFIRM != 2 ||
      CM_DEALLOCATE_ABEND != 3) {
    ++failures;
  }
  if (CM_PROGRAM_PARAMETER_CHECK != 24 || CM_PROGRAM_STATE_CHECK != 25) ++failures;
  if (failures != 0) printf("cpictcp.h: %d value(s) not as CPI-C has them\n", failures);
  return failures;
}

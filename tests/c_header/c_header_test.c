/* c_header_test.c: the public headers as a C program sees them, built once as C89 and once as C11
 * with every warning an error. It also exercises the header-only name tables from C, and, as
 * C11, checks the layout of the records the host owns on a 32-bit build. Returns 0 when every
 * check holds. */
#include <stdio.h>
#include <string.h>

#include "zepcc62a.h"
#include "zepcc62a_names.h"

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#include <stddef.h>
/* The layout on a 32-bit build (i686), where a pointer takes 4 bytes; the C++ build of the
 * module asserts the same figures. */
#define CCI_LAYOUT(what, expected) \
  _Static_assert(sizeof(void*) != 4 || (what) == (expected), #what " changed")
CCI_LAYOUT(sizeof(cciConvBlock), 440);
CCI_LAYOUT(offsetof(cciConvBlock, MaxReceiveLength), 8);
CCI_LAYOUT(offsetof(cciConvBlock, PartnerDeallocated), 280);
CCI_LAYOUT(offsetof(cciConvBlock, FailureNotify), 320);
CCI_LAYOUT(offsetof(cciConvBlock, ConversationId), 389);
CCI_LAYOUT(offsetof(cciConvBlock, FlushPending), 404);
CCI_LAYOUT(sizeof(ThreadDiagArea), 1332);
CCI_LAYOUT(offsetof(ThreadDiagArea, TraceActive), 1280);
CCI_LAYOUT(offsetof(ThreadDiagArea, TracePoint), 1296);
CCI_LAYOUT(sizeof(cciCallEnv), 24);
CCI_LAYOUT(sizeof(cciChannelDef), 400);
CCI_LAYOUT(sizeof(cciErrorInserts), 784);
#endif

static int failures = 0;

static void Check(int condition, const char* what) {
  if (!condition) {
    ++failures;
    fprintf(stderr, "c_header_test: %s\n", what);
  }
}

int main(void) {
  cciHistoryRecordInfo info;
  const cciReasonInfo* reason = cciReasonLookup(CCI_RC_CONN_REJECTED);
  const cciCpicRcInfo* cpic = cciCpicRcLookup(CM_TPN_NOT_RECOGNIZED);
  size_t count = 0;

  Check(reason != NULL && strcmp(reason->Name, "CCI_RC_CONN_REJECTED") == 0, "reason name");
  Check(cpic != NULL && cpic->SendingClass == CCI_RC_ALLOC_FAILED, "CPI-C class");
  Check(cciFunctionTable(&count) != NULL && count > 0, "function table");
  /* The exit record of cciLu62Send after CCI_RC_COMMS_ERROR. */
  Check(cciHistoryDecode(0x9213201Cu, &info) == 1 && !info.IsEntry && info.Reason != NULL &&
            info.Reason->Code == CCI_RC_COMMS_ERROR &&
            strcmp(info.Function->Name, "cciLu62Send") == 0,
        "history record");
  return failures == 0 ? 0 : 1;
}

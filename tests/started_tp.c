/* started_tp.c: a program the attach manager starts for the tests' TP definitions, ending as its
 * argument says once it has taken its conversation with cmaccp (and no cmsltp):
 *   started_tp exit    returns from main with the conversation allocated
 *   started_tp abort   ends abnormally, as a killed program does: nothing of it runs at exit */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpictcp.h"

int main(int argc, char** argv) {
  unsigned char conversation_id[8];
  CM_INT32 rc = CM_OK;
  const char* how = argc > 1 ? argv[1] : "exit";

  cmaccp(conversation_id, &rc);
  printf("started_tp: cmaccp: return code %ld\n", (long)rc);
  fflush(stdout);
  if (rc != CM_OK) return 1;
  if (strcmp(how, "abort") == 0) abort();
  return 0;
}

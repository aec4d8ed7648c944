/* readme_reasons.c: prints the reason-code table of README.md from zepcc62a_names.h, one row a
 * line, so that a test can check that the README says what the header says. */
#include <stdio.h>

#include "zepcc62a_names.h"

int main(void) {
  size_t count = 0;
  size_t i;
  const cciReasonInfo* table = cciReasonTable(&count);
  for (i = 0; i < count; ++i) {
    printf("| `%s` | 0x%08lX | %s | %s |\n", table[i].Name, (unsigned long)table[i].Code,
           table[i].Meaning, table[i].Action);
  }
  return 0;
}

/* host.c: the smallest host of the module, built outside the repository's build from what is
 * installed (headers, libraries, package files) and nothing else.
 *
 *   zephost alloc PARTNER-LU TP   allocates a conversation to TP at PARTNER-LU, sends one
 *                                 segment, checks its echo, sends the closing segment and
 *                                 releases (the echo responder's protocol)
 *   zephost accept TP             accepts one conversation for TP, echoes every segment until
 *                                 the closing one and releases
 *
 * The CPI-C provider is the TCP/IP one; CPICTCP_CONFIG and CPICTCP_LOCAL_LU say where it runs.
 * Exit status 0 when the exchange was right, 1 on a failure, 2 on a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zepcc62a.h"
#include "zepcc62a_names.h" /* the reason codes' names */
#include "zepcmema.h"       /* ccxFreeMem, for the receive buffers */

#if defined(_WIN32)
#define PROVIDER "CPICTCP.dll"
#else
#define PROVIDER "libcpictcp.so"
#endif

#define SEGMENT_LENGTH 64
#define HEADER_LENGTH 8

static cciCallEnv env;
static cciErrorInserts inserts;
static cciConvBlock conv;
static cciChannelDef def;

/* Copies text into a blank-padded field of the channel definition. */
static void SetField(char* field, size_t width, const char* text) {
  size_t length = strlen(text);
  memset(field, ' ', width);
  memcpy(field, text, length < width ? length : width);
}

static int Failed(const char* call, uint32_t rc) {
  const cciReasonInfo* reason = cciReasonLookup(rc);
  fprintf(stderr, "zephost: %s failed: %s (0x%08lX); report: %ld, %ld, \"%s\", \"%s\", \"%s\"\n",
          call, reason != NULL ? reason->Name : "?", (unsigned long)rc, (long)inserts.Number1,
          (long)inserts.Number2, inserts.Text1, inserts.Text2, inserts.Text3);
  if (reason != NULL) fprintf(stderr, "zephost:   %s\n", reason->Action);
  return 1;
}

/* A segment: "TSH ", its whole length big-endian, then a pattern. */
static void BuildSegment(unsigned char* segment, uint32_t length, const char* payload) {
  uint32_t i;
  memcpy(segment, "TSH ", 4);
  segment[4] = (unsigned char)(length >> 24);
  segment[5] = (unsigned char)(length >> 16);
  segment[6] = (unsigned char)(length >> 8);
  segment[7] = (unsigned char)length;
  for (i = HEADER_LENGTH; i < length; ++i) {
    segment[i] = payload != NULL ? (unsigned char)payload[i - HEADER_LENGTH] : (unsigned char)i;
  }
}

static int Allocate(const char* partner, const char* tp) {
  unsigned char segment[SEGMENT_LENGTH];
  unsigned char closing[12];
  uint32_t failed = 0;
  uint32_t received_length = 0;
  void* received = NULL;
  uint32_t rc;

  SetField(def.ConnectionName, sizeof def.ConnectionName, partner);
  SetField(def.ModeName, sizeof def.ModeName, "#INTER");
  SetField(def.TpName, sizeof def.TpName, tp);
  if ((rc = cciLu62AllocConv(&env, &def, &conv, &failed)) != CCI_RC_OK) {
    return Failed("cciLu62AllocConv", rc);
  }
  BuildSegment(segment, SEGMENT_LENGTH, NULL);
  if ((rc = cciLu62Send(&env, &conv, SEGMENT_LENGTH, segment, &failed)) != CCI_RC_OK) {
    return Failed("cciLu62Send", rc);
  }
  if ((rc = cciLu62Receive(&env, &conv, &received_length, &received, &failed)) != CCI_RC_OK) {
    return Failed("cciLu62Receive", rc);
  }
  if (received_length != SEGMENT_LENGTH || memcmp(received, segment, SEGMENT_LENGTH) != 0) {
    fprintf(stderr, "zephost: the echo differs (%lu bytes)\n", (unsigned long)received_length);
    return 1;
  }
  ccxFreeMem(&env, &conv, received);
  BuildSegment(closing, sizeof closing, "END.");
  if ((rc = cciLu62Send(&env, &conv, sizeof closing, closing, &failed)) != CCI_RC_OK) {
    return Failed("cciLu62Send", rc);
  }
  /* The release returns CPI-C's own code: CM_OK (0) when the deallocation went out. */
  if ((rc = cciLu62FreeConv(&env, &conv, 0, 0)) != CM_OK) {
    return Failed("cciLu62FreeConv", rc);
  }
  printf("zephost: one segment of %d bytes echoed by %.*s\n", SEGMENT_LENGTH,
         (int)strcspn(conv.PartnerLuName, " "), conv.PartnerLuName);
  return 0;
}

static int Accept(const char* tp) {
  uint32_t failed = 0;
  uint32_t rc;
  int echoed = 0;

  /* Acceptance reads the TP name up to its NUL, not its first blank. */
  SetField(def.TpName, sizeof def.TpName, tp);
  if (strlen(tp) < sizeof def.TpName) def.TpName[strlen(tp)] = '\0';
  if ((rc = cciLu62AcceptConv(&env, &def, &conv)) != CCI_RC_OK) {
    return Failed("cciLu62AcceptConv", rc);
  }
  for (;;) {
    uint32_t received_length = 0;
    void* received = NULL;
    int closing;
    if ((rc = cciLu62Receive(&env, &conv, &received_length, &received, &failed)) != CCI_RC_OK) {
      return Failed("cciLu62Receive", rc);
    }
    closing = received_length == 12 && memcmp((char*)received + HEADER_LENGTH, "END.", 4) == 0;
    if (!closing) {
      rc = cciLu62Send(&env, &conv, (int32_t)received_length, received, &failed);
    }
    ccxFreeMem(&env, &conv, received);
    if (closing) break;
    if (rc != CCI_RC_OK) return Failed("cciLu62Send", rc);
    ++echoed;
  }
  /* The partner has gone after its closing segment: release without a flush. */
  cciLu62FreeConv(&env, &conv, 0, CCI_FREE_ABEND);
  printf("zephost: %d segment(s) echoed\n", echoed);
  return echoed == 1 ? 0 : 1;
}

int main(int argc, char** argv) {
  uint32_t rc;
  int is_alloc = argc == 4 && strcmp(argv[1], "alloc") == 0;
  int is_accept = argc == 3 && strcmp(argv[1], "accept") == 0;
  if (!is_alloc && !is_accept) {
    fprintf(stderr, "usage: zephost alloc PARTNER-LU TP | zephost accept TP\n");
    return 2;
  }
  printf("zephost: built against ZEPCC62A %s (%d.%d.%d)\n", ZEPCC62A_VERSION_STRING,
         ZEPCC62A_VERSION_MAJOR, ZEPCC62A_VERSION_MINOR, ZEPCC62A_VERSION_PATCH);

  conv.ErrorInserts = &inserts;
  /* Every character field blank, no conversation handed in, one provider library. */
  memset(&def, ' ', sizeof def);
  memset(def.GivenConversationId, 0xFF, sizeof def.GivenConversationId);
  memset(def.ProviderLibrary, 0, sizeof def.ProviderLibrary);
  strcpy(def.ProviderLibrary[0], PROVIDER);
  def.ProviderLibrary[1][0] = (char)CCI_PROVIDER_SLOT_UNSET;
  if ((rc = cciLu62LoadDLLs(&env, &def, &conv)) != CCI_RC_OK) {
    return Failed("cciLu62LoadDLLs", rc);
  }
  return is_alloc ? Allocate(argv[2], argv[3]) : Accept(argv[2]);
}

/* ending_host.c: a host of the module that allocates a conversation to the echo responder,
 * has one segment echoed, then ends the conversation one of the ways a channel does, and prints
 * what the release returned:
 *
 *   ending_host PARTNER-LU TP HOW
 *     close         the closing segment, then release with a flush (both leave together)
 *     close-flush   FlushPending set before the closing segment, which therefore leaves on its
 *                   own, then release with a flush
 *     deallocate    release with a flush right after the echo, without the closing segment
 *     abend         release abnormally right after the echo
 *
 * Prints "release returned N" (CPI-C's code of the deallocation) and exits 0 when N is 0, 1 when
 * N is another code or an earlier call failed, 2 on a usage error. The CPI-C provider is the
 * TCP/IP one; CPICTCP_CONFIG and CPICTCP_LOCAL_LU say where it runs. */
#include <stdio.h>
#include <string.h>

#include "zepcc62a.h"
#include "zepcmema.h"

#if defined(_WIN32)
#define PROVIDER "CPICTCP.dll"
#else
#define PROVIDER "libcpictcp.so"
#endif

#define SEGMENT_LENGTH 64
#define HEADER_LENGTH 8
#define CLOSING_LENGTH 12

static cciCallEnv env;
static cciErrorInserts inserts;
static cciConvBlock conv;
static cciChannelDef def;

static void SetField(char* field, size_t width, const char* text) {
  size_t length = strlen(text);
  memset(field, ' ', width);
  memcpy(field, text, length < width ? length : width);
}

static int Failed(const char* call, uint32_t rc) {
  fprintf(stderr, "ending_host: %s failed: 0x%08lX; report: %ld, %ld, \"%.*s\"\n", call,
          (unsigned long)rc, (long)inserts.Number1, (long)inserts.Number2,
          (int)sizeof inserts.Text1, inserts.Text1);
  return 1;
}

/* "TSH ", the segment's whole length big-endian, then the payload. */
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

int main(int argc, char** argv) {
  unsigned char segment[SEGMENT_LENGTH];
  unsigned char closing[CLOSING_LENGTH];
  uint32_t failed = 0;
  uint32_t received_length = 0;
  void* received = NULL;
  uint32_t rc;
  int closes, flush_first, abend;

  if (argc != 4) {
    fprintf(stderr, "usage: ending_host PARTNER-LU TP close|close-flush|deallocate|abend\n");
    return 2;
  }
  closes = strcmp(argv[3], "close") == 0;
  flush_first = strcmp(argv[3], "close-flush") == 0;
  abend = strcmp(argv[3], "abend") == 0;
  if (!closes && !flush_first && !abend && strcmp(argv[3], "deallocate") != 0) {
    fprintf(stderr, "ending_host: unknown ending \"%s\"\n", argv[3]);
    return 2;
  }

  conv.ErrorInserts = &inserts;
  memset(&def, ' ', sizeof def);
  memset(def.GivenConversationId, 0xFF, sizeof def.GivenConversationId);
  memset(def.ProviderLibrary, 0, sizeof def.ProviderLibrary);
  strcpy(def.ProviderLibrary[0], PROVIDER);
  def.ProviderLibrary[1][0] = (char)CCI_PROVIDER_SLOT_UNSET;
  SetField(def.ConnectionName, sizeof def.ConnectionName, argv[1]);
  SetField(def.ModeName, sizeof def.ModeName, "#INTER");
  SetField(def.TpName, sizeof def.TpName, argv[2]);
  if ((rc = cciLu62LoadDLLs(&env, &def, &conv)) != CCI_RC_OK) return Failed("cciLu62LoadDLLs", rc);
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
    fprintf(stderr, "ending_host: the echo differs (%lu bytes)\n", (unsigned long)received_length);
    return 1;
  }
  ccxFreeMem(&env, &conv, received);

  if (closes || flush_first) {
    BuildSegment(closing, CLOSING_LENGTH, "END.");
    if (flush_first) conv.FlushPending = 1;
    if ((rc = cciLu62Send(&env, &conv, CLOSING_LENGTH, closing, &failed)) != CCI_RC_OK) {
      return Failed("cciLu62Send", rc);
    }
  }
  rc = cciLu62FreeConv(&env, &conv, 0, abend ? CCI_FREE_ABEND : 0);
  printf("release returned %lu\n", (unsigned long)rc);
  return rc == CM_OK ? 0 : 1;
}

// bench_provider.cpp: the CPI-C providers of the benchmarks, built twice. Without
// BENCH_MEMORY_RECEIVE it is the no-op provider; with it, cmrcv copies a segment out of memory
// (bench_provider.h). Every other call succeeds at once and writes only its return code, so what
// a benchmark measures beside the provider is the module's own work.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "zepcc62a.h"
#if defined(BENCH_MEMORY_RECEIVE)
#include "bench_provider.h"
#endif

#define BENCH_VERB extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kDescription[] = "Benchmark CPI-C provider";
constexpr unsigned char kConversationId[CCI_CONVERSATION_ID_LENGTH] = {'B', 'E', 'N', 'C',
                                                                       'H', 'C', 'N', 'V'};

#if defined(BENCH_MEMORY_RECEIVE)
// Where the next cmrcv takes its bytes from. Piece i covers [Boundary(i), Boundary(i + 1)).
struct Source {
  const unsigned char* data = nullptr;
  int32_t length = 0;
  int32_t pieces = 0;
  int32_t offset = 0;  // next byte to deliver
  int32_t piece = 0;   // the piece that byte belongs to
  int32_t piece_end = 0;
  uint64_t calls = 0;

  int32_t Boundary(int32_t i) const { return static_cast<int32_t>(int64_t{i} * length / pieces); }
};

Source source;
#endif

}  // namespace

BENCH_VERB int CM_ENTRY WinCPICStartup(uint16_t, WCPICDATA* data) {
  if (data != nullptr) {
    data->wVersion = 0x0101;
    memcpy(data->szDescription, kDescription, sizeof kDescription);
  }
  return 0;
}

BENCH_VERB void CM_ENTRY cminit(unsigned char* conversation_id, unsigned char*, CM_INT32* rc) {
  memcpy(conversation_id, kConversationId, sizeof kConversationId);
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmallc(unsigned char*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmepln(unsigned char*, unsigned char* partner_name,
                                CM_INT32* partner_name_length, CM_INT32* rc) {
  memcpy(partner_name, "BENCHLU", 7);
  *partner_name_length = 7;
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmsltp(unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmaccp(unsigned char* conversation_id, CM_INT32* rc) {
  memcpy(conversation_id, kConversationId, sizeof kConversationId);
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmwait(unsigned char*, CM_INT32* conversation_rc, CM_INT32* rc) {
  *conversation_rc = CM_OK;
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmsdt(unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmdeal(unsigned char*, CM_INT32* rc) {
  *rc = CM_OK;
}

BENCH_VERB void CM_ENTRY cmrcv(unsigned char*, unsigned char* buffer, CM_INT32* requested_length,
                               CM_INT32* data_received, CM_INT32* received_length,
                               CM_INT32* status_received, CM_INT32* request_to_send_received,
                               CM_INT32* rc) {
  *request_to_send_received = 0;
#if defined(BENCH_MEMORY_RECEIVE)
  ++source.calls;
  if (source.data == nullptr) {
    *data_received = CM_NO_DATA_RECEIVED;
    *received_length = 0;
    *status_received = CM_NO_STATUS_RECEIVED;
    *rc = CM_PROGRAM_STATE_CHECK;
    return;
  }
  const int32_t count = std::clamp(*requested_length, 0, source.piece_end - source.offset);
  memcpy(buffer, source.data + source.offset, static_cast<size_t>(count));
  source.offset += count;
  *received_length = count;
  *status_received = CM_NO_STATUS_RECEIVED;
  *data_received = CM_INCOMPLETE_DATA_RECEIVED;
  if (source.offset == source.piece_end) {
    if (source.offset == source.length) {
      // The segment is out: the partner hands over the turn with its last byte, and the next
      // receive starts the segment again.
      *data_received = CM_COMPLETE_DATA_RECEIVED;
      *status_received = CM_SEND_RECEIVED;
      source.offset = 0;
      source.piece = 0;
    } else {
      ++source.piece;
    }
    source.piece_end = source.Boundary(source.piece + 1);
  }
#else
  // A status-only receive: the turn, and nothing else.
  (void)buffer;
  (void)requested_length;
  *data_received = CM_NO_DATA_RECEIVED;
  *received_length = 0;
  *status_received = CM_SEND_RECEIVED;
#endif
  *rc = CM_OK;
}

BENCH_VERB void CM_ENTRY cmsend(unsigned char*, unsigned char*, CM_INT32*,
                                CM_INT32* request_to_send_received, CM_INT32* rc) {
  *request_to_send_received = 0;
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmflus(unsigned char*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmstpn(unsigned char*, unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmspln(unsigned char*, unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY cmsmn(unsigned char*, unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY xcscsp(unsigned char*, unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY xcscst(unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}
BENCH_VERB void CM_ENTRY xcscsu(unsigned char*, unsigned char*, CM_INT32*, CM_INT32* rc) {
  *rc = CM_OK;
}

#include "../../providers/provider_forms.h"

#if defined(BENCH_MEMORY_RECEIVE)
extern "C" {

void bmemSetSegment(const void* data, int32_t length, int32_t pieces) {
  source = Source{};
  if (data == nullptr || length < 1 || pieces < 1 || pieces > length) return;
  source.data = static_cast<const unsigned char*>(data);
  source.length = length;
  source.pieces = pieces;
  source.piece_end = source.Boundary(1);
}

uint64_t bmemReceiveCalls(void) {
  return source.calls;
}

}  // extern "C"
#endif

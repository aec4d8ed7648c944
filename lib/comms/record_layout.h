// record_layout.h: the layout of the records the host owns, as the 32-bit Windows build lays them
// out. The host and the module are built apart and share these records by address, so a change of
// a size or an offset would break every host silently; here it stops the build instead.
#ifndef ZEP_RECORD_LAYOUT_H
#define ZEP_RECORD_LAYOUT_H

#include <cstddef>

#include "zepcc62a.h"

namespace zep::layout {

// The figures hold where a pointer takes 4 bytes (i686); other builds check nothing here.
inline constexpr bool kChecked = sizeof(void*) == 4;

constexpr bool Is(size_t actual, size_t expected) {
  return !kChecked || actual == expected;
}

static_assert(Is(sizeof(ThreadDiagArea), 1332));
static_assert(Is(offsetof(ThreadDiagArea, FuncStack), 0));
static_assert(Is(offsetof(ThreadDiagArea, FuncHistory), 280));
static_assert(Is(offsetof(ThreadDiagArea, TraceActive), 1280));
static_assert(Is(offsetof(ThreadDiagArea, HistoryIndex), 1284));
static_assert(Is(offsetof(ThreadDiagArea, StackDepth), 1288));
static_assert(Is(offsetof(ThreadDiagArea, TraceComponent), 1292));
static_assert(Is(offsetof(ThreadDiagArea, TraceFunction), 1294));
static_assert(Is(offsetof(ThreadDiagArea, TracePoint), 1296));
static_assert(Is(offsetof(ThreadDiagArea, HostReserved), 1300));

static_assert(Is(sizeof(xihProcessRecord), 32));
static_assert(Is(offsetof(xihProcessRecord, TraceOptions), 0));
static_assert(Is(offsetof(xihProcessRecord, TraceForced), 4));

static_assert(Is(sizeof(cciCallEnv), 24));
static_assert(Is(offsetof(cciCallEnv, Flags), 0));
static_assert(Is(offsetof(cciCallEnv, ThreadArea), 4));
static_assert(Is(offsetof(cciCallEnv, HostReserved), 8));

static_assert(Is(sizeof(cciErrorInserts), 784));
static_assert(Is(offsetof(cciErrorInserts, Number1), 0));
static_assert(Is(offsetof(cciErrorInserts, Number2), 4));
static_assert(Is(offsetof(cciErrorInserts, Text1), 8));
static_assert(Is(offsetof(cciErrorInserts, Text2), 265));
static_assert(Is(offsetof(cciErrorInserts, Text3), 522));
static_assert(Is(offsetof(cciErrorInserts, Reason), 780));

static_assert(Is(sizeof(cciCommsTraceArea), 32));

static_assert(Is(sizeof(cciConvBlock), 440));
static_assert(Is(offsetof(cciConvBlock, StateMark), 0));
static_assert(Is(offsetof(cciConvBlock, ErrorInserts), 4));
static_assert(Is(offsetof(cciConvBlock, MaxReceiveLength), 8));
static_assert(Is(offsetof(cciConvBlock, PartnerLuName), 12));
static_assert(Is(offsetof(cciConvBlock, PartnerDeallocated), 280));
static_assert(Is(offsetof(cciConvBlock, CommsTraceOn), 284));
static_assert(Is(offsetof(cciConvBlock, CommsTraceArea), 288));
static_assert(Is(offsetof(cciConvBlock, FailureNotify), 320));
static_assert(Is(offsetof(cciConvBlock, LocalTpName), 324));
static_assert(Is(offsetof(cciConvBlock, ConversationId), 389));
static_assert(Is(offsetof(cciConvBlock, InSendState), 400));
static_assert(Is(offsetof(cciConvBlock, FlushPending), 404));
static_assert(Is(offsetof(cciConvBlock, HostReserved), 408));

static_assert(Is(sizeof(cciChannelDef), 400));
static_assert(Is(offsetof(cciChannelDef, ConnectionName), 0));
static_assert(Is(offsetof(cciChannelDef, ProviderLibrary), 264));
static_assert(Is(offsetof(cciChannelDef, ModeName), 296));
static_assert(Is(offsetof(cciChannelDef, TpName), 304));
static_assert(Is(offsetof(cciChannelDef, GivenConversationId), 368));
static_assert(Is(offsetof(cciChannelDef, UserId), 376));
static_assert(Is(offsetof(cciChannelDef, Password), 388));

// The start-up data block the provider fills.
static_assert(Is(sizeof(WCPICDATA), 130));
static_assert(Is(offsetof(WCPICDATA, szDescription), 2));

}  // namespace zep::layout

#endif  // ZEP_RECORD_LAYOUT_H

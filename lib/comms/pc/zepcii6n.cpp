// The provider loader: binds the CPI-C library or libraries that the channel definition names
// into the exported procedure variables, and the once-only start-up of outbound allocation.
#include <array>
#include <cstring>
#include <mutex>

#include "frame.h"
#include "os_seam.h"
#include "provider.h"
#include "zepcc62a.h"
#include "zepcc62a_names.h"
#include "zepcmema.h"

// The procedure variables, one per row of the verb list; each definition must match its
// declaration in zepcc62a.h.
extern "C" {
#define ZEP_DEFINE_VARIABLE(verb, variable, type, id, exit) type variable;
ZEP_VERBS(ZEP_DEFINE_VARIABLE)
#undef ZEP_DEFINE_VARIABLE
}

namespace zep {

uint32_t StartUpDone = 0;

namespace {

std::once_flag start_up_once;

constexpr size_t kVerbNameSize = 20;
constexpr char kProviderText[] = "APPC";

// One row per provider entry point, in binding order. The variables have different function
// types but one size, so a row keeps the variable's address and reads or writes its bytes.
struct ProviderVerb {
  char name[kVerbNameSize];
  void* variable;
  int16_t error;
};

static_assert(sizeof(cciCmInitProcType) == sizeof(void*), "procedure variables hold addresses");

bool IsBound(const ProviderVerb& verb) {
  void* address;
  std::memcpy(&address, verb.variable, sizeof address);
  return address != nullptr;
}

void Bind(ProviderVerb& verb, void* address) {
  std::memcpy(verb.variable, &address, sizeof address);
}

// Each verb adds a term to the sum "0 +1 +1 ...", which parentheses would break.
#define ZEP_COUNT_VERB(verb, variable, type, id, exit) +1  // NOLINT(bugprone-macro-parentheses)
using ProviderVerbTable = std::array<ProviderVerb, 0 ZEP_VERBS(ZEP_COUNT_VERB)>;
#undef ZEP_COUNT_VERB

ProviderVerbTable MakeProviderVerbTable() {
  return {{
#define ZEP_TABLE_ROW(verb, variable, type, id, exit) {#verb, &(variable), 0},
      ZEP_VERBS(ZEP_TABLE_ROW)
#undef ZEP_TABLE_ROW
  }};
}

// Loads one library and fills every variable still unbound from it. Returns false, having
// reported, when the library cannot be loaded.
bool BindFromLibrary(ProviderVerbTable& table, const char (&slot)[CCI_PROVIDER_LIBRARY_LENGTH],
                     cciConvBlock* conv_block) {
  // A slot is meant to be NUL terminated; one that is not is read as its 16 characters and never
  // beyond.
  char name[CCI_PROVIDER_LIBRARY_LENGTH + 1];
  std::memcpy(name, slot, CCI_PROVIDER_LIBRARY_LENGTH);
  name[CCI_PROVIDER_LIBRARY_LENGTH] = '\0';

  int32_t error = 0;
  void* library = os::LoadLibrary(name, &error);
  if (library == nullptr) {
    cciReportError(conv_block, CCI_RC_LOAD_FAILED, error, 0, name, kProviderText, nullptr);
    return false;
  }
  for (ProviderVerb& verb : table) {
    if (IsBound(verb)) continue;
    int32_t lookup_error = 0;
    void* address = os::FindSymbol(library, verb.name, &lookup_error);
    if (address != nullptr) {
      Bind(verb, address);
    } else {
      verb.error = static_cast<int16_t>(lookup_error & 0xFFFF);
    }
  }
  // The handle is kept by the process, not by us: the library stays loaded until it ends.
  return true;
}

uint32_t LoadProviders(const cciChannelDef* chan_def, cciConvBlock* conv_block) {
  ProviderVerbTable table = MakeProviderVerbTable();
  bool all_bound = true;
  for (const ProviderVerb& verb : table) all_bound = all_bound && IsBound(verb);
  if (all_bound) return 0;

  for (const auto& slot : chan_def->ProviderLibrary) {
    if (static_cast<unsigned char>(slot[0]) == CCI_PROVIDER_SLOT_UNSET) continue;
    if (!BindFromLibrary(table, slot, conv_block)) return CCI_RC_LOAD_FAILED;
  }
  for (const ProviderVerb& verb : table) {
    if (IsBound(verb)) continue;
    cciReportError(conv_block, CCI_RC_LOAD_FAILED, verb.error, 0, verb.name, kProviderText,
                   nullptr);
    return CCI_RC_LOAD_FAILED;
  }
  return 0;
}

}  // namespace

uint32_t RequireProviders(cciConvBlock* conv_block) {
  for (const ProviderVerb& verb : MakeProviderVerbTable()) {
    if (IsBound(verb)) continue;
    cciReportError(conv_block, CCI_RC_LOAD_FAILED, 0, 0, verb.name, kProviderText, nullptr);
    return CCI_RC_LOAD_FAILED;
  }
  return 0;
}

void StartUpOnce() {
  std::call_once(start_up_once, [] {
    if (StartUpDone != 0) return;
    WCPICDATA start_up_data;
    StartUpProc(kCpicVersion, &start_up_data);
    StartUpDone = 1;
  });
}

}  // namespace zep

extern "C" CCI_API uint32_t cciLu62LoadDLLs(cciCallEnv* call_env, const cciChannelDef* chan_def,
                                            cciConvBlock* conv_block) {
  return zep::Framed(call_env, zep::fid::kLoadDLLs,
                     [&] { return zep::LoadProviders(chan_def, conv_block); });
}

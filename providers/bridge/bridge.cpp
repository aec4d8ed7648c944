// bridge.cpp: the CPI-C bridge, a provider library for the second slot of a channel definition.
//
// An SNA stack that speaks only the standard X/Open names offers cmscst, cmscsu and cmscsp for
// conversation security and has no WinCPICStartup, so the module's loader would find four of its
// calls missing. The bridge supplies those four: WinCPICStartup, which only answers, and xcscst,
// xcscsu and xcscsp, which call the standard calls of the stack's library named by the
// CPICBR_LIBRARY environment variable with the same arguments, so that the stack sees exactly
// the calls it would see from a program written for it.
//
// When the variable is unset or empty, the library cannot be loaded or it lacks one of the three
// calls, every security call fails with CM_PRODUCT_SPECIFIC_ERROR and errno 126 (the library) or
// 127 (the call), the numbers the module itself reports for a load or a lookup that failed, and
// one line on standard error says which. A failed look-up is tried again on the next call, so
// that an operator can mend the set-up without restarting the host; once found, the calls are
// kept for the life of the process.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "br_seam.h"
#include "zepcc62a.h"

#if defined(_WIN32)
// Exported undecorated: the build links with --kill-at, which drops the "@n" of __stdcall.
#define CPICBR_CALL extern "C" __declspec(dllexport)
#else
#define CPICBR_CALL extern "C" __attribute__((visibility("default")))
#endif

namespace cpicbr {
namespace {

constexpr char kLibraryVariable[] = "CPICBR_LIBRARY";
// The numbers the module reports for a library that cannot be loaded and for a missing call.
constexpr int kNoLibrary = 126;
constexpr int kNoCall = 127;

// The stack's standard calls take the same arguments as the module's xc… procedure types.
struct StackCalls {
  cciCmScstProcType set_type = nullptr;         // cmscst
  cciCmSetTextProcType set_user = nullptr;      // cmscsu
  cciCmSetTextProcType set_password = nullptr;  // cmscsp
};

std::mutex resolve_lock;
StackCalls resolved_calls;
std::atomic<const StackCalls*> stack_calls{nullptr};

void Complain(const std::string& text) {
  std::fprintf(stderr, "cpicbr: %s\n", text.c_str());
}

template <typename Proc>
bool Find(void* library, const char* name, const char* library_name, Proc* proc) {
  void* address = FindCall(library, name);
  if (address == nullptr) {
    Complain(std::string(library_name) + " (" + kLibraryVariable + ") has no " + name +
             "; the bridge needs cmscst, cmscsu and cmscsp");
    return false;
  }
  *proc = reinterpret_cast<Proc>(address);
  return true;
}

// The stack's calls, or null with the errno to leave in *error.
const StackCalls* Resolve(int* error) {
  if (const StackCalls* calls = stack_calls.load(std::memory_order_acquire)) return calls;
  std::lock_guard<std::mutex> guard(resolve_lock);
  if (const StackCalls* calls = stack_calls.load(std::memory_order_relaxed)) return calls;

  const char* name = std::getenv(kLibraryVariable);
  if (name == nullptr || name[0] == '\0') {
    Complain(std::string(kLibraryVariable) +
             " is not set: it names the SNA stack's CPI-C library, whose cmscst, cmscsu and "
             "cmscsp the bridge calls");
    *error = kNoLibrary;
    return nullptr;
  }
  std::string why;
  void* library = LoadLibraryNamed(name, &why);
  if (library == nullptr) {
    Complain(std::string("cannot load ") + name + " (" + kLibraryVariable + "): " + why);
    *error = kNoLibrary;
    return nullptr;
  }
  StackCalls calls;
  if (!Find(library, "cmscst", name, &calls.set_type) ||
      !Find(library, "cmscsu", name, &calls.set_user) ||
      !Find(library, "cmscsp", name, &calls.set_password)) {
    CloseLibrary(library);
    *error = kNoCall;
    return nullptr;
  }
  // The library stays loaded for the life of the process, as the module's own do.
  resolved_calls = calls;
  stack_calls.store(&resolved_calls, std::memory_order_release);
  return &resolved_calls;
}

// Ends a security call that has no stack call to go to. errno is set last, so that nothing
// between here and the module's read of it can overwrite it.
void Refuse(CM_INT32* rc, int error) {
  if (rc != nullptr) *rc = CM_PRODUCT_SPECIFIC_ERROR;
  errno = error;
}

}  // namespace
}  // namespace cpicbr

CPICBR_CALL int CM_ENTRY WinCPICStartup(uint16_t versionRequested, WCPICDATA* data) {
  // Nothing to start: the stack needs no start-up call, or it would export one.
  if (data != nullptr) {
    const char* library = std::getenv(cpicbr::kLibraryVariable);
    data->wVersion = versionRequested;
    std::snprintf(data->szDescription, sizeof data->szDescription,
                  "CPI-C bridge: xcscst, xcscsu, xcscsp to cmscst, cmscsu, cmscsp of %s",
                  library != nullptr && library[0] != '\0' ? library : "(CPICBR_LIBRARY unset)");
  }
  return 0;
}

CPICBR_CALL void CM_ENTRY xcscst(unsigned char* conversationId, CM_INT32* securityType,
                                 CM_INT32* rc) {
  int error = 0;
  if (const cpicbr::StackCalls* calls = cpicbr::Resolve(&error)) {
    calls->set_type(conversationId, securityType, rc);
  } else {
    cpicbr::Refuse(rc, error);
  }
}

CPICBR_CALL void CM_ENTRY xcscsu(unsigned char* conversationId, unsigned char* userId,
                                 CM_INT32* userIdLength, CM_INT32* rc) {
  int error = 0;
  if (const cpicbr::StackCalls* calls = cpicbr::Resolve(&error)) {
    calls->set_user(conversationId, userId, userIdLength, rc);
  } else {
    cpicbr::Refuse(rc, error);
  }
}

CPICBR_CALL void CM_ENTRY xcscsp(unsigned char* conversationId, unsigned char* password,
                                 CM_INT32* passwordLength, CM_INT32* rc) {
  int error = 0;
  if (const cpicbr::StackCalls* calls = cpicbr::Resolve(&error)) {
    calls->set_password(conversationId, password, passwordLength, rc);
  } else {
    cpicbr::Refuse(rc, error);
  }
}

// The module calls these through its own procedure types: a mismatch in arguments or calling
// convention would corrupt its stack on 32-bit Windows.
static_assert(std::is_same_v<decltype(&WinCPICStartup), cciStartUpProcType>);
static_assert(std::is_same_v<decltype(&xcscst), cciCmScstProcType>);
static_assert(std::is_same_v<decltype(&xcscsu), cciCmSetTextProcType>);
static_assert(std::is_same_v<decltype(&xcscsp), cciCmSetTextProcType>);

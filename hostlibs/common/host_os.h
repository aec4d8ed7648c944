// host_os.h: every call of the host-service stand-ins that differs between Windows and POSIX.
// The build compiles posix/host_os.cpp or win/host_os.cpp into each stand-in library.
#ifndef ZEP_HOST_OS_H
#define ZEP_HOST_OS_H

#include <cstdint>

namespace zephost {

// The calling thread's last error of the system (GetLastError on Windows; POSIX keeps none
// beside errno, so 0 there) and its restore.
uint32_t OsLastError();
void OsSetLastError(uint32_t code);

// A slot holding one pointer per thread, known to a host by its number: a TLS index on Windows
// and a pthread key elsewhere, so that TlsGetValue or pthread_getspecific of the number reads it.
// Nothing happens to its value when a thread ends. False when the system has no slot left.
bool OsCreateSlot(uint32_t* number);
void* OsSlotValue(uint32_t number);
bool OsSetSlotValue(uint32_t number, void* value);

// What a library keeps for a thread in an exit slot: the system hands it to its own on_exit on
// that thread as the thread ends.
struct OsThreadRecord {
  void (*on_exit)(OsThreadRecord* record);
};

// A slot for one OsThreadRecord per thread whose record, when set, goes to its on_exit as the
// thread ends: a pthread key with a destructor, or on Windows a fiber-local slot with a callback
// (the library then stays loaded for the life of the process, so that no thread ending later
// calls into an unloaded library). False when the system has no slot left.
bool OsCreateExitSlot(uint32_t* number);
OsThreadRecord* OsExitSlotValue(uint32_t number);
bool OsSetExitSlotValue(uint32_t number, OsThreadRecord* record);

}  // namespace zephost

#endif  // ZEP_HOST_OS_H

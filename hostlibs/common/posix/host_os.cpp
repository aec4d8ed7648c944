// host_os.cpp (POSIX): thread slots are pthread keys; there is no system last error beside errno.
#include "host_os.h"

#include <pthread.h>

namespace zephost {
namespace {

// The key's destructor. The system has set the slot to null before calling it, so a record that
// on_exit's own work sets again (an area asked for during the thread's clean-up) comes back on
// the next round.
void OnThreadExit(void* value) {
  auto* record = static_cast<OsThreadRecord*>(value);
  record->on_exit(record);
}

bool CreateKey(void (*destructor)(void*), uint32_t* number) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return false;
  *number = static_cast<uint32_t>(key);
  return true;
}

}  // namespace

uint32_t OsLastError() {
  return 0;
}

void OsSetLastError(uint32_t) {}

bool OsCreateSlot(uint32_t* number) {
  return CreateKey(nullptr, number);
}

void* OsSlotValue(uint32_t number) {
  return pthread_getspecific(static_cast<pthread_key_t>(number));
}

bool OsSetSlotValue(uint32_t number, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(number), value) == 0;
}

bool OsCreateExitSlot(uint32_t* number) {
  return CreateKey(&OnThreadExit, number);
}

OsThreadRecord* OsExitSlotValue(uint32_t number) {
  return static_cast<OsThreadRecord*>(OsSlotValue(number));
}

bool OsSetExitSlotValue(uint32_t number, OsThreadRecord* record) {
  return OsSetSlotValue(number, record);
}

}  // namespace zephost

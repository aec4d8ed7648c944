// The DLL's start-up, apart from the seam so that programs which link the module's objects
// directly (the unit tests) carry no DllMain of their own.
extern "C" {
__declspec(dllimport) int __stdcall DisableThreadLibraryCalls(void* module);

// Start-up stays trivial: nothing may be loaded under the loader lock, and the module has no
// per-thread work, so thread notifications are switched off.
int __stdcall DllMain(void* instance, unsigned long reason, void* /*reserved*/) {
  constexpr unsigned long kProcessAttach = 1;
  if (reason == kProcessAttach) DisableThreadLibraryCalls(instance);
  return 1;
}
}

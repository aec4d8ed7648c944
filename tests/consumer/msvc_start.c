/* msvc_start.c: the start-up of a console program linked with Microsoft's linker format, for the
 * consumer test that has no Windows SDK: the SDK's C runtime library would supply it. Like that
 * start-up it has msvcrt.dll split the command line into main's arguments, runs main and ends
 * the process through exit, which flushes the standard streams. The C runtime's calls come from
 * mingw-w64's import library for msvcrt.dll, which stands in for the SDK's. */
int __cdecl __getmainargs(int* argc, char*** argv, char*** envp, int expand, int* start_info);
int main(int argc, char** argv);
void __cdecl exit(int status);

void mainCRTStartup(void) {
  int argc = 0;
  char** argv = 0;
  char** envp = 0;
  int start_info = 0;
  if (__getmainargs(&argc, &argv, &envp, 0, &start_info) != 0) exit(255);
  exit(main(argc, argv));
}

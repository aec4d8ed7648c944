// Started programs on Windows: the program connects back to a loopback listener of this
// process and proves itself with a random key that only its environment holds (a socket handle
// inherited under Wine is no socket in the program, so none is inherited); CreateProcessW with
// the handles it inherits limited by PROC_THREAD_ATTRIBUTE_HANDLE_LIST to copies of the standard
// ones; the process handle waited on to reap.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock 2 must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tcp_crypto.h"
#include "tcp_process.h"
#include "tcp_sys.h"

namespace cpictcp {
namespace {

// The C runtime's number for the system's error of a start.
int ErrnoFromStartError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_EXE_MARKED_INVALID:
    case ERROR_BAD_FORMAT:
      return ENOEXEC;
    case ERROR_DIRECTORY:
      return EISDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_TOO_MANY_OPEN_FILES:
      return EAGAIN;
    default:
      return EIO;
  }
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  }
  return wide;
}

// One word of the command line, quoted so that the program's C runtime splits it back into
// exactly this word (backslashes doubled before a quote, quotes escaped).
void AppendWord(const std::wstring& word, std::wstring* line) {
  if (!line->empty()) line->push_back(L' ');
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line->append(word);
    return;
  }
  line->push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = 2 * backslashes + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    line->push_back(c);
  }
  line->append(2 * backslashes, L'\\');
  line->push_back(L'"');
}

bool AbsoluteWindowsPath(const std::string& path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && separator(path[0]) && separator(path[1])) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
         path[1] == ':' && separator(path[2]);
}

// This process's environment with name=value in place of any setting of name, sorted by name
// as Windows keeps an environment block.
std::wstring EnvironmentWith(const std::wstring& name, const std::wstring& value) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring text(entry);
      const bool same = text.size() > name.size() && text[name.size()] == L'=' &&
                        _wcsnicmp(text.c_str(), name.c_str(), name.size()) == 0;
      if (!same) entries.push_back(text);
    }
    FreeEnvironmentStringsW(block);
  }
  entries.push_back(name + L"=" + value);
  const auto key = [](const std::wstring& entry) {
    // Entries such as "=C:=C:\..." keep their leading '='.
    const std::size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::wstring& a, const std::wstring& b) {
                     return _wcsicmp(key(a).c_str(), key(b).c_str()) < 0;
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Inheritable copies of the standard handles for the program, closed again after the start.
struct StandardCopies {
  HANDLE handles[3] = {nullptr, nullptr, nullptr};
  StandardCopies() {
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      const HANDLE own = GetStdHandle(which[i]);
      if (own == nullptr || own == INVALID_HANDLE_VALUE ||
          !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &handles[i], 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        handles[i] = nullptr;
      }
    }
  }
  ~StandardCopies() {
    for (HANDLE handle : handles) {
      if (handle != nullptr) CloseHandle(handle);
    }
  }
  StandardCopies(const StandardCopies&) = delete;
  StandardCopies& operator=(const StandardCopies&) = delete;
};

// The key a started program proves itself with: 16 random bytes, as hex.
constexpr std::size_t kKeyBytes = 16;

// The key each listener waits for, until its program has connected.
struct Keys {
  std::mutex mutex;
  std::vector<std::pair<SOCKET, std::string>> waiting;
};
Keys& TheKeys() {
  static Keys* keys = new Keys;
  return *keys;
}

std::string TakeKey(SOCKET listener) {
  Keys& keys = TheKeys();
  const std::lock_guard<std::mutex> lock(keys.mutex);
  for (auto entry = keys.waiting.begin(); entry != keys.waiting.end(); ++entry) {
    if (entry->first != listener) continue;
    std::string key = std::move(entry->second);
    keys.waiting.erase(entry);
    return key;
  }
  return {};
}

// A socket on 127.0.0.1 at any free port, listening for one program, and the port.
SOCKET ListenForProgram(uint16_t* port, int* error) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) {
    *error = EMFILE;
    return INVALID_SOCKET;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (SetHandleInformation(reinterpret_cast<HANDLE>(listener), HANDLE_FLAG_INHERIT, 0) == 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener);
    *error = EIO;
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// Waits for s to be readable, at most timeout_ms: > 0 readable, 0 not in time, < 0 failed.
int WaitReadable(SOCKET s, int timeout_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(s, &ready);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return select(0, &ready, nullptr, nullptr, &limit);
}

}  // namespace

ProcessUser SeamProcessUser() {
  return ProcessUser::kCannotSwitch;
}

int SeamFindRunAsUser(const std::string& user, RunAs*, std::string* why) {
  *why = "Windows starts a TP as the user of the process that starts it, so it cannot run as " +
         user + ": take `as " + user + "` out of its tp statement, or run that process as " + user;
  return ENOSYS;
}

int SeamStartProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunAs* who, const char* variable, Socket* channel, Process* process,
                     std::string* why) {
  // SeamFindRunAsUser finds no user to switch to here.
  if (who != nullptr && who->switch_user) {
    *why = "Windows starts a TP as the user of the process that starts it";
    return ENOSYS;
  }
  if (!AbsoluteWindowsPath(program)) return ENOENT;
  const std::wstring application = Wide(program);
  const DWORD attributes = GetFileAttributesW(application.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ErrnoFromStartError(GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;

  std::wstring command_line;
  AppendWord(application, &command_line);
  for (const std::string& argument : arguments) AppendWord(Wide(argument), &command_line);
  if (const int rc = sys::StartNet(); rc != 0) return rc;
  unsigned char random[kKeyBytes];
  if (!SeamRandom(random, sizeof random)) return EAGAIN;
  std::string key;
  for (const unsigned char byte : random) {
    static constexpr char kHex[] = "0123456789abcdef";
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 0x0F]);
  }
  SeamCleanse(random, sizeof random);
  uint16_t port = 0;
  int error = 0;
  const SOCKET listener = ListenForProgram(&port, &error);
  if (listener == INVALID_SOCKET) return error;
  struct ListenerGuard {
    SOCKET s;
    bool keep = false;
    ~ListenerGuard() {
      if (!keep) closesocket(s);
    }
  } listening{listener};
  std::wstring environment =
      EnvironmentWith(Wide(variable), Wide(std::to_string(port) + ":" + key));

  // One start at a time: where the system ignores the handle list and the program inherits
  // every inheritable handle, the channel and standard copies of one start must not be
  // inheritable while another's program is made.
  static std::mutex* starting = new std::mutex;
  const std::lock_guard<std::mutex> one_at_a_time(*starting);
  StandardCopies standard;
  std::vector<HANDLE> inherited;
  for (HANDLE handle : standard.handles) {
    if (handle != nullptr) inherited.push_back(handle);
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_memory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return ErrnoFromStartError(GetLastError());
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { DeleteProcThreadAttributeList(list); }
  } const guard{list};
  if (!inherited.empty() &&
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return ErrnoFromStartError(GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard.handles[0];
  startup.StartupInfo.hStdOutput = standard.handles[1];
  startup.StartupInfo.hStdError = standard.handles[2];
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  const BOOL ok = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                                 inherited.empty() ? FALSE : TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                 environment.data(), nullptr, &startup.StartupInfo, &started);
  if (!ok) return ErrnoFromStartError(GetLastError());
  CloseHandle(started.hThread);
  {
    Keys& keys = TheKeys();
    const std::lock_guard<std::mutex> lock(keys.mutex);
    keys.waiting.emplace_back(listener, std::move(key));
  }
  listening.keep = true;
  *channel = static_cast<Socket>(listener);
  *process = reinterpret_cast<Process>(started.hProcess);
  return 0;
}

int SeamChannelConnected(Socket* channel, Process process, int timeout_ms) {
  const SOCKET listener = static_cast<SOCKET>(*channel);
  const std::string key = TakeKey(listener);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  int result = ETIMEDOUT;
  // In slices, so that a program that ends without connecting is seen at once.
  constexpr int kSliceMs = 100;
  while (!key.empty()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(process), 0) != WAIT_TIMEOUT) {
      result = EPIPE;
      break;
    }
    const int slice = static_cast<int>(std::min<ULONGLONG>(deadline - now, kSliceMs));
    if (WaitReadable(listener, slice) <= 0) continue;
    const SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    // Whoever connected must send the key at once; another program of this machine that
    // connected in its place is dropped.
    std::string got;
    char bytes[2 * kKeyBytes];
    while (got.size() < key.size() && WaitReadable(s, kSliceMs * 10) > 0) {
      const int n = recv(s, bytes, static_cast<int>(key.size() - got.size()), 0);
      if (n <= 0) break;
      got.append(bytes, static_cast<std::size_t>(n));
    }
    if (got.size() == key.size() && SeamEqualConstantTime(got.data(), key.data(), key.size()) &&
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) != 0) {
      // Small frames (a confirmation, a turn) go at once; refused, they only wait a little.
      const BOOL on = TRUE;
      (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
      closesocket(listener);
      *channel = static_cast<Socket>(s);
      return 0;
    }
    closesocket(s);
  }
  closesocket(listener);
  *channel = kNoSocket;
  return result;
}

unsigned long SeamProgramId(Process process) {
  return GetProcessId(reinterpret_cast<HANDLE>(process));
}

bool SeamProgramEnded(Process process, std::string* how) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process);
  if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  *how = GetExitCodeProcess(handle, &code) ? "exit code " + std::to_string(code) : "ended";
  CloseHandle(handle);
  return true;
}

Socket SeamTakeInheritedChannel(const char* variable, int* error) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return kNoSocket;
  const std::string text(value);
  // Removed from the C runtime's copy and the system's, so that no program started later
  // inherits it.
  (void)_putenv((std::string(variable) + "=").c_str());
  (void)SetEnvironmentVariableA(variable, nullptr);
  const std::size_t colon = text.find(':');
  unsigned port = 0;
  const char* digits_end = text.data() + (colon == std::string::npos ? text.size() : colon);
  const auto parsed = std::from_chars(text.data(), digits_end, port);
  const std::string key = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (parsed.ec != std::errc() || parsed.ptr != digits_end || port == 0 || port > 65535 ||
      key.size() != 2 * kKeyBytes) {
    *error = EINVAL;
    return kNoSocket;
  }
  if (const int rc = sys::StartNet(); rc != 0) {
    *error = rc;
    return kNoSocket;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = EMFILE;
    return kNoSocket;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const BOOL on = TRUE;
  if (SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0) == 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(s, key.data(), static_cast<int>(key.size()), 0) != static_cast<int>(key.size())) {
    closesocket(s);
    *error = ECONNREFUSED;
    return kNoSocket;
  }
  // As on the listening side: refused, small frames only wait a little.
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Socket>(s);
}

}  // namespace cpictcp

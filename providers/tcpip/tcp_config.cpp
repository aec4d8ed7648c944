// The TCP/IP provider's configuration file.
#include "tcp_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "tcp_seam.h"

namespace cpictcp {
namespace {

constexpr char kDefaultHost[] = "127.0.0.1";
constexpr std::size_t kMaxConfigBytes = 1 << 20;

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr(".@#$_-", c) != nullptr;
}

// A name of the file: also only the characters an SNA definition allows.
bool ValidName(NameField field, std::string_view name) {
  if (!FitsField(field, name)) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Paths follow the system's own rules (drive letters and both separators on Windows).
std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  return directory.empty() ? "." : directory.string();
}

// A relative rundir is taken from the file's directory; an absolute one stands as it is.
std::string ResolveRundir(const std::string& base_dir, std::string_view rundir) {
  return (std::filesystem::path(base_dir) / std::filesystem::path(rundir)).string();
}

bool ParseCount(std::string_view text, uint32_t minimum, uint32_t maximum, uint32_t* out) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < minimum ||
      value > maximum) {
    return false;
  }
  *out = value;
  return true;
}

bool ParsePin(std::string_view text, unsigned char out[kPinLength]) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  // Colons between the bytes, as some tools print fingerprints, are allowed.
  std::string digits;
  for (char c : text) {
    if (c != ':') digits.push_back(c);
  }
  if (digits.size() != 2 * kPinLength) return false;
  for (std::size_t i = 0; i < kPinLength; ++i) {
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, value, 16);
    if (error != std::errc() || end != digits.data() + 2 * i + 2) return false;
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (NamesEqual(host, "localhost") || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted decimal, four parts of at most three digits.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    uint32_t value = 0;
    if (!AllDigits(part) || part.size() > 3 || !ParseCount(part, 0, 255, &value)) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

const LuCredentials* Config::FindCredentials(std::string_view lu) const {
  for (const LuCredentials& entry : credentials) {
    if (NamesEqual(entry.lu, lu)) return &entry;
  }
  return nullptr;
}

bool Printable(std::string_view text) {
  for (char c : text) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

bool FitsField(NameField field, std::string_view text) {
  std::size_t minimum = 1, maximum = 0;
  switch (field) {
    case NameField::kLu:
      maximum = kMaxLuName;
      break;
    case NameField::kSymDest:
      maximum = kMaxSymDest;
      break;
    case NameField::kMode:
      minimum = 0;
      maximum = kMaxModeName;
      break;
    case NameField::kTpName:
      maximum = kMaxTpName;
      break;
    case NameField::kUserId:
      maximum = kMaxUserId;
      break;
  }
  return text.size() >= minimum && text.size() <= maximum && Printable(text);
}

std::string UpperCased(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = Upper(c);
  return upper;
}

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

std::string AddressText(const std::string& host, uint16_t port) {
  std::string text;
  SetPeerText(host.c_str(), std::to_string(port).c_str(), host.find(':') != std::string::npos,
              &text);
  return text;
}

bool ParseAddress(std::string_view text, std::string* host, uint16_t* port) {
  std::string_view host_part, port_part;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host_part = text.substr(0, colon);
    port_part = text.substr(colon + 1);
  }
  if (host_part.empty() || port_part.empty()) return false;
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(port_part.data(), port_part.data() + port_part.size(), value);
  if (error != std::errc() || end != port_part.data() + port_part.size() || value > 65535) {
    return false;
  }
  host->assign(host_part);
  *port = static_cast<uint16_t>(value);
  return true;
}

const LuEntry* Config::FindLu(std::string_view name) const {
  for (const LuEntry& lu : lus) {
    if (NamesEqual(lu.name, name)) return &lu;
  }
  return nullptr;
}

const SideInfo* Config::FindSide(std::string_view sym_dest) const {
  for (const SideInfo& side : sides) {
    if (NamesEqual(side.sym_dest, sym_dest)) return &side;
  }
  return nullptr;
}

const UserEntry* Config::FindUser(std::string_view user_id) const {
  for (const UserEntry& user : users) {
    if (user.user_id == user_id) return &user;
  }
  return nullptr;
}

uint32_t Config::MostIterations() const {
  uint32_t most = kMinIterations;
  for (const UserEntry& user : users) most = std::max(most, user.digest.iterations);
  return most;
}

bool Config::IsSecure(std::string_view tp_name) const {
  for (const std::string& tp : secure_tps) {
    if (tp == tp_name) return true;
  }
  return false;
}

const TpDefinition* Config::FindTp(std::string_view tp_name) const {
  for (const TpDefinition& tp : tps) {
    if (tp.tp_name == tp_name) return &tp;
  }
  return nullptr;
}

bool IsAbsoluteProgramPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && separator(path[0]) && separator(path[1])) return true;  // \\server\share
  return path.size() >= 3 &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && separator(path[2]);
}

bool ValidRunAsUser(std::string_view user) {
  if (user.empty() || user.size() > kMaxRunAsUser || user.front() == '-') return false;
  return std::all_of(user.begin(), user.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string Config::LocalLuName() const {
  const char* from_environment = std::getenv(kLocalLuVariable);
  if (from_environment != nullptr && from_environment[0] != '\0') return from_environment;
  return local_lu;
}

std::string Config::AddressFile(const LuEntry& lu) const {
  if (rundir.empty()) return {};
  return (std::filesystem::path(rundir) / (lu.name + ".addr")).string();
}

bool ParseConfig(std::string_view text, const std::string& base_dir, Config* config,
                 std::string* error) {
  Config parsed;
  parsed.path = config->path;
  int line_number = 0;
  auto fail = [&](const std::string& what) {
    *error = line_number > 0 ? "line " + std::to_string(line_number) + ": " + what : what;
    return false;
  };
  while (!text.empty()) {
    ++line_number;
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::vector<std::string_view> words = Split(line);
    if (words.empty() || words[0].front() == '#') continue;
    const std::string_view keyword = words[0];
    const std::size_t arguments = words.size() - 1;
    if (keyword == "lu") {
      if (arguments < 1 || arguments > 2) return fail("lu takes an LU name and an address");
      if (!ValidName(NameField::kLu, words[1])) return fail("bad LU name");
      if (parsed.FindLu(words[1]) != nullptr) return fail("LU defined twice");
      LuEntry lu{std::string(words[1]), kDefaultHost, 0};
      if (arguments == 2 && !ParseAddress(words[2], &lu.host, &lu.port)) {
        return fail("bad address, expected host:port");
      }
      parsed.lus.push_back(lu);
    } else if (keyword == "local") {
      if (arguments != 1 || !ValidName(NameField::kLu, words[1]))
        return fail("local takes an LU name");
      parsed.local_lu = words[1];
    } else if (keyword == "rundir") {
      if (arguments != 1) return fail("rundir takes a directory");
      parsed.rundir = ResolveRundir(base_dir, words[1]);
    } else if (keyword == "sidest") {
      if (arguments != 4) return fail("sidest takes a name, an LU name, a mode and a TP name");
      if (!ValidName(NameField::kSymDest, words[1])) return fail("bad symbolic destination name");
      if (parsed.FindSide(words[1]) != nullptr) return fail("symbolic destination defined twice");
      if (!ValidName(NameField::kLu, words[2])) return fail("bad LU name");
      if (!FitsField(NameField::kMode, words[3])) return fail("bad mode name");
      if (!FitsField(NameField::kTpName, words[4])) return fail("bad TP name");
      parsed.sides.push_back(SideInfo{std::string(words[1]), std::string(words[2]),
                                      std::string(words[3]), std::string(words[4])});
    } else if (keyword == "secure") {
      if (arguments != 1 || !FitsField(NameField::kTpName, words[1]))
        return fail("secure takes a TP name");
      parsed.secure_tps.emplace_back(words[1]);
    } else if (keyword == "tp") {
      if (arguments < 2) return fail("tp takes a TP name, a program and its arguments");
      if (!FitsField(NameField::kTpName, words[1])) return fail("bad TP name");
      if (parsed.FindTp(words[1]) != nullptr) return fail("TP defined twice");
      const std::string named = "tp " + std::string(words[1]) + ": ";
      // The program is an absolute path, so a word `as` before it can only be the user.
      std::size_t program = 2;
      std::string user;
      if (words[2] == "as") {
        if (arguments < 4) return fail(named + "as takes a user, and the program follows it");
        if (!ValidRunAsUser(words[3])) {
          return fail(named + "bad user '" + std::string(words[3]) +
                      "' (a login name of letters, digits, '.', '_' and '-', or a uid)");
        }
        user = words[3];
        program = 4;
      }
      if (!IsAbsoluteProgramPath(words[program])) {
        return fail(named + "the program must be an absolute path");
      }
      TpDefinition tp{std::string(words[1]), std::string(words[program]), {}, user};
      for (std::size_t i = program + 1; i < words.size(); ++i) tp.arguments.emplace_back(words[i]);
      parsed.tps.push_back(std::move(tp));
    } else if (keyword == "user") {
      if (arguments != 2) return fail("user takes a user id and a digest");
      if (!FitsField(NameField::kUserId, words[1])) return fail("bad user id");
      if (parsed.FindUser(words[1]) != nullptr) return fail("user defined twice");
      UserEntry user{std::string(words[1]), {}};
      if (!ParseDigest(words[2], &user.digest)) return fail("bad digest for user");
      parsed.users.push_back(user);
    } else if (keyword == "key" || keyword == "cert" || keyword == "pin" || keyword == "ca") {
      if (arguments != 2) return fail(std::string(keyword) + " takes an LU name and a value");
      if (!ValidName(NameField::kLu, words[1])) return fail("bad LU name");
      LuCredentials* entry = nullptr;
      for (LuCredentials& existing : parsed.credentials) {
        if (NamesEqual(existing.lu, words[1])) entry = &existing;
      }
      if (entry == nullptr) {
        parsed.credentials.push_back(LuCredentials{});
        entry = &parsed.credentials.back();
        entry->lu = words[1];
      }
      if (keyword == "pin") {
        if (entry->has_pin) return fail("pin given twice for an LU");
        if (!ParsePin(words[2], entry->pin)) {
          return fail("bad pin, expected sha256: and 64 hex digits");
        }
        entry->has_pin = true;
      } else {
        std::string* target = keyword == "key"    ? &entry->key_file
                              : keyword == "cert" ? &entry->cert_file
                                                  : &entry->ca_file;
        if (!target->empty()) return fail(std::string(keyword) + " given twice for an LU");
        *target = ResolveRundir(base_dir, words[2]);
      }
    } else if (keyword == "tls") {
      if (arguments != 1 || (words[1] != "on" && words[1] != "off")) {
        return fail("tls takes on or off");
      }
      parsed.tls = words[1] == "on";
    } else if (keyword == "log") {
      if (arguments != 1) return fail("log takes a file name or -");
      parsed.log_file = words[1] == "-" ? std::string() : ResolveRundir(base_dir, words[1]);
    } else if (keyword == "limit") {
      uint32_t* target = nullptr;
      if (arguments == 2 && words[1] == "connections") target = &parsed.limits.connections;
      if (arguments == 2 && words[1] == "conversations") target = &parsed.limits.conversations;
      if (arguments == 2 && words[1] == "checks") target = &parsed.limits.checks;
      if (arguments == 2 && words[1] == "handshakes") target = &parsed.limits.handshakes;
      if (arguments == 2 && words[1] == "handshakes-per-address") {
        target = &parsed.limits.handshakes_per_address;
      }
      if (arguments == 2 && words[1] == "checks-per-lu") target = &parsed.limits.checks_per_lu;
      uint32_t minimum = 1;
      if (arguments == 2 && words[1] == "sessions") {
        target = &parsed.limits.sessions;
        minimum = 0;
      }
      if (target == nullptr)
        return fail(
            "limit takes connections, conversations, handshakes, handshakes-per-address, checks, "
            "checks-per-lu or sessions and a number");
      if (!ParseCount(words[2], minimum, 100000, target)) {
        return fail("bad limit, expected 1 to 100000 (sessions: 0 to 100000)");
      }
    } else if (keyword == "timeout") {
      uint32_t* target = nullptr;
      uint32_t minimum = 1;
      if (arguments == 2 && words[1] == "connect") target = &parsed.limits.connect_seconds;
      if (arguments == 2 && words[1] == "handshake") target = &parsed.limits.handshake_seconds;
      if (arguments == 2 && words[1] == "keepalive") target = &parsed.limits.keepalive_seconds;
      if (arguments == 2 && words[1] == "session") target = &parsed.limits.session_seconds;
      if (arguments == 2 && words[1] == "record") target = &parsed.limits.record_seconds;
      if (arguments == 2 && words[1] == "idle") {
        target = &parsed.limits.idle_seconds;
        minimum = 0;
      }
      if (target == nullptr) {
        return fail(
            "timeout takes connect, handshake, keepalive, idle, record or session and seconds");
      }
      if (!ParseCount(words[2], minimum, 86400, target)) {
        return fail("bad timeout, expected seconds up to 86400");
      }
    } else {
      return fail("unknown statement '" + std::string(keyword.substr(0, 32)) + "'");
    }
  }
  line_number = 0;
  if (!parsed.local_lu.empty() && parsed.FindLu(parsed.local_lu) == nullptr) {
    return fail("local names an LU that has no lu statement");
  }
  for (const LuCredentials& entry : parsed.credentials) {
    if (parsed.FindLu(entry.lu) == nullptr) {
      return fail("key, cert, pin or ca for " + entry.lu + ", which has no lu statement");
    }
    if (entry.key_file.empty() != entry.cert_file.empty()) {
      return fail("LU " + entry.lu + " needs both a key and a cert statement");
    }
  }
  if (!parsed.tls) {
    // Without TLS nothing on the wire is protected; only the loopback interface keeps it on
    // this machine.
    for (const LuEntry& lu : parsed.lus) {
      if (!IsLoopbackHost(lu.host)) {
        return fail("tls off: LU " + lu.name + " is at " + lu.host +
                    ", not a loopback address; plain TCP is allowed only on loopback");
      }
    }
  }
  *config = std::move(parsed);
  return true;
}

int LoadConfig(Config* config, std::string* error) {
  const char* path = std::getenv(kConfigVariable);
  if (path == nullptr || path[0] == '\0') {
    *error = std::string(kConfigVariable) + " is not set";
    return ENOENT;
  }
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    const int code = errno != 0 ? errno : ENOENT;
    *error = std::string(path) + ": " + SeamErrorText(code);
    return code;
  }
  // The file decides which certificates, CAs and users are trusted: one that others may change
  // is refused, as a key that others may read is.
  FileOwnership ownership;
  if (SeamOpenFileOwnership(file, &ownership) == 0 && ownership.others_write) {
    (void)std::fclose(file);  // only read from: closing it cannot lose anything
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", ownership.mode);
    *error = std::string(path) + ": the configuration may be written by other users (mode " + mode +
             "); make it writable by its owner only (chmod go-w)";
    return EPERM;
  }
  // Read in pieces: a configuration is a few hundred bytes, and the limit only guards against
  // being pointed at something that is not one.
  std::string text;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= kMaxConfigBytes) {
    text.append(chunk, n);
  }
  const int read_error = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
  (void)std::fclose(file);  // only read from: closing it cannot lose anything
  if (read_error != 0) {
    *error = std::string(path) + ": " + SeamErrorText(read_error);
    return read_error;
  }
  if (text.size() > kMaxConfigBytes) {
    *error = std::string(path) + ": larger than 1 MiB";
    return EFBIG;
  }
  config->path = path;
  std::string why;
  if (!ParseConfig(text, DirectoryOf(path), config, &why)) {
    *error = std::string(path) + ": " + why;
    return EINVAL;
  }
  return 0;
}

std::shared_ptr<const Config> CurrentConfig(int* error_code, std::string* error) {
  struct Cache {
    std::mutex mutex;
    std::string path;
    FileStamp stamp;
    std::shared_ptr<const Config> config;
  };
  // Never destroyed: listener threads may ask while the process exits.
  static Cache* cache = new Cache;
  const char* path = std::getenv(kConfigVariable);
  FileStamp stamp;
  const bool stamped = path != nullptr && SeamFileStamp(path, &stamp) == 0;
  {
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (stamped && cache->config != nullptr && cache->path == path && cache->stamp == stamp) {
      return cache->config;
    }
  }
  auto loaded = std::make_shared<Config>();
  if (int rc = LoadConfig(loaded.get(), error); rc != 0) {
    *error_code = rc;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(cache->mutex);
  cache->path = path;
  // A file that changed while it was read keeps no stamp, so the next call reads it again.
  cache->stamp = stamped ? stamp : FileStamp{};
  cache->config = std::move(loaded);
  return cache->config;
}

}  // namespace cpictcp

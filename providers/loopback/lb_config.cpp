// The loopback provider's configuration file.
#include "lb_config.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace cpiclb {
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

bool IsPrintable(char c) {
  return c > ' ' && c < 0x7F;
}

bool ValidName(std::string_view name, std::size_t maxLength) {
  if (name.empty() || name.size() > maxLength) return false;
  for (char c : name) {
    if (!IsNameChar(c) || c == '\0') return false;
  }
  return true;
}

bool ValidText(std::string_view text, std::size_t maxLength) {
  if (text.empty() || text.size() > maxLength) return false;
  for (char c : text) {
    if (!IsPrintable(c)) return false;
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
std::string ResolveRundir(const std::string& baseDir, std::string_view rundir) {
  return (std::filesystem::path(baseDir) / std::filesystem::path(rundir)).string();
}

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool ParseAddress(std::string_view text, std::string* host, uint16_t* port) {
  std::string_view hostPart, portPart;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    hostPart = text.substr(1, close - 1);
    portPart = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
  }
  if (hostPart.empty() || portPart.empty()) return false;
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
  if (error != std::errc() || end != portPart.data() + portPart.size() || value > 65535) {
    return false;
  }
  host->assign(hostPart);
  *port = static_cast<uint16_t>(value);
  return true;
}

const LuEntry* Config::FindLu(std::string_view name) const {
  for (const LuEntry& lu : lus) {
    if (NamesEqual(lu.name, name)) return &lu;
  }
  return nullptr;
}

const SideInfo* Config::FindSide(std::string_view symDest) const {
  for (const SideInfo& side : sides) {
    if (NamesEqual(side.symDest, symDest)) return &side;
  }
  return nullptr;
}

const UserEntry* Config::FindUser(std::string_view userId) const {
  for (const UserEntry& user : users) {
    if (user.userId == userId) return &user;
  }
  return nullptr;
}

bool Config::IsSecure(std::string_view tpName) const {
  for (const std::string& tp : secureTps) {
    if (tp == tpName) return true;
  }
  return false;
}

std::string Config::LocalLuName() const {
  const char* fromEnvironment = std::getenv(kLocalLuVariable);
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  return localLu;
}

std::string Config::AddressFile(const LuEntry& lu) const {
  if (rundir.empty()) return {};
  return (std::filesystem::path(rundir) / (lu.name + ".addr")).string();
}

bool ParseConfig(std::string_view text, const std::string& baseDir, Config* config,
                 std::string* error) {
  Config parsed;
  parsed.path = config->path;
  int lineNumber = 0;
  auto fail = [&](const std::string& what) {
    *error = lineNumber > 0 ? "line " + std::to_string(lineNumber) + ": " + what : what;
    return false;
  };
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::vector<std::string_view> words = Split(line);
    if (words.empty() || words[0].front() == '#') continue;
    const std::string_view keyword = words[0];
    const std::size_t arguments = words.size() - 1;
    if (keyword == "lu") {
      if (arguments < 1 || arguments > 2) return fail("lu takes an LU name and an address");
      if (!ValidName(words[1], kMaxLuName)) return fail("bad LU name");
      if (parsed.FindLu(words[1]) != nullptr) return fail("LU defined twice");
      LuEntry lu{std::string(words[1]), kDefaultHost, 0};
      if (arguments == 2 && !ParseAddress(words[2], &lu.host, &lu.port)) {
        return fail("bad address, expected host:port");
      }
      parsed.lus.push_back(lu);
    } else if (keyword == "local") {
      if (arguments != 1 || !ValidName(words[1], kMaxLuName)) return fail("local takes an LU name");
      parsed.localLu = words[1];
    } else if (keyword == "rundir") {
      if (arguments != 1) return fail("rundir takes a directory");
      parsed.rundir = ResolveRundir(baseDir, words[1]);
    } else if (keyword == "sidest") {
      if (arguments != 4) return fail("sidest takes a name, an LU name, a mode and a TP name");
      if (!ValidName(words[1], kMaxSymDest)) return fail("bad symbolic destination name");
      if (parsed.FindSide(words[1]) != nullptr) return fail("symbolic destination defined twice");
      if (!ValidName(words[2], kMaxLuName)) return fail("bad LU name");
      if (!ValidText(words[3], kMaxModeName)) return fail("bad mode name");
      if (!ValidText(words[4], kMaxTpName)) return fail("bad TP name");
      parsed.sides.push_back(SideInfo{std::string(words[1]), std::string(words[2]),
                                      std::string(words[3]), std::string(words[4])});
    } else if (keyword == "secure") {
      if (arguments != 1 || !ValidText(words[1], kMaxTpName)) return fail("secure takes a TP name");
      parsed.secureTps.emplace_back(words[1]);
    } else if (keyword == "user") {
      if (arguments != 2) return fail("user takes a user id and a digest");
      if (!ValidText(words[1], kMaxUserId)) return fail("bad user id");
      if (parsed.FindUser(words[1]) != nullptr) return fail("user defined twice");
      UserEntry user{std::string(words[1]), {}};
      if (!ParseDigest(words[2], &user.digest)) return fail("bad digest for user");
      parsed.users.push_back(user);
    } else {
      return fail("unknown statement '" + std::string(keyword.substr(0, 32)) + "'");
    }
  }
  if (!parsed.localLu.empty() && parsed.FindLu(parsed.localLu) == nullptr) {
    lineNumber = 0;
    return fail("local names an LU that has no lu statement");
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
    *error = std::string(path) + ": " + std::strerror(code);
    return code;
  }
  // Read in pieces: a configuration is a few hundred bytes, and the limit only guards against
  // being pointed at something that is not one.
  std::string text;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() <= kMaxConfigBytes) {
    text.append(chunk, n);
  }
  const int readError = std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(file);
  if (readError != 0) {
    *error = std::string(path) + ": " + std::strerror(readError);
    return readError;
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

}  // namespace cpiclb

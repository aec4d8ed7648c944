// zeplbcert: makes an LU's TLS key and self-signed certificate for the loopback provider, and
// prints the configuration lines that name them and pin the certificate.
//
//   zeplbcert [-d <days>] [-o <folder>] <lu-name>   new <lu-name>.key and <lu-name>.crt
//   zeplbcert -p <certificate> <lu-name>            the pin line for an existing certificate
//
// The key file is created readable by its owner only and never overwritten. The LU that owns
// the key needs the key and cert lines; every partner LU needs the pin line (the certificate
// itself stays with its LU).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "lb_config.h"
#include "lb_tls.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultDays = 825;
constexpr int kMaxDays = 36500;

int Usage() {
  std::fprintf(stderr,
               "usage: zeplbcert [-d <days>] [-o <folder>] <lu-name>\n"
               "       zeplbcert -p <certificate> <lu-name>\n"
               "Makes <folder>/<lu-name>.key and <lu-name>.crt (a P-256 key and a self-signed\n"
               "certificate, valid %d days unless -d says otherwise) and prints the key, cert\n"
               "and pin lines for the loopback provider's configuration; with -p, only the pin\n"
               "line of an existing certificate.\n",
               kDefaultDays);
  return kExitUsage;
}

bool ValidLu(std::string_view name) {
  if (name.empty() || name.size() > cpiclb::kMaxLuName) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr(".@#$_-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int days = kDefaultDays;
  std::string folder = ".";
  std::string existing;
  std::string lu;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if ((argument == "-d" || argument == "-o" || argument == "-p") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (argument == "-o") {
        folder = value;
      } else if (argument == "-p") {
        existing = value;
      } else {
        char* end = nullptr;
        const long parsed = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || parsed < 1 || parsed > kMaxDays) {
          return Usage();
        }
        days = static_cast<int>(parsed);
      }
    } else if (!argument.empty() && argument[0] != '-' && lu.empty()) {
      lu = argument;
    } else {
      return Usage();
    }
  }
  if (!ValidLu(lu)) return Usage();
  std::string pin;
  std::string why;
  if (!existing.empty()) {
    if (!cpiclb::SeamTlsCertificatePin(existing, &pin, &why)) {
      std::fprintf(stderr, "zeplbcert: %s\n", why.c_str());
      return kExitFailure;
    }
    std::printf("pin %s sha256:%s\n", lu.c_str(), pin.c_str());
    return 0;
  }
  std::error_code error;
  const std::filesystem::path base = std::filesystem::absolute(folder, error);
  if (error) {
    std::fprintf(stderr, "zeplbcert: %s: %s\n", folder.c_str(), error.message().c_str());
    return kExitFailure;
  }
  const std::string keyFile = (base / (lu + ".key")).string();
  const std::string certFile = (base / (lu + ".crt")).string();
  if (!cpiclb::SeamTlsMakeSelfSigned(lu, keyFile, certFile, days, &pin, &why)) {
    std::fprintf(stderr, "zeplbcert: %s\n", why.c_str());
    return kExitFailure;
  }
  std::printf("key %s %s\ncert %s %s\npin %s sha256:%s\n", lu.c_str(), keyFile.c_str(), lu.c_str(),
              certFile.c_str(), lu.c_str(), pin.c_str());
  return 0;
}

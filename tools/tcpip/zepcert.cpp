// zepcert: makes an LU's TLS key and self-signed certificate for the TCP/IP provider, and
// prints the configuration lines that name them and pin the certificate.
//
//   zepcert [-d <days>] [-o <folder>] <lu-name>   new <lu-name>.key and <lu-name>.crt
//   zepcert -p <certificate> <lu-name>            the pin line for an existing certificate
//
// The key file is created readable by its owner only and never overwritten. The LU that owns
// the key needs the key and cert lines; every partner LU needs the pin line (the certificate
// itself stays with its LU).
#include <cstdio>
#include <filesystem>
#include <string>

#include "command_line.h"
#include "output.h"
#include "self_signed.h"
#include "tcp_config.h"
#include "tcp_tls.h"

namespace {

constexpr char kTool[] = "zepcert";
constexpr uint32_t kDefaultDays = 825;
constexpr uint32_t kMaxDays = 36500;

// The tool itself; main runs it so that no exception ends the process.
int Run(int argc, char** argv) {
  uint32_t days = kDefaultDays;
  std::string folder = ".";
  std::string existing;
  std::string lu;
  CLI::App app(
      "Makes <folder>/<lu-name>.key and <lu-name>.crt (a P-256 key and a self-signed\n"
      "certificate) and prints the key, cert and pin lines for the TCP/IP provider's\n"
      "configuration; with -p, only the pin line of an existing certificate.",
      kTool);
  app.add_option("-d,--days", days,
                 "days the certificate is valid (default " + std::to_string(kDefaultDays) + ")")
      ->type_name("N")
      ->check(CLI::Range(uint32_t{1}, kMaxDays));
  app.add_option("-o,--folder", folder, "where the two files are made (default .)")
      ->type_name("FOLDER");
  app.add_option("-p,--pin-of", existing, "print the pin line of this certificate instead")
      ->type_name("CERT");
  app.add_option("lu-name", lu, "the LU, as its lu line names it")
      ->type_name("LU")
      ->required()
      ->check(zeptool::NameOf(cpictcp::kMaxLuName));
  zeptool::AddVersion(app, kTool);
  if (const int code = zeptool::ParseCommandLine(app, argc, argv); code >= 0) return code;

  std::string pin;
  std::string why;
  if (!existing.empty()) {
    if (!cpictcp::SeamTlsCertificatePin(existing, &pin, &why)) {
      std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
      return zeptool::kExitFailed;
    }
    std::printf("pin %s sha256:%s\n", lu.c_str(), pin.c_str());
    return zeptool::OutputWritten(kTool) ? 0 : zeptool::kExitFailed;
  }
  std::error_code error;
  const std::filesystem::path base = std::filesystem::absolute(folder, error);
  if (error) {
    std::fprintf(stderr, "%s: %s: %s\n", kTool, folder.c_str(), error.message().c_str());
    return zeptool::kExitFailed;
  }
  const std::string key_file = (base / (lu + ".key")).string();
  const std::string cert_file = (base / (lu + ".crt")).string();
  if (!cpictcp::MakeSelfSigned(lu, key_file, cert_file, static_cast<int>(days), &pin, &why)) {
    std::fprintf(stderr, "%s: %s\n", kTool, why.c_str());
    return zeptool::kExitFailed;
  }
  std::printf("key %s %s\ncert %s %s\npin %s sha256:%s\n", lu.c_str(), key_file.c_str(), lu.c_str(),
              cert_file.c_str(), lu.c_str(), pin.c_str());
  return zeptool::OutputWritten(kTool) ? 0 : zeptool::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  return zeptool::GuardedMain(kTool, Run, argc, argv);
}

// Linux: the key and certificate through OpenSSL.
#include "self_signed.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "posix/tcp_openssl.h"
#include "tcp_seam.h"
#include "tcp_tls.h"

namespace cpictcp {
namespace {

// A file of our own: created new (an existing file or a link at the name is refused), with
// the given permissions.
std::FILE* CreateNew(const std::string& path, mode_t mode, std::string* why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = path + ": " + SeamErrorText(errno);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    *why = path + ": " + SeamErrorText(errno);
    close(fd);
  }
  return file;
}

}  // namespace

bool MakeSelfSigned(const std::string& name, const std::string& key_file,
                    const std::string& cert_file, int days, std::string* pin, std::string* why) {
  StartOpenSsl();
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  bool ok = false;
  unsigned char serial[16];
  std::FILE* key_out = nullptr;
  std::FILE* cert_out = nullptr;
  X509V3_CTX extensions;
  const std::string alternative = "DNS:" + name;
  X509_EXTENSION* san = nullptr;
  if (key == nullptr || certificate == nullptr || RAND_bytes(serial, sizeof serial) != 1) {
    *why = LastError("key");
    goto done;
  }
  serial[0] &= 0x7F;  // a positive serial number
  {
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool set = number != nullptr &&
                     BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    if (!set) {
      *why = LastError("certificate");
      goto done;
    }
  }
  X509_set_version(certificate, 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(days) * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
  san = X509V3_EXT_conf_nid(nullptr, &extensions, NID_subject_alt_name, alternative.c_str());
  if (san == nullptr || X509_add_ext(certificate, san, -1) != 1 ||
      X509_sign(certificate, key, EVP_sha256()) == 0) {
    *why = LastError("certificate");
    goto done;
  }
  key_out = CreateNew(key_file, 0600, why);
  if (key_out == nullptr) goto done;
  if (PEM_write_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    *why = LastError(key_file.c_str());
    goto done;
  }
  cert_out = CreateNew(cert_file, 0644, why);
  if (cert_out == nullptr) goto done;
  if (PEM_write_X509(cert_out, certificate) != 1) {
    *why = LastError(cert_file.c_str());
    goto done;
  }
  ok = true;
done:
  if (key_out != nullptr && std::fclose(key_out) != 0 && ok) {
    *why = key_file + ": " + SeamErrorText(errno);
    ok = false;
  }
  if (cert_out != nullptr && std::fclose(cert_out) != 0 && ok) {
    *why = cert_file + ": " + SeamErrorText(errno);
    ok = false;
  }
  X509_EXTENSION_free(san);
  X509_free(certificate);
  EVP_PKEY_free(key);
  ERR_clear_error();
  // The pin as the provider computes it from the file, so that the two can never differ.
  return ok && SeamTlsCertificatePin(cert_file, pin, why);
}

}  // namespace cpictcp

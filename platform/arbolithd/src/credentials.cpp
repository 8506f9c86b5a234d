/*
 * Supplies the secrets the server starts with: passwords from the settings, the environment or
 * random bytes, and a self-signed certificate with its key on disk. Both password getters fall
 * back on DrawnPassword and tell through *generated whether it was used, so the caller knows to
 * show that password. Since drawing is the last resort, an empty result means failure.
 * EnsureCertificate works apart from them: it completes and signs the certificate in memory before
 * it writes either file.
 */
#include "credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "settings.h"

namespace arbolithd {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes through a file opened with the given mode, replacing what was there.
bool WritePem(const std::string& path, mode_t mode, bool (*write)(FILE*, void*), void* what) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  bool ok = write(f, what);
  // fclose stands first so that it runs after a failed write too; it flushes the buffer, and an
  // error there counts as a failed write.
  return std::fclose(f) == 0 && ok;
}

std::string DrawnPassword(bool* generated) {
  static const char alphabet[] =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  unsigned char random[20];
  // Without random bytes the result is empty and *generated stays false, as both callers set it.
  if (RAND_bytes(random, sizeof random) != 1) return {};
  std::string password;
  // sizeof counts the closing NUL; less that one, the indexes run from 0 to 56: byte 60 gives 60 %
  // 57 = 3, a 'D'.
  for (unsigned char b : random) password.push_back(alphabet[b % (sizeof alphabet - 1)]);
  *generated = true;
  return password;
}

}  // namespace

std::string TakeEnvironmentPassword(const char* name) {
  std::string value;
  // Copied first, because getenv points into the very bytes the loop below clears.
  if (const char* env = std::getenv(name)) value = env;
  // unsetenv only takes the entries out of the list: their bytes stay where
  // the process was started with them, readable in /proc/<pid>/environ.
  // Every entry of the name is wiped, a variable given twice included.
  const size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The '=' must follow at once, so a longer name that begins the same is left alone. The wipe
    // starts behind it, which keeps the name for unsetenv to match.
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      char* bytes = *entry + length + 1;
      OPENSSL_cleanse(bytes, std::strlen(bytes));
    }
  }
  // Every program the server starts inherits its environment.
  ::unsetenv(name);
  return value;
}

std::string AdminPassword(bool* generated) {
  *generated = false;
  // Taken out of the environment whether or not the setting wins.
  std::string fromEnvironment = TakeEnvironmentPassword("ARBOLITH_ADMIN_PASSWORD");
  std::string given = Param("q7r.admin.password", "");
  if (!given.empty()) return given;
  if (!fromEnvironment.empty()) return fromEnvironment;
  return DrawnPassword(generated);
}

std::string NetworkTreePassword(const std::string& tree, bool* generated) {
  *generated = false;
  std::string given = Param(("q7r.network." + tree + ".password").c_str(), "");
  if (!given.empty()) return given;
  return DrawnPassword(generated);
}

bool EnsureCertificate(const std::string& certFile, const std::string& keyFile,
                       std::string* error) {
  // One file without the other counts as none: both are made anew, so that key and certificate
  // match.
  if (Exists(certFile) && Exists(keyFile)) return true;
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  uint64_t serial = 0;
  // Version value 2 means X.509 v3, which the extension below needs. The shift clears the serial's
  // top bit and the | 1 rules out zero: 0 becomes 1, 8 becomes 5.
  bool ok = key && cert &&
            RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1 &&
            X509_set_version(cert.get(), 2) &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), (serial >> 1) | 1) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825) &&
            X509_set_pubkey(cert.get(), key.get());
  if (ok) {
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                    0) &&
         X509_set_issuer_name(cert.get(), name);
  }
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                              "DNS:localhost,IP:127.0.0.1");
    // X509_add_ext stores a copy, so san is freed here whether or not it was added.
    ok = san && X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  // Signed last, since the signature covers every field set above; X509_sign returns the
  // signature's length, hence the > 0.
  ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  // The key first, readable by the owner only; the certificate marks completion.
  ok = ok &&
       WritePem(keyFile, 0600,
                [](FILE* f, void* k) {
                  return PEM_write_PrivateKey(f, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                              nullptr, nullptr) == 1;
                },
                key.get()) &&
       WritePem(certFile, 0644,
                [](FILE* f, void* c) { return PEM_write_X509(f, static_cast<X509*>(c)) == 1; },
                cert.get());
  if (!ok) *error = "cannot make the server certificate " + certFile;
  return ok;
}

}  // namespace arbolithd

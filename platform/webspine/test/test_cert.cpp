/*
 * Builds a P-256 key and a self-signed certificate in memory, exports both as PEM and writes them
 * to a new directory under /tmp. GetTestCert runs Make on its first call and hands the same result
 * to later callers. A failing GnuTLS call becomes an exception through Check, and the files are
 * removed when the static holder is destroyed at normal exit.
 */
#include "test_cert.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <stdlib.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace wstest {
namespace {

void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Takes over the buffer that an export2 call allocated, so each datum may be passed only once. The
// explicit size means the copy needs no terminating NUL.
std::string ToString(const gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

TestCert Make() {
  TestCert result;
  char pattern[] = "/tmp/webspine-cert-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  result.dir = pattern;
  result.cert_file = result.dir + "/cert.pem";
  result.key_file = result.dir + "/key.pem";

  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  Check(gnutls_x509_privkey_init(&key), "privkey init");
  Check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "generate");
  Check(gnutls_x509_crt_init(&crt), "crt init");
  Check(gnutls_x509_crt_set_version(crt, 3), "version");
  const unsigned char serial[] = {0x01, 0x23};
  Check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  const time_t now = time(nullptr);
  // Starting an hour back tolerates a peer whose clock runs a little behind.
  Check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  Check(gnutls_x509_crt_set_expiration_time(crt, now + 24 * 3600), "expiration");
  Check(gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr), "dn");
  Check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                             GNUTLS_FSAN_SET),
        "san");
  Check(gnutls_x509_crt_set_key(crt, key), "set key");
  // A CA certificate with no path length limit (-1), so that it can stand as its own issuer.
  Check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints");
  Check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
        "usage");
  // Issuer and subject are the same certificate. Signing comes last because the signature covers
  // the fields set above.
  Check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");

  gnutls_datum_t cert_pem, key_pem;
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem), "export cert");
  Check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem), "export key");
  result.cert_pem = ToString(cert_pem);
  const std::string key_text = ToString(key_pem);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  // Each temporary stream is flushed and closed at the end of its statement, so the files are
  // complete before Make returns.
  std::ofstream(result.cert_file) << result.cert_pem;
  std::ofstream(result.key_file) << key_text;
  return result;
}

}  // namespace

const TestCert& GetTestCert() {
  struct Owned {
    TestCert cert = Make();
    ~Owned() {
      // rmdir removes only an empty directory, so both files go first.
      remove(cert.cert_file.c_str());
      remove(cert.key_file.c_str());
      rmdir(cert.dir.c_str());
    }
  };
  // Initialised once even if several threads call at the same time; if Make throws, the next call
  // tries again.
  static const Owned owned;
  return owned.cert;
}

}  // namespace wstest

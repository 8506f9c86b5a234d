// A throwaway self-signed certificate for "localhost", made with GnuTLS and
// written to PEM files in a fresh temporary directory.
#pragma once
#include <string>

namespace wstest {

struct TestCert {
  std::string dir;
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
};

// Made once per test program; the files live until the program ends.
const TestCert& GetTestCert();

}  // namespace wstest

// Fuzzes the reading and checks of client-supplied credentials, Authorization
// values and user names, checking what the stack relies on rather than only
// that nothing crashes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "basic_credentials.h"

namespace {

std::string EncodeUtf8(const std::wstring& wide) {
  std::string out;
  for (wchar_t wc : wide) {
    const auto cp = static_cast<uint32_t>(wc);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // A header value decodes to a name without a colon, or to nothing.
  std::string decoded_name, decoded_password;
  if (webspine::DecodeBasicCredentials(input, &decoded_name, &decoded_password)) {
    if (decoded_name.find(':') != std::string::npos) abort();
  } else if (!decoded_name.empty() || !decoded_password.empty()) {
    abort();
  }

  // Decoded text splits at its first colon.
  const size_t colon = input.find(':');
  const std::string name(input.substr(0, colon));
  const std::string password(colon == std::string_view::npos ? "" : input.substr(colon + 1));
  if (webspine::AcceptableCredentials(name, password)) {
    // What reaches the authenticator: a bounded, printable name and a
    // non-empty password, both free of NULs.
    if (name.empty() || name.size() > webspine::kMaxUserName || HasControl(name) ||
        password.empty() || password.size() > webspine::kMaxPassword || HasControl(password)) {
      abort();
    }
  }

  const std::string_view scheme = webspine::AuthorizationScheme(input);
  if (scheme.find(' ') != std::string_view::npos || input.find(scheme) == std::string_view::npos) {
    abort();
  }

  std::wstring wide;
  if (webspine::Utf8ToWide(input, &wide) && EncodeUtf8(wide) != input) abort();
  return 0;
}

#include "basic_credentials.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>

#include "header_names.h"

namespace webspine {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: length a multiple of 4, padding only at the end.
bool DecodeBase64(std::string_view in, std::string* out) {
  out->clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out->push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(triple & 0xff));
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view AuthorizationScheme(std::string_view header) {
  header = TrimSpaces(header);
  const size_t end = header.find_first_of(" \t");
  return end == std::string_view::npos ? header : header.substr(0, end);
}

bool ParseBasicCredentials(std::string_view header, std::string* name,
                           std::string* password) {
  name->clear();
  password->clear();
  header = TrimSpaces(header);
  const std::string_view scheme = AuthorizationScheme(header);
  if (!EqualsIgnoreCase(scheme, "Basic")) return false;
  const std::string_view encoded = TrimSpaces(header.substr(scheme.size()));
  std::string decoded;
  if (!DecodeBase64(encoded, &decoded)) {
    Wipe(&decoded);
    return false;
  }
  const size_t colon = decoded.find(':');
  bool ok = colon != std::string::npos && colon > 0 && colon <= kMaxUserName &&
            decoded.size() - colon - 1 <= kMaxPassword;
  if (ok) {
    const std::string_view user(decoded.data(), colon);
    const std::string_view pass(decoded.data() + colon + 1, decoded.size() - colon - 1);
    ok = !pass.empty() && !HasControl(user) && !HasControl(pass);
    if (ok) {
      name->assign(user);
      password->assign(pass);
    }
  }
  Wipe(&decoded);
  return ok;
}

bool Utf8ToWide(std::string_view text, std::wstring* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      extra = 2;
    } else if ((c & 0xf8) == 0xf0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= text.size() && extra > 0) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out->push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return true;
}

bool CredentialDigest(const std::string& name, const std::string& password,
                      unsigned char (&digest)[32]) {
  struct Key {
    unsigned char bytes[32];
    bool ok;
  };
  static const Key key = [] {
    Key k{};
    k.ok = gnutls_rnd(GNUTLS_RND_KEY, k.bytes, sizeof k.bytes) == 0;
    return k;
  }();
  if (!key.ok) return false;
  std::string text = name;
  text.push_back('\0');  // no name/password split can collide with another
  text += password;
  const bool ok = gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.bytes, sizeof key.bytes, text.data(),
                                   text.size(), digest) == 0;
  Wipe(&text);
  return ok;
}

void Wipe(std::string* secret) {
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace webspine

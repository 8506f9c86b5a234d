/*
 * Turns a Basic Authorization header into a name and password, checks such pairs, converts UTF-8
 * to wide characters and makes keyed digests. Decoding and acceptance are separate steps:
 * DecodeBasicCredentials lets empty parts and control characters through, and
 * AcceptableCredentials turns them down. The only state kept between calls is the digest key.
 */
#include "basic_credentials.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>


namespace webspine {
namespace {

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

// Value of a base64 digit, or -1.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padding optional; false on anything else.
bool DecodeBase64(std::string_view text, std::string* out) {
  size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  // A lone last digit carries 6 bits, too few for a byte. Padding, when present, must fill the
  // group of four: "QQ" and "QQ==" pass, "QQ=" does not.
  if (text.size() % 4 == 1 || (padding != 0 && (text.size() + padding) % 4 != 0)) return false;
  out->reserve(text.size() / 4 * 3 + 3);  // no reallocation leaves a copy behind
  unsigned bits = 0, count = 0;
  for (unsigned char c : text) {
    const int digit = Base64Digit(c);
    if (digit < 0) return false;
    // Only the lowest `count` bits are still unread; older ones shift out harmlessly. For "TW", 19
    // and 22 give 1238 with count 12, and 1238 >> 4 is 77, 'M'.
    bits = (bits << 6) | static_cast<unsigned>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool DecodeBasicCredentials(std::string_view header, std::string* name, std::string* password) {
  Wipe(name);
  Wipe(password);
  header = TrimSpaces(header);
  const std::string_view scheme = AuthorizationScheme(header);
  if (!IEquals(scheme, "Basic")) return false;
  std::string decoded;
  const bool readable = DecodeBase64(TrimSpaces(header.substr(scheme.size())), &decoded);
  // The first colon splits, so a password may hold colons: "a:b:c" gives "a" and "b:c".
  const size_t colon = decoded.find(':');
  const bool ok = readable && colon != std::string::npos;
  if (ok) {
    name->assign(decoded, 0, colon);
    password->assign(decoded, colon + 1);
  }
  // Wiped on failure too, since bad base64 can leave the bytes decoded before the bad digit.
  Wipe(&decoded);
  return ok;
}

std::string_view AuthorizationScheme(std::string_view header) {
  header = TrimSpaces(header);
  const size_t end = header.find_first_of(" \t");
  return end == std::string_view::npos ? header : header.substr(0, end);
}

bool AcceptableCredentials(std::string_view name, std::string_view password) {
  return !name.empty() && name.size() <= kMaxUserName && !password.empty() &&
         password.size() <= kMaxPassword && !HasControl(name) && !HasControl(password);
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
    // The last continuation byte sits at i + extra and must lie inside the text; a final 0xc3
    // fails here.
    if (i + extra >= text.size() && extra > 0) return false;  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    // Indexed by the count of continuation bytes, the minimum rejects over-long forms: 0xc0 0x80
    // decodes to 0, below 0x80.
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
  // Made once, on the first call, even when threads race for it. A failure is kept as well: every
  // later call then returns false.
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
  // A plain memset could be optimised away here. It runs before clear(), which sets the size to
  // zero and would leave nothing to overwrite.
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
  secret->clear();
}

}  // namespace webspine

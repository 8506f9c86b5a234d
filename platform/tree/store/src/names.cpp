/*
 * Splits, joins, folds and parses dotted names, and converts text between UTF-8 and UTF-16.
 * SplitName cuts a full name at its unescaped dots but leaves the escapes in the components, so
 * JoinName can put them together again; SplitRelativeName then resolves the escapes as it breaks
 * one component into its typed parts. No function keeps state. Those that return a status clear
 * their output first and may leave it partly filled when they return kIllegalName.
 */
#include "treestore/names.h"

#include "treestore/status.h"

namespace treestore {

int SplitName(std::u16string_view dn, std::vector<std::u16string>* components) {
  components->clear();
  if (!dn.empty() && dn.front() == u'.') dn.remove_prefix(1);
  // A trailing unescaped dot closes the name; count the backslashes before it.
  if (!dn.empty() && dn.back() == u'.') {
    // An odd number of backslashes escapes the dot: a\. keeps it, while a\\. ends in an escaped
    // backslash and loses it.
    size_t slashes = 0;
    for (size_t i = dn.size() - 1; i > 0 && dn[i - 1] == u'\\'; --i) ++slashes;
    if (slashes % 2 == 0) dn.remove_suffix(1);
  }
  if (dn.empty()) return kIllegalName;
  std::u16string cur;
  for (size_t i = 0; i < dn.size(); ++i) {
    char16_t c = dn[i];
    if (c == u'\\') {
      if (i + 1 >= dn.size()) return kIllegalName;
      cur.push_back(c);
      cur.push_back(dn[++i]);
    } else if (c == u'.') {
      // Catches two dots in a row, and a second leading dot, as only one is removed above.
      if (cur.empty()) return kIllegalName;
      components->push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (cur.empty()) return kIllegalName;
  components->push_back(std::move(cur));
  return kOk;
}

std::u16string JoinName(const std::vector<std::u16string>& components) {
  std::u16string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) out.push_back(u'.');
    const std::u16string& c = components[i];
    for (size_t j = 0; j < c.size(); ++j) {
      // Lets both forms in: a.b comes out as a\.b, and a\.b stays as it is. A lone backslash at
      // the end has no partner and is copied.
      if (c[j] == u'\\' && j + 1 < c.size()) {  // already escaped: keep the pair
        out.push_back(c[j]);
        out.push_back(c[++j]);
      } else {
        if (c[j] == u'.') out.push_back(u'\\');
        out.push_back(c[j]);
      }
    }
  }
  return out;
}

// Adds 32 to A-Z and to the Latin-1 capitals, so 0xC9 becomes 0xE9. 0xD7 is the multiplication
// sign and has no small form. Other characters stay, and the length never changes.
static char16_t FoldUnit(char16_t c) {
  if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
  return c;
}

std::u16string FoldName(std::u16string_view rdn) {
  std::u16string out(rdn);
  for (auto& c : out) c = FoldUnit(c);
  return out;
}

// Position of the first "=" that no backslash escapes.
static size_t TypeSeparator(std::u16string_view rdn) {
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (rdn[i] == u'\\') {
      ++i;
    } else if (rdn[i] == u'=') {
      return i;
    }
  }
  return std::u16string_view::npos;
}

// The result is a view into the caller's text and lives no longer than that; an untyped name comes
// back whole.
std::u16string_view RdnValue(std::u16string_view rdn) {
  size_t eq = TypeSeparator(rdn);
  return eq == std::u16string_view::npos ? rdn : rdn.substr(eq + 1);
}

bool IsTypedRdn(std::u16string_view rdn) {
  return TypeSeparator(rdn) != std::u16string_view::npos;
}

// CN=Bob+OU=Lab gives two typed parts. An escaped +, = or dot becomes an ordinary character of the
// value.
int SplitRelativeName(std::u16string_view rdn, std::vector<RdnPart>* parts) {
  parts->clear();
  if (rdn.empty()) return kIllegalName;
  RdnPart cur;
  bool sawEquals = false;
  auto finish = [&]() -> int {
    // Rejects "CN=", "=Bob" and an empty part beside a plus sign.
    if (cur.value.empty() || (cur.typed && cur.type.empty())) return kIllegalName;
    parts->push_back(std::move(cur));
    cur = RdnPart();
    sawEquals = false;
    return kOk;
  };
  for (size_t i = 0; i < rdn.size(); ++i) {
    char16_t c = rdn[i];
    if (c == u'\\') {
      if (++i == rdn.size()) return kIllegalName;
      cur.value.push_back(rdn[i]);
    } else if (c == u'+') {
      if (int st = finish()) return st;
    } else if (c == u'=') {
      if (sawEquals) return kIllegalName;
      sawEquals = true;
      cur.typed = true;
      // The text before "=" was gathered as a value, and only now turns out to be the type.
      cur.type = std::move(cur.value);
      cur.value.clear();
    } else if (c == u'.' || c == 0) {
      return kIllegalName;
    } else {
      cur.value.push_back(c);
    }
  }
  return finish();
}

int Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return kIllegalName;
    }
    if (i + len > in.size()) return kIllegalName;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return kIllegalName;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each length, which rules out overlong forms: C0 80 decodes to 0,
    // below the 0x80 that two bytes require.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kIllegalName;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      out->push_back(char16_t(0xD800 + (cp >> 10)));
      out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(char16_t(cp));
    }
    i += len;
  }
  return kOk;
}

int Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right after it; a low one on its own is refused below.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return kIllegalName;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return kIllegalName;
    }
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return kOk;
}

}  // namespace treestore

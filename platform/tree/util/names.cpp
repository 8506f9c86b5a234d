// Splitting names at unescaped delimiters and comparing them part by part.
#include "tree/names.h"
#include "tree/codes.h"
#include "tree/unitext.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Text = std::u16string;

// Positions in the delimiter table.
constexpr int kSeparator = 2;
constexpr int kPartJoin = 4;
constexpr int kTypeMark = 5;
// The highest position used, so a caller's delimiter table must hold at least eight units.
constexpr int kEscape = 7;

struct Part {
  Text type;  // folded; empty when untyped
  Text value;  // folded
};

// Splits at unescaped `mark`, keeping escapes in the fields.
std::vector<Text> split(const Text& s, char16_t mark, char16_t escape) {
  // There is one field from the start, so even an empty string splits into one empty field.
  std::vector<Text> fields(1);
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape at the very end has nothing to protect and is kept as an ordinary character.
    if (s[i] == escape && i + 1 < s.size()) {
      fields.back() += s[i];
      fields.back() += s[++i];
    } else if (s[i] == mark) {
      fields.emplace_back();
    } else {
      fields.back() += s[i];
    }
  }
  return fields;
}

bool isDelimiter(char16_t c, const uint16_t* d) {
  for (int i = kSeparator; i <= kEscape; ++i)
    if (c == d[i]) return true;
  return false;
}

// Folds the value; an escape before an ordinary character does not count,
// one before a delimiter does (an escaped "." is not a bare one).
Text foldValue(const Text& s, const uint16_t* d) {
  Text out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == d[kEscape] && i + 1 < s.size()) {
      ++i;
      // With "\" as the escape, "A\B" folds to "ab" but "A\.B" to "a\.b".
      if (isDelimiter(s[i], d)) out += s[i - 1];
    }
    out += static_cast<char16_t>(DSuniFold(s[i]));
  }
  return out;
}

std::vector<Part> parseRdn(const Text& rdn, const uint16_t* d) {
  std::vector<Part> parts;
  for (const Text& field : split(rdn, d[kPartJoin], d[kEscape])) {
    std::vector<Text> typed = split(field, d[kTypeMark], d[kEscape]);
    Part p;
    if (typed.size() >= 2) {
      p.type = foldValue(typed[0], d);
      // The value is all that follows the first type mark, so "CN=a=b" has type "cn" and value
      // "a=b". The split keeps escapes, so the length of typed[0] is also its length in the field.
      p.value = foldValue(field.substr(typed[0].size() + 1), d);
    } else {
      p.value = foldValue(field, d);
    }
    parts.push_back(std::move(p));
  }
  // Ordering by value lets samePart compare by position, so "CN=a+OU=b" matches "OU=b+CN=a".
  std::sort(parts.begin(), parts.end(), [](const Part& x, const Part& y) { return x.value < y.value; });
  return parts;
}

// A missing type matches any type, so this is not transitive: "x" matches both "CN=x" and "OU=x",
// which don't match each other.
bool samePart(const Part& x, const Part& y) {
  return x.value == y.value && (x.type.empty() || y.type.empty() || x.type == y.type);
}

bool sameRdnText(const Text& a, const Text& b, const uint16_t* d) {
  std::vector<Part> pa = parseRdn(a, d), pb = parseRdn(b, d);
  if (pa.size() != pb.size()) return false;
  for (size_t i = 0; i < pa.size(); ++i)
    if (!samePart(pa[i], pb[i])) return false;
  return true;
}

Text toText(const uint16_t* s) { return Text(reinterpret_cast<const char16_t*>(s)); }

// Drops one leading and one unescaped trailing separator.
Text trimDn(Text s, const uint16_t* d) {
  if (!s.empty() && s.front() == d[kSeparator]) s.erase(0, 1);
  if (!s.empty() && s.back() == d[kSeparator]) {
    size_t escapes = 0;
    // Escapes pair up, so only an odd run before the separator escapes it: in "a\." it stays, in
    // "a\\." it goes.
    for (size_t i = s.size() - 1; i > 0 && s[i - 1] == d[kEscape]; --i) ++escapes;
    if (escapes % 2 == 0) s.pop_back();
  }
  return s;
}

}  // namespace

extern "C" int SameRDN(const uint16_t* delims, const uint16_t* a, const uint16_t* b) {
  if (!delims || !a || !b) return 0;
  return sameRdnText(toText(a), toText(b), delims) ? 1 : 0;
}

// Names match when they have equally many components and each pair matches in order. Null
// arguments count as different.
extern "C" int SameDN(const uint16_t* delims, const uint16_t* a, const uint16_t* b) {
  if (!delims || !a || !b) return 0;
  std::vector<Text> ra = split(trimDn(toText(a), delims), delims[kSeparator], delims[kEscape]);
  std::vector<Text> rb = split(trimDn(toText(b), delims), delims[kSeparator], delims[kEscape]);
  if (ra.size() != rb.size()) return 0;
  for (size_t i = 0; i < ra.size(); ++i)
    if (!sameRdnText(ra[i], rb[i], delims)) return 0;
  return 1;
}

extern "C" const uint16_t anythingName[11] = {'[', 'A', 'n', 'y', 't', 'h', 'i', 'n', 'g', ']', 0};
extern "C" const uint16_t nothingName[10] = {'[', 'N', 'o', 't', 'h', 'i', 'n', 'g', ']', 0};

extern "C" int SameNameString(uint32_t kindA, const uint16_t* a, uint32_t kindB, const uint16_t* b) {
  if (!a || !b || kindA != kindB) return 0;
  // Only this kind compares text; for any other kind even equal strings give 0.
  if (kindA == DS_NAME_KIND_SCHEMA) return DSuniicmp(a, b) == 0 ? 1 : 0;
  return 0;
}

namespace {

// True when the component names the tree: bare, or typed "T=".
bool namesTree(const Text& component, const Text& tree) {
  const uint16_t* d = DotDelims;
  std::vector<Text> typed = split(component, d[kTypeMark], d[kEscape]);
  // A typed component is compared with the typed tree name, so for tree ACME "T=acme" names the
  // tree and "O=acme" does not.
  Text wanted = typed.size() >= 2 ? Text(u"T") + char16_t(d[kTypeMark]) + tree : tree;
  return sameRdnText(component, wanted, d);
}

}  // namespace

// Rewrites the name in place with a separator at both ends and the tree as last component. For
// tree ACME, "admin.org" becomes ".admin.org.ACME.", "admin.acme" becomes ".admin.acme." and an
// empty name ".ACME.". The array must have room for DS_FULL_NAME_UNITS units, since the result may
// be longer than the input.
extern "C" int EnsureFullDN(uint16_t* name, const uint16_t* treeName) {
  if (!name || !treeName || !treeName[0]) return DS_ERR_BAD_ARGUMENT;
  const uint16_t* d = DotDelims;
  Text tree = toText(treeName);
  if (tree.size() >= DS_FULL_NAME_UNITS) return DS_ERR_BAD_ARGUMENT;
  for (char16_t c : tree)
    if (c == d[kSeparator] || c == d[kEscape]) return DS_ERR_BAD_ARGUMENT;
  size_t length = 0;
  while (length < DS_FULL_NAME_UNITS && name[length]) ++length;
  // No terminator was found within the limit, so the name's end is unknown.
  if (length == DS_FULL_NAME_UNITS) return DS_ERR_INVALID;

  Text body = trimDn(Text(reinterpret_cast<const char16_t*>(name), length), d);
  // A dangling escape would take the closing separator into the value.
  size_t escapes = 0;
  for (size_t i = body.size(); i > 0 && body[i - 1] == d[kEscape]; --i) ++escapes;
  if (escapes % 2) return DS_ERR_INVALID;
  Text full(1, char16_t(d[kSeparator]));
  if (!body.empty()) {
    std::vector<Text> parts = split(body, d[kSeparator], d[kEscape]);
    full += body;
    full += char16_t(d[kSeparator]);
    if (!namesTree(parts.back(), tree)) {
      full += tree;
      full += char16_t(d[kSeparator]);
    }
  } else {
    full += tree;
    full += char16_t(d[kSeparator]);
  }
  // Checked before the first unit is written, so a refused name stays as it was.
  if (full.size() + 1 > DS_FULL_NAME_UNITS) return DS_ERR_BUFFER_TOO_SMALL;
  for (size_t i = 0; i < full.size(); ++i) name[i] = full[i];
  name[full.size()] = 0;
  return DS_OK;
}

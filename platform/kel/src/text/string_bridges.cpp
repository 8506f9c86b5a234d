// KelString and KelByteArray: the library's constructors and the operations
// of the strings' bridge functions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kel/kel.h"
#include "kelobj/bridge.h"
#include "text/string_obj.h"
#include "text/utf.h"

namespace kel {

const std::u16string* TextOf(KelString const& s) {
  auto* o = As<StringObj>(ImplOf(s));
  return o == nullptr ? nullptr : &o->text();
}

// Unlike the getBytes bridges, which put '?' for a character above 0x7F, this keeps other letters
// as UTF-8 sequences.
std::string Utf8Of(KelString const& s) {
  const std::u16string* t = TextOf(s);
  return t == nullptr ? std::string() : Utf16ToUtf8(*t);
}

KelString MakeString(std::u16string text) {
  return Wrap<KelString>(new StringObj(std::move(text)));
}

KelString MakeStringUtf8(std::string_view utf8) { return MakeString(Utf8ToUtf16(utf8)); }

namespace {

// The same lookup as TextOf, for the bare self pointer that a bridge function receives. Null means
// there is no StringObj behind it, and the bridges pick their own answer for that case, such as 0,
// -1 or an empty wrapper.
const std::u16string* Self(KelObject* self) {
  auto* o = As<StringObj>(self);
  return o == nullptr ? nullptr : &o->text();
}

// One byte per character; a character above 0x7F becomes '?', so a name with
// other letters can never read as a different ASCII name.
char NarrowChar(char16_t c) { return c < 0x80 ? static_cast<char>(c) : '?'; }

// Changes A to Z only; other letters, accented ones too, stay as they are. One unit maps to one
// unit, so a converted string keeps its length.
char16_t Lower(char16_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
char16_t Upper(char16_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

bool EqualIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int Find(const std::u16string* t, std::u16string_view what, int from) {
  // A start equal to the length is allowed: an empty text is found there, so searching "abc" from
  // 3 gives 3 for "" and -1 for "c". The sign is checked before the cast, which would turn a
  // negative number into a huge one.
  if (t == nullptr || from < 0 || static_cast<size_t>(from) > t->size()) return -1;
  size_t at = t->find(what, static_cast<size_t>(from));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int FindLast(const std::u16string* t, std::u16string_view what, int from) {
  if (t == nullptr || from < 0) return -1;
  // from is the last position where a match may begin, and a value past the end means the whole
  // text is searched. In "abcabc", "bc" from 3 gives 1, since the later match begins at 4.
  size_t at = t->rfind(what, static_cast<size_t>(from));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

// An empty wrapper counts as a text of length zero here. Searches and prefix tests built on this
// view therefore match it, where equals would answer 0.
std::u16string_view View(KelString const& s) {
  const std::u16string* t = TextOf(s);
  return t == nullptr ? std::u16string_view() : std::u16string_view(*t);
}

}  // namespace
}  // namespace kel

namespace {
using kel::As;
using kel::ByteArrayObj;
using kel::EqualIgnoreCase;
using kel::Find;
using kel::FindLast;
using kel::ImplOf;
using kel::Lower;
using kel::MakeString;
using kel::MakeStringUtf8;
using kel::NarrowChar;
using kel::Self;
using kel::StringObj;
using kel::TextOf;
using kel::Upper;
using kel::Utf8ToUtf16;
using kel::View;
}  // namespace

KelString::KelString(char const* text)
    : KelObject(static_cast<KelDummy*>(nullptr), static_cast<KelDummy*>(nullptr)) {
  // A null text leaves the wrapper empty, while "" makes a StringObj of length 0; TextOf tells the
  // two apart.
  if (text != nullptr) Rebind(*this, new StringObj(Utf8ToUtf16(text)));
}

KelString::KelString(char const* text, int offset, int count)
    : KelObject(static_cast<KelDummy*>(nullptr), static_cast<KelDummy*>(nullptr)) {
  if (text == nullptr || offset < 0 || count < 0) return;
  size_t len = std::strlen(text);
  // offset and count are bytes of the UTF-8 input, not characters, and are cut to what is there:
  // "abcdef" with offset 4 and count 10 gives "ef". A cut inside a multi-byte sequence leaves
  // stray bytes, which Utf8ToUtf16 takes one unit each.
  size_t from = std::min(static_cast<size_t>(offset), len);
  size_t n = std::min(static_cast<size_t>(count), len - from);
  Rebind(*this, new StringObj(Utf8ToUtf16(std::string_view(text + from, n))));
}

KelString KelKeptString(char const* text) {
  if (text == nullptr) return KelString();
  static std::mutex mu;
  // Never freed: kept strings outlive every module that asked for one.
  static auto* kept = new std::unordered_map<std::string, StringObj*>();
  // Held over both lookup and insertion, so two threads asking for the same new text get the same
  // object.
  std::lock_guard lock(mu);
  // A new text first gets a null entry. If building the object throws, the entry stays null and
  // the next call tries again.
  StringObj*& obj = (*kept)[text];
  if (obj == nullptr) {
    auto fresh = std::make_unique<StringObj>(Utf8ToUtf16(text));
    fresh->Keep();
    obj = fresh.release();
  }
  return kel::Wrap<KelString>(static_cast<KelObject*>(obj));
}

KelString::KelString(signed char* text) : KelString(reinterpret_cast<char const*>(text)) {}

KelString KelString::valueOf(int value) { return MakeStringUtf8(std::to_string(value)); }

int bridgeKelRString_length(KelObject* self) {
  const std::u16string* t = Self(self);
  return t == nullptr ? 0 : static_cast<int>(t->size());
}

// Copies the characters from begin up to but not including end as single bytes, the first one to
// buffer[offset]. With "abc", begin 1 and end 4 it writes b, c and a zero; with end 3 no zero is
// written. The buffer's size is not known here, so the caller must have room for the whole range.
void bridgeKelRString_getBytes(KelObject* self, int begin, int end, signed char* buffer,
                               int offset) {
  const std::u16string* t = Self(self);
  if (t == nullptr || buffer == nullptr || begin < 0 || offset < 0) return;
  // Positions up to length() are characters; position length() is the
  // terminating zero. Anything beyond is not copied.
  int last = std::min(end, static_cast<int>(t->size()) + 1);
  for (int i = begin; i < last; ++i) {
    buffer[offset + (i - begin)] =
        static_cast<signed char>(i < static_cast<int>(t->size()) ? NarrowChar((*t)[i]) : 0);
  }
}

// One byte per UTF-16 unit, so the array is as long as length(); a character stored as a surrogate
// pair becomes two '?'.
KelByteArray bridgeKelRString_getBytes(KelObject* self) {
  const std::u16string* t = Self(self);
  if (t == nullptr) return KelByteArray();
  std::string bytes;
  bytes.reserve(t->size());
  for (char16_t c : *t) bytes.push_back(NarrowChar(c));
  return Wrap<KelByteArray>(new ByteArrayObj(std::move(bytes)));
}

KelByteArray bridgeKelRString_getBytes(KelObject* self, KelString const&) {
  return bridgeKelRString_getBytes(self);
}

// Points into the array's own bytes: writes through it change the object, and it must not be used
// after the object is gone. The two casts below share the same memory.
char* bridgeKelRByteArray_operatorcharPtr(KelObject* self) {
  auto* o = As<ByteArrayObj>(self);
  return o == nullptr ? nullptr : o->data();
}
signed char* bridgeKelRByteArray_operatorsignedcharPtr(KelObject* self) {
  return reinterpret_cast<signed char*>(bridgeKelRByteArray_operatorcharPtr(self));
}
unsigned char* bridgeKelRByteArray_operatorunsignedcharPtr(KelObject* self) {
  return reinterpret_cast<unsigned char*>(bridgeKelRByteArray_operatorcharPtr(self));
}

unsigned long bridgeKelRString_equals(KelObject* self, KelString const& other) {
  const std::u16string* a = Self(self);
  const std::u16string* b = TextOf(other);
  return (a != nullptr && b != nullptr && *a == *b) ? 1 : 0;
}

unsigned long bridgeKelRString_equals(KelObject* self, KelObject const& other) {
  const std::u16string* a = Self(self);
  auto* b = As<StringObj>(ImplOf(other));
  return (a != nullptr && b != nullptr && *a == b->text()) ? 1 : 0;
}

unsigned long bridgeKelRString_equalsIgnoreCase(KelObject* self, KelString const& other) {
  const std::u16string* a = Self(self);
  const std::u16string* b = TextOf(other);
  return (a != nullptr && b != nullptr && EqualIgnoreCase(*a, *b)) ? 1 : 0;
}

int bridgeKelRString_compareTo(KelObject* self, KelString const& other) {
  std::u16string_view a = Self(self) ? std::u16string_view(*Self(self)) : std::u16string_view();
  // Orders by UTF-16 unit value, not by alphabet, so "Z" (90) sorts before "a" (97). Missing texts
  // compare as empty, so two empty wrappers give 0 here although equals does not call them equal.
  int c = a.compare(View(other));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

KelString bridgeKelRString_concat(KelObject* self, KelString const& other) {
  const std::u16string* a = Self(self);
  if (a == nullptr) return KelString();
  std::u16string joined = *a;
  joined.append(View(other));
  return MakeString(std::move(joined));
}

KelString bridgeKelRString_operatorPlus(KelObject* self, KelString const& other) {
  return bridgeKelRString_concat(self, other);
}

unsigned short bridgeKelRString_charAt(KelObject* self, int at) {
  const std::u16string* t = Self(self);
  if (t == nullptr || at < 0 || static_cast<size_t>(at) >= t->size()) return 0;
  return (*t)[at];
}

int bridgeKelRString_hashCode(KelObject* self) {
  const std::u16string* t = Self(self);
  unsigned h = 0;
  if (t != nullptr) {
    // Unsigned arithmetic wraps on overflow, where signed overflow would be undefined. "ab" gives
    // 31 * 97 + 98 = 3105.
    for (char16_t c : *t) h = 31 * h + c;
  }
  return static_cast<int>(h);
}

int bridgeKelRString_indexOf(KelObject* self, unsigned short c) {
  return Find(Self(self), std::u16string(1, c), 0);
}
int bridgeKelRString_indexOf(KelObject* self, unsigned short c, int from) {
  return Find(Self(self), std::u16string(1, c), from);
}
int bridgeKelRString_indexOf(KelObject* self, KelString const& s) {
  return Find(Self(self), View(s), 0);
}
int bridgeKelRString_indexOf(KelObject* self, KelString const& s, int from) {
  return Find(Self(self), View(s), from);
}
int bridgeKelRString_lastIndexOf(KelObject* self, unsigned short c) {
  return FindLast(Self(self), std::u16string(1, c), 0x7fffffff);
}
int bridgeKelRString_lastIndexOf(KelObject* self, unsigned short c, int from) {
  return FindLast(Self(self), std::u16string(1, c), from);
}
int bridgeKelRString_lastIndexOf(KelObject* self, KelString const& s) {
  return FindLast(Self(self), View(s), 0x7fffffff);
}
int bridgeKelRString_lastIndexOf(KelObject* self, KelString const& s, int from) {
  return FindLast(Self(self), View(s), from);
}

unsigned long bridgeKelRString_startsWith(KelObject* self, KelString const& s, int from) {
  const std::u16string* t = Self(self);
  std::u16string_view p = View(s);
  if (t == nullptr || from < 0 || static_cast<size_t>(from) > t->size()) return 0;
  // Both substr calls cut to what is left, so a tail shorter than the prefix just compares
  // unequal. "cabin" from 2 leaves "bin", which starts with "bi".
  return std::u16string_view(*t).substr(from).substr(0, p.size()) == p ? 1 : 0;
}
unsigned long bridgeKelRString_startsWith(KelObject* self, KelString const& s) {
  return bridgeKelRString_startsWith(self, s, 0);
}
unsigned long bridgeKelRString_endsWith(KelObject* self, KelString const& s) {
  const std::u16string* t = Self(self);
  std::u16string_view p = View(s);
  // Checked first, since the subtraction below would wrap for a suffix longer than the text.
  if (t == nullptr || p.size() > t->size()) return 0;
  return std::u16string_view(*t).substr(t->size() - p.size()) == p ? 1 : 0;
}

KelString bridgeKelRString_substring(KelObject* self, int begin, int end) {
  const std::u16string* t = Self(self);
  // A bad range gives an empty wrapper, while begin equal to end gives a real string of length 0.
  // For "hello", 1 and 3 give "el".
  if (t == nullptr || begin < 0 || end < begin || static_cast<size_t>(end) > t->size()) {
    return KelString();
  }
  return MakeString(t->substr(begin, end - begin));
}
KelString bridgeKelRString_substring(KelObject* self, int begin) {
  return bridgeKelRString_substring(self, begin, bridgeKelRString_length(self));
}

KelString bridgeKelRString_toLowerCase(KelObject* self) {
  const std::u16string* t = Self(self);
  if (t == nullptr) return KelString();
  std::u16string s = *t;
  std::transform(s.begin(), s.end(), s.begin(), Lower);
  return MakeString(std::move(s));
}
KelString bridgeKelRString_toUpperCase(KelObject* self) {
  const std::u16string* t = Self(self);
  if (t == nullptr) return KelString();
  std::u16string s = *t;
  std::transform(s.begin(), s.end(), s.begin(), Upper);
  return MakeString(std::move(s));
}
KelString bridgeKelRString_toLowerCase(KelObject* self, KelString const&) {
  return bridgeKelRString_toLowerCase(self);
}
KelString bridgeKelRString_toUpperCase(KelObject* self, KelString const&) {
  return bridgeKelRString_toUpperCase(self);
}

KelString bridgeKelRString_trim(KelObject* self) {
  const std::u16string* t = Self(self);
  if (t == nullptr) return KelString();
  // Cuts units up to U+0020 at both ends, so tabs and line breaks go too. In an all-blank text b
  // reaches e, the second loop does nothing and the result is a string of length 0.
  size_t b = 0, e = t->size();
  while (b < e && (*t)[b] <= u' ') ++b;
  while (e > b && (*t)[e - 1] <= u' ') --e;
  return MakeString(t->substr(b, e - b));
}

KelString bridgeKelRString_replace(KelObject* self, unsigned short from, unsigned short to) {
  const std::u16string* t = Self(self);
  if (t == nullptr) return KelString();
  std::u16string s = *t;
  std::replace(s.begin(), s.end(), static_cast<char16_t>(from), static_cast<char16_t>(to));
  return MakeString(std::move(s));
}

void bridgeKelRString_getChars(KelObject* self, int begin, int end, unsigned short* dest,
                               int offset) {
  const std::u16string* t = Self(self);
  if (t == nullptr || dest == nullptr || begin < 0 || offset < 0) return;
  // Unlike getBytes, this stops at the last character and writes no terminating zero.
  int last = std::min(end, static_cast<int>(t->size()));
  for (int i = begin; i < last; ++i) dest[offset + (i - begin)] = (*t)[i];
}

KelString bridgeKelRObject_toString(KelObject* self) {
  if (auto* s = As<StringObj>(self)) return MakeString(s->text());
  return KelString();
}

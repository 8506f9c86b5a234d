/*
 * Moves texts and bytes between a request's parameters element and plain C++ strings. Reading a
 * local text goes in two steps, first the child's UTF-16 units and then their conversion to the
 * code page. Each reader clears its output before filling it, and the converters size their
 * buffers for the longest possible result.
 */
#include "param_text.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "tree/codepage.h"

namespace tvconn {

namespace {

bool Empty(const KelObject& o) { return o == nullptr; }

}  // namespace

bool ReadText16(KelDOMElement& params, const char* name, std::u16string& text) {
  text.clear();
  KelDOMElement child = params.get(KelString(name));
  if (Empty(child)) return false;
  KelString s = child.getString();
  if (Empty(s)) return true;
  int n = s.length();
  if (n <= 0) return true;
  text.resize(static_cast<size_t>(n));
  s.getChars(0, n, reinterpret_cast<unsigned short*>(text.data()), 0);
  return true;
}

bool ToLocal(const std::u16string& text, std::string& local) {
  local.clear();
  // At most three bytes per unit (a surrogate pair gives four for two).
  std::vector<char> out(text.size() * 3 + 1);
  std::u16string source = text;  // terminated copy
  if (UniToLocal(0, 0, 0, 0, reinterpret_cast<const uint16_t*>(source.c_str()), out.size(),
                 out.data()) != 0) {
    return false;
  }
  local.assign(out.data());
  return true;
}

bool FromLocal(const std::string& local, std::u16string& text) {
  text.clear();
  // A UTF-8 sequence of one to three bytes gives one unit and one of four bytes gives two, so the
  // byte count bounds the units. The call takes the room in bytes: "abc" gets 4 units, passed as
  // 8.
  std::vector<uint16_t> out(local.size() + 1);
  if (UniFromLocal(0, 0, 0, 0, local.c_str(), out.size() * 2, out.data()) != 0) return false;
  text.assign(reinterpret_cast<const char16_t*>(out.data()));
  return true;
}

// When the child is absent, `text` keeps what it held, because only ToLocal clears it. A caller
// that must tell an absent child from an unconvertible one has to look for the child itself.
bool ReadLocalText(KelDOMElement& params, const char* name, std::string& text) {
  std::u16string wide;
  if (!ReadText16(params, name, wide)) return false;
  bool ok = ToLocal(wide, text);
  return ok;
}

bool WriteBinary(KelDOMElement& params, const char* name, const void* bytes, size_t size) {
  KelBinary bin(KelGetObject(0x40001, 0));
  if (Empty(bin)) return false;
  if (size > 0) {
    bin.write(static_cast<signed char*>(const_cast<void*>(bytes)), 0, static_cast<int>(size));
  }
  bin.close();
  bin.setNodeName(KelString(name));
  params.set(bin);
  return true;
}

bool ReadBinary(KelDOMElement& params, const char* name, size_t limit, std::string& bytes) {
  bytes.clear();
  KelIOStream stream(params.get(KelString(name)));
  if (Empty(stream)) return false;
  int n = stream.length();
  // The length is tested before the resize, so a child over the limit costs no memory.
  if (n < 0 || static_cast<size_t>(n) > limit) return false;
  bytes.resize(static_cast<size_t>(n));
  int got = n > 0 ? stream.read(reinterpret_cast<signed char*>(bytes.data()), 0, n) : 0;
  stream.close();
  if (got != n) return false;
  return true;
}

void RemoveChildren(KelDOMElement& params, const char* name) {
  // Bounded, so an element that refuses the removal cannot hold us here.
  for (int guard = 0; guard < 1024; ++guard) {
    KelDOMElement child = params.get(KelString(name));
    if (Empty(child)) return;
    KelDOMNode node(child);
    params.removeChild(node);
  }
}

void Wipe(std::string& secret) {
  // Writes through a volatile pointer count as visible effects, so the zeros are stored although
  // the string is cleared right after.
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace tvconn

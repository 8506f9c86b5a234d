/*
 * Converts bytes to padded base64 and back. Encoding sizes the output once and fills it through a
 * pointer; decoding looks each character up in a table built at compile time and gathers sextets
 * until four of them yield up to three bytes. The decoder is strict about padding and leftover
 * bits, so apart from whitespace a value has a single accepted text.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace kelxml::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers lie above 63, so neither can be mistaken for a sextet.
constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSkip;
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

void AppendBase64(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  // Four characters per started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  for (const char ch : text) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v == kSkip) continue;
    // '=' is kInvalid in the table, so it must be caught before the check below.
    if (ch == '=') {
      // Padding only completes a group that has at least two sextets.
      if (have < 2 || ++padding > 2) return false;
      acc <<= 6;
      if (++have == 4) {
        // "TQ==" gives acc 0x4D0000, the byte 'M'; "TR==" gives 0x4D1000 and is refused for its
        // low bits.
        out.push_back(static_cast<char>(acc >> 16));
        if (padding == 1) out.push_back(static_cast<char>(acc >> 8));
        // Bits below the last encoded byte must be zero, so one text means one value.
        if ((padding == 1 ? (acc & 0xFF) : (acc & 0xFFFF)) != 0) return false;
        have = 0;
        acc = 0;
      }
      continue;
    }
    if (v == kInvalid || padding > 0) return false;  // nothing may follow the padding
    acc = (acc << 6) | v;
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      have = 0;
      acc = 0;
    }
  }
  // An unfinished group fails, with earlier bytes left in out; empty text succeeds.
  return have == 0;
}

}  // namespace kelxml::detail

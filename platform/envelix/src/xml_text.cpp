/*
 * Moves text and bytes between the object library and std::string, and holds the small text
 * helpers. Parsing and writing XML both pass through a binary stream object, by way of NewBinary
 * and BytesOf.
 */
#include "xml_text.h"

#include <algorithm>

#include "kelobj/utf8.h"

namespace envelix {
namespace {

constexpr int kClassBinary = 0x40001;
constexpr int kClassParser = 0x40035;
constexpr int kClassWriter = 0x4011F;

}  // namespace

std::string Utf8Of(const KelString& text) { return KelUtf8(text); }

std::string BytesOf(KelDOMElement element) {
  if (element == nullptr) return {};
  KelIOStream stream(element);
  stream.close();  // read from the first byte
  int n = stream.length();
  if (n <= 0) return {};
  std::string bytes(static_cast<size_t>(n), '\0');
  int got = stream.read(reinterpret_cast<signed char*>(bytes.data()), 0, n);
  // Keeps only what was really read, so a short or failed read leaves no padding zeros.
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  stream.close();
  return bytes;
}

KelBinary NewBinary(const char* name, std::string_view bytes) {
  KelBinary b(KelGetObject(kClassBinary, 0));
  if (b == nullptr) return b;
  b.setNodeName(KelString(name));
  size_t at = 0;
  while (at < bytes.size()) {  // write takes an int count
    // Chunks stay at 1 GiB to fit an int: 2.5 GiB goes out as 1, 1 and 0.5.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - at, 1 << 30));
    b.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data() + at)), 0, chunk);
    at += static_cast<size_t>(chunk);
  }
  b.close();
  return b;
}

// On failure *out keeps its former value.
bool WriteXml(KelDOMNode node, std::string* out) {
  if (node == nullptr) return false;
  KelDOMWriter writer(KelGetObject(kClassWriter, 0));
  KelBinary sink(KelGetObject(kClassBinary, 0));
  if (writer == nullptr || sink == nullptr) return false;
  if (writer.serializeAsXML(node, sink) != 0) return false;
  *out = BytesOf(sink);
  return true;
}

KelDOMDocument ParseXml(std::string_view text) {
  KelXMLParser parser(KelGetObject(kClassParser, 0));
  KelBinary source = NewBinary("Body", text);
  if (parser == nullptr || source == nullptr) return KelDOMDocument();
  return parser.buildObjects(source);
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Tab, LF and CR become character references because a parser would otherwise turn them into
      // spaces in attributes, and CR into LF in content.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Other control characters cannot appear in XML at all.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += '?';
        } else {
          // Bytes of multi-byte UTF-8 arrive here unchanged; without the unsigned cast above, a
          // signed char would make them negative and turn them into '?'.
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string Trim(const std::string& s) {
  size_t from = s.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return {};
  size_t to = s.find_last_not_of(" \t\r\n");
  return s.substr(from, to - from + 1);
}

bool ReadNumber(const std::string& text, long long lo, long long hi, long long* out) {
  std::string t = Trim(text);
  // Allows 18 digits plus a minus sign; the largest, 999999999999999999, fits a long long. Leading
  // zeros count towards the limit, and a plus sign is refused below as a non-digit.
  if (t.empty() || t.size() > 19 || (t[0] != '-' && t.size() > 18)) return false;
  size_t i = t[0] == '-' ? 1 : 0;
  // A lone "-" has no digits.
  if (i == t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  // The sign is applied last: " -42 " is trimmed, builds 4, then 42, and becomes -42 before the
  // range check.
  if (t[0] == '-') v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace envelix

#include "xml_text.h"

#include <vector>

namespace envelix {
namespace {

constexpr int kClassBinary = 0x40001;
constexpr int kClassParser = 0x40035;
constexpr int kClassWriter = 0x4011F;

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Utf8Of(const KelString& text) {
  int n = text == nullptr ? 0 : text.length();
  if (n <= 0) return {};
  std::vector<unsigned short> units(static_cast<size_t>(n));
  text.getChars(0, n, units.data(), 0);
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

std::string BytesOf(KelDOMElement element) {
  if (element == nullptr) return {};
  KelIOStream stream(element);
  stream.close();  // read from the first byte
  int n = stream.length();
  if (n <= 0) return {};
  std::string bytes(static_cast<size_t>(n), '\0');
  int got = stream.read(reinterpret_cast<signed char*>(bytes.data()), 0, n);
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
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - at, 1 << 30));
    b.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data() + at)), 0, chunk);
    at += static_cast<size_t>(chunk);
  }
  b.close();
  return b;
}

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
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Other control characters cannot appear in XML at all.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += '?';
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

}  // namespace envelix

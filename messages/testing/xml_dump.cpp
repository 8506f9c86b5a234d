#include "xml_dump.h"

#include <stdio.h>

#include "kelobj/library.h"
#include "kelobj/utf8.h"

namespace tvmsgtest {
namespace {

bool Empty(KelObject const& o) { return o == static_cast<KelBridgeToObject*>(nullptr); }

std::string Utf8(KelString const& s) { return KelUtf8(s); }

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The attributes as the object library's writer puts them in a start tag:
// ` a="v" b="w"`, in their order. A shallow copy is written, so the element's
// children and bytes stay unread.
std::string Attributes(KelDOMElement& element) {
  KelDOMElement copy(element.cloneNode(0));
  KelDOMWriter writer(KelGetObject(0x4011F, 0));
  if (Empty(copy) || Empty(writer)) return "";
  KelIOStream out = KelBinary(KelGetObject(0x40001, 0));
  writer.serializeAsXML(copy, out);
  out.close();
  int n = out.length();
  std::string xml(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) out.read(reinterpret_cast<signed char*>(xml.data()), 0, n);
  size_t nameEnd = xml.find_first_of(" />");
  size_t tagEnd = xml.find('>');
  if (nameEnd == std::string::npos || tagEnd == std::string::npos || xml[nameEnd] != ' ') {
    return "";
  }
  if (tagEnd > 0 && xml[tagEnd - 1] == '/') --tagEnd;
  std::string attrs = xml.substr(nameEnd, tagEnd - nameEnd);
  // The writer's own mark for how it wrote a binary's bytes is not an
  // attribute of the element.
  size_t mark = attrs.find(" kel.encoding=\"");
  if (mark != std::string::npos) attrs.erase(mark, attrs.find('"', mark + 15) + 1 - mark);
  return attrs;
}

}  // namespace

std::string BinaryBytes(KelBinary bin) {
  if (Empty(bin)) return "";
  int n = bin.length();
  if (n <= 0) return "";
  std::string bytes(static_cast<size_t>(n), '\0');
  int got = bin.read(reinterpret_cast<signed char*>(bytes.data()), 0, n);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  bin.close();  // back to the first byte for the next reader
  return bytes;
}

std::string DumpXml(KelDOMElement element) {
  if (Empty(element)) return "";
  std::string out = "<" + Utf8(element.getNodeName()) + Attributes(element);
  std::string inner;
  if (element.getClassID() == 0x40001) {
    inner = Printable(BinaryBytes(KelBinary(element)));
  } else {
    KelDOMNodeList children = element.getChildNodes();
    int nc = Empty(children) ? 0 : children.getLength();
    bool hasElements = false;
    for (int i = 0; i < nc; ++i) {
      KelDOMNode c = children.item(i);
      if (!Empty(c) && c.getNodeType() == 1) {
        hasElements = true;
        inner += DumpXml(KelDOMElement(c));
      }
    }
    if (!hasElements) inner = Printable(Utf8(element.getString()));
  }
  return out + ">" + inner + "</" + Utf8(element.getNodeName()) + ">";
}

}  // namespace tvmsgtest

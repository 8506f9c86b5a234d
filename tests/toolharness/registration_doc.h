// Reading a tool's registration document in its tests: the golden file with
// one event per line, and the attributes and children of its elements.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kelobj/utf8.h"

namespace regdoc {

// The document's XML with a line break before each event and the params'
// end, so the golden file and its diff read one event per line.
inline std::string OneEventPerLine(const std::string& xml) {
  std::string lines;
  for (size_t i = 0; i < xml.size(); ++i) {
    if (xml.compare(i, 16, "<TVR:tvToolEvent") == 0 || xml.compare(i, 9, "</params>") == 0) {
      lines += '\n';
    }
    lines += xml[i];
  }
  return lines;
}

// The golden file's text without its final line breaks; with the
// environment variable `rewrite` set, `lines` is written to it first (after
// a deliberate change).
inline std::string Golden(const std::string& path, const std::string& lines,
                          const char* rewrite) {
  if (std::getenv(rewrite) != nullptr) std::ofstream(path) << lines << "\n";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline std::string Attr(KelDOMElement e, const char* name) {
  return KelUtf8(e.getAttribute(KelString(name)));
}

inline std::string Child(KelDOMElement e, const char* name) {
  KelDOMElement c = e.get(KelString(name));
  return c == nullptr ? "<none>" : KelUtf8(c.getString());
}

// The direct children of that name.
inline std::vector<KelDOMElement> Children(KelDOMElement e, const char* name) {
  std::vector<KelDOMElement> out;
  KelDOMNodeList list = e.getElementsByTagName(KelString(name));
  for (int i = 0; list != nullptr && i < list.getLength(); ++i) {
    KelDOMElement item(list.item(i));
    if (KelUtf8(KelDOMElement(item.getParentNode()).getNodeName()) == KelUtf8(e.getNodeName())) {
      out.push_back(item);
    }
  }
  return out;
}

}  // namespace regdoc

/*
 * Turns the text of one start tag into a map of attribute names and values. ParseTagAttributes
 * steps over the element name, then takes one name="value" pair per round with an index that only
 * moves forward, and passes each raw value through Unescape before storing it. The first malformed
 * piece ends the parse with false; the map is not cleared at the start, and pairs stored before
 * that point stay in it.
 */
#include "tag_attributes.h"

#include <cstring>

namespace vault {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ':' || c == '.';
}

bool Unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') return false;
    if (c != '&') {
      out->push_back(c);
      continue;
    }
    // The entity runs to the next semicolon: in "a&lt;b" i is 1 and end is 4, which leaves the
    // name "lt".
    size_t end = in.find(';', i);
    if (end == std::string::npos) return false;
    std::string entity = in.substr(i + 1, end - i - 1);
    if (entity == "amp") out->push_back('&');
    else if (entity == "lt") out->push_back('<');
    else if (entity == "gt") out->push_back('>');
    else if (entity == "quot") out->push_back('"');
    else if (entity == "apos") out->push_back('\'');
    else return false;
    i = end;
  }
  return true;
}

}  // namespace

bool ParseTagAttributes(const std::string& tag, std::map<std::string, std::string>* out) {
  size_t i = 0;
  if (tag.empty() || tag[0] != '<') return false;
  ++i;
  while (i < tag.size() && IsNameChar(tag[i])) ++i;  // element name
  for (;;) {
    size_t spaces = i;
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '/') return true;  // end (">" was cut off by the caller)
    if (i == spaces) return false;                      // attributes are separated by blanks
    size_t nameStart = i;
    while (i < tag.size() && IsNameChar(tag[i])) ++i;
    // The length test stands before the reads so that tag[i + 1] lies within the string.
    if (i == nameStart || i + 1 >= tag.size() || tag[i] != '=' || tag[i + 1] != '"') return false;
    std::string name = tag.substr(nameStart, i - nameStart);
    i += 2;
    size_t close = tag.find('"', i);
    if (close == std::string::npos) return false;
    std::string value;
    if (!Unescape(tag.substr(i, close - i), &value)) return false;
    out->emplace(name, value);
    i = close + 1;
  }
}

}  // namespace vault

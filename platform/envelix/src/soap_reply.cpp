/*
 * Builds the SOAP answers by plain string concatenation and stores one in a transaction's
 * response. Replies and faults share the same opening and closing text, and SetResponse recognises
 * a fault by how its text begins, so the builders and the setter must change together. Free text
 * is escaped on its way in, while parameter XML goes in as markup after one forward scan has found
 * the prefixes it needs declared.
 */
#include "soap_reply.h"

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "names.h"
#include "xml_text.h"

namespace envelix {
namespace {

constexpr char kOpen[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<SOAP-ENV:Body>";
constexpr char kFaultOpen[] = "<SOAP-ENV:Fault>";
constexpr char kClose[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
constexpr char kContentType[] = "text/xml; charset=utf-8";

// Bytes from 0x80 up pass without being decoded, so multi-byte UTF-8 letters count as name
// characters; the unsigned parameter is what makes that comparison work.
bool NameStart(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool NameChar(unsigned char c) {
  return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
// Accepts no colon, quote, '<' or '&', which is what lets DeclarePrefixes write a passing prefix
// into an attribute unescaped.
bool IsNcName(std::string_view s) {
  if (s.empty() || !NameStart(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!NameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The prefix of a qualified name ("" when it has none).
std::string_view PrefixOf(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

}  // namespace

// Scans tags without a parser, since a namespace-aware one could refuse the very text being
// repaired. For <TVR:Run a="1"/> the root name ends at offset 8, "TVR" is used and undeclared, and
// the result is <TVR:Run xmlns:TVR="tvr.dtd" a="1"/>.
std::string DeclarePrefixes(std::string_view xml) {
  std::set<std::string, std::less<>> used, declared;
  size_t root_name_end = std::string_view::npos;
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
      // The fourth character is '-' for a comment and 'C' for CDATA, which picks the terminator;
      // both terminators are three characters long. Skipping the whole section keeps tag-like text
      // inside it from adding prefixes.
      size_t end = xml.find(rest[3] == '-' ? "-->" : "]]>", i);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (rest.size() < 2 || rest[1] == '/' || rest[1] == '?' || rest[1] == '!') {
      i += 1;  // an end tag, a processing instruction: no names to declare
      continue;
    }
    size_t p = i + 1;
    while (p < xml.size() && !Blank(xml[p]) && xml[p] != '/' && xml[p] != '>') ++p;
    const bool root = root_name_end == std::string_view::npos;
    // Declarations are later inserted here, directly after the root's name and before its own
    // attributes.
    if (root) root_name_end = p;
    if (std::string_view prefix = PrefixOf(xml.substr(i + 1, p - i - 1)); !prefix.empty()) {
      used.emplace(prefix);
    }
    // Attributes: name, "=", a quoted value (which holds no quote of its kind).
    while (p < xml.size()) {
      while (p < xml.size() && Blank(xml[p])) ++p;
      if (p >= xml.size() || xml[p] == '>' || xml[p] == '/') break;
      size_t name_at = p;
      while (p < xml.size() && !Blank(xml[p]) && xml[p] != '=' && xml[p] != '>') ++p;
      std::string_view name = xml.substr(name_at, p - name_at);
      while (p < xml.size() && (Blank(xml[p]) || xml[p] == '=')) ++p;
      // Without a quoted value the attribute scan gives up on this tag, and the outer search goes
      // on from p to the next '<'.
      if (p >= xml.size() || (xml[p] != '"' && xml[p] != '\'')) break;
      size_t end = xml.find(xml[p], p + 1);
      if (end == std::string_view::npos) break;
      p = end + 1;
      if (name.starts_with("xmlns:")) {
        // Only the root's declarations count, because one on an inner element does not cover the
        // rest of the text. A prefix declared further in is declared on the root too, and the
        // inner declaration still wins within its element.
        if (root) declared.emplace(name.substr(6));
      } else if (std::string_view prefix = PrefixOf(name); !prefix.empty()) {
        used.emplace(prefix);
      }
    }
    i = p;
  }
  if (root_name_end == std::string_view::npos) return std::string(xml);
  std::string declarations;
  for (const std::string& prefix : used) {
    // Declaring a prefix the root already declares would repeat an attribute, which is not
    // well-formed XML.
    if (prefix == "SOAP-ENV" || prefix == "xml" || prefix == "xmlns" ||
        declared.count(prefix) != 0 || !IsNcName(prefix)) {
      continue;
    }
    std::string uri = prefix;
    for (char& c : uri) {
      // Lowers ASCII letters only, whatever the locale; the prefix itself keeps its case, as XML
      // names are case-sensitive.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    declarations += " xmlns:" + prefix + "=\"" + uri + ".dtd\"";
  }
  std::string out(xml.substr(0, root_name_end));
  out += declarations;
  out += xml.substr(root_name_end);
  return out;
}

std::string ReplyText(std::string_view action, std::string_view params_xml) {
  std::string out = kOpen;
  out += "<dispatchResponse><Action>";
  out += Escape(action);
  out += "</Action>";
  // Not escaped: this is markup, and must already be well-formed for the reply to be.
  out += DeclarePrefixes(params_xml);
  out += "</dispatchResponse>";
  out += kClose;
  return out;
}

std::string FaultText(FaultCode code, std::string_view why) {
  std::string out = kOpen;
  out += kFaultOpen;
  out += "<faultcode>";
  out += code == FaultCode::kClient ? "SOAP-ENV:Client" : "SOAP-ENV:Server";
  out += "</faultcode><faultstring>";
  out += Escape(why);
  out += "</faultstring></SOAP-ENV:Fault>";
  out += kClose;
  return out;
}

bool SetResponse(KelDOMElement transaction, std::string_view text, std::string_view refused_code) {
  if (transaction == nullptr) return false;
  KelDOMElement response = transaction.get(KelKeptName<names::kResponse>());
  if (response == nullptr) return false;
  const KelString& body_name = KelKeptName<names::kBody>();
  // Looks the name up afresh after each removal, so several old bodies all go and no removed node
  // is used to find the next.
  for (KelDOMElement old = response.get(body_name); old != nullptr; old = response.get(body_name)) {
    response.removeChild(old);
  }
  KelBinary body = NewBinary("Body", text);
  if (body == nullptr) return false;
  response.set(body);
  const KelString& header_name = KelKeptName<names::kHeader>();
  KelDOMElement header = response.get(header_name);
  if (header == nullptr) header = KelDOMElement(response.set(header_name));
  if (header == nullptr) return false;
  // Two constants share a name here: this one is the header's value, while names::kContentType is
  // its key.
  const KelString& type_value = KelKeptName<kContentType>();
  KelDOMElement type = header.get(KelKeptName<names::kContentType>());
  if (type == nullptr) {
    header.set(KelKeptName<names::kContentType>(), type_value);
  } else {
    type.setString(type_value);
  }
  // Matches what FaultText writes first; a reply has <dispatchResponse> at that place, so it never
  // gets the 500.
  if (text.starts_with(std::string(kOpen) + kFaultOpen)) {
    response.set(KelKeptName<names::kStatus>(), KelString("500"));
  }
  if (!refused_code.empty()) {
    // The copy supplies the terminating null that a string_view does not promise.
    response.set(KelKeptName<names::kRefusedCode>(), KelString(std::string(refused_code).c_str()));
  }
  return true;
}

}  // namespace envelix

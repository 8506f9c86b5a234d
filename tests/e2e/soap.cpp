/*
 * Builds the XML requests and the login header, posts to /SOAP on the server's HTTPS port, and
 * picks values out of replies by plain string search. Post also runs XML replies through expat, so
 * a malformed one fails the calling test even if that test looks at none of it.
 */
#include "soap.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "server.h"

namespace e2e {

// Both arguments go in as they are, so params must already be well-formed XML with its text
// escaped.
std::string Envelope(const std::string& action, const std::string& params) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><dispatch><Action>" +
         action + "</Action><Object/><Parameters><params>" + params +
         "</params></Parameters></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string TreelinkLoginEnvelope(const std::string& user, const std::string& password) {
  return Envelope("kastrin.tulvane.connmgr.treelinklogin", "<CM:UserName>" + user +
                                                              "</CM:UserName><CM:Password>" +
                                                              password + "</CM:Password>");
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  // Three bytes become four characters of six bits each: "a:b" gives YTpi. A short last group is
  // padded, so "a:bc" ends in Yw==.
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[v & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

// The text comes back raw, with nested markup and entities in place, so a result can be searched
// again for an inner element. A missing or self-closed element gives "", the same as an empty one.
std::string ElementText(const std::string& xml, const std::string& name) {
  for (size_t at = xml.find("<" + name); at != std::string::npos;
       at = xml.find("<" + name, at + 1)) {
    size_t after = at + 1 + name.size();
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ' && xml[after] != '/'))
      continue;  // a longer name that starts the same
    size_t close = xml.find('>', after);
    if (close == std::string::npos) return "";
    if (xml[close - 1] == '/') return "";
    size_t end = xml.find("</" + name + ">", close);
    return end == std::string::npos ? "" : xml.substr(close + 1, end - close - 1);
  }
  return "";
}

long ErrorCode(const std::string& xml) {
  const std::string mark = "TVX:ErrorCode=\"";
  size_t at = xml.find(mark);
  // Base 0 takes decimal and 0x forms alike, and the closing quote ends the number. A missing
  // attribute reads as 0.
  return at == std::string::npos ? 0 : std::strtol(xml.c_str() + at + mark.size(), nullptr, 0);
}

// The server must have started, since Start fills in the port and the certificate.
SoapClient::SoapClient(const Server& server, const std::string& user, const std::string& password)
    : client_(server.httpsPort, server.cert) {
  client_.always.push_back(BasicAuth(user, password));
}

std::string NamespaceError(const std::string& xml) {
  // A parser with namespace processing, as a client's SOAP library reads.
  XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
  if (parser == nullptr) return "no parser";
  std::string error;
  // The last argument marks the text as complete, so a cut-off reply is an error too.
  if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser)) + " column " +
            std::to_string(XML_GetCurrentColumnNumber(parser));
  }
  XML_ParserFree(parser);
  return error;
}

Response SoapClient::Post(const std::string& body, const std::vector<std::string>& headers) {
  std::vector<std::string> all = {"Content-Type: text/xml; charset=utf-8"};
  all.insert(all.end(), headers.begin(), headers.end());
  Response r = client_.Request("POST", "/SOAP", all, body);
  // Every reply of every suite is read as a client library would read it.
  if (!r.body.empty() && r.Header("Content-Type").starts_with("text/xml")) {
    const std::string error = NamespaceError(r.body);
    // The check is non-fatal, so the caller still gets the reply; a fatal one needs a function
    // returning void.
    EXPECT_EQ(error, "") << "a reply that a namespace-aware parser refuses:\n" << r.body;
  }
  return r;
}

}  // namespace e2e

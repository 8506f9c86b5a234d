// A small in-process language manager for the library's tests and benchmark.
//
// It subscribes to the "kastrin.glossar." methods that the library sends and
// answers them from tables that the test fills: messages per module and
// language (UTF-8), sessions shared and counted by module, language and code
// page under opaque handle numbers, positional formatting, conversions with
// iconv ("UNICODE-1-1" is UCS-2 little-endian; unmappable characters become
// "&"; empty UTF-8 text is refused with -7892, as the real manager refuses
// it), and the "GLSMGR:XError" reply for failures. Every request is
// serialised by one session lock, as in the real manager. A test can make it
// stay silent, drop the answer's parameters, answer every request with an
// error or refuse the sessions of one module, and can read back the last
// request of each method.
//
// Thread-safety: the handler may run on any number of threads; set the tables
// up before publishing.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelobj/classes.h"

namespace tvmsgtest {

class FakeLangMgr : public KelObject {
 public:
  enum class Mode { kNormal, kSilent, kDropParams, kErrorWithoutCode, kFixedError };

  FakeLangMgr();
  ~FakeLangMgr() override;

  void AddMessage(const std::string& module, const std::string& lang, int id,
                  const std::string& utf8);
  // The languages that "kastrin.glossar.requestLangInfo" would give for a
  // connection; other connections get "en" and "UTF-8".
  void SetConnection(int connection, const std::string& lang, const std::string& charset);
  void SetSystem(const std::string& charset, const std::string& locale);
  void SetMode(Mode mode, int code = 0);
  // Opening a session of `module` answers `code` while it is not 0; the
  // other modules' sessions open as usual.
  void FailSessions(const std::string& module, int code);

  // Whether requests are kept for LastRequest (on by default; costly).
  void KeepRequests(bool keep);
  // The children of the last request of a method (after "kastrin.glossar."),
  // as DumpXml text.
  std::string LastRequest(const std::string& method);
  int Requests(const std::string& method);
  int OpenSessions();

  void eventHandler(KelEvent& event) override;

 private:
  struct Session {
    std::string module, lang, charset;
    int uses = 0;
  };
  int Handle(const std::string& method, KelDOMElement& params);
  int OpenSession(KelDOMElement& params);
  int RequestMessage(KelDOMElement& params, bool error);
  int Format(KelDOMElement& params);
  int Convert(const std::string& method, KelDOMElement& params);
  const Session* Find(KelDOMElement& params);
  // A message text (UTF-8) of a module in a language, with "en" as fallback.
  const std::string* Text(const std::string& module, const std::string& lang, int id);

  std::mutex mu_;  // the session lock
  Mode mode_ = Mode::kNormal;
  int code_ = 0;
  std::map<std::string, int> failingModules_;
  std::string sysCharset_ = "ISO-8859-1", sysLocale_ = "en_US";
  std::map<std::string, std::map<std::string, std::map<int, std::string>>> messages_;
  std::map<int, std::pair<std::string, std::string>> connections_;
  std::map<long, Session> sessions_;
  long nextHandle_ = 0x100000001;  // above 32 bits, so a cut handle shows
  bool keep_ = true;
  std::map<std::string, std::string> last_;
  std::map<std::string, int> counts_;
};

// Converts bytes between iconv code pages ("UNICODE-1-1" is UCS-2LE); a
// character that the target lacks becomes "&". False for undecodable input.
bool ConvertBytes(const std::string& from, const std::string& to, const std::string& in,
                  std::string* out);

}  // namespace tvmsgtest

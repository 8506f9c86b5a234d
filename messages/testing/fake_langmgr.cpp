/*
 * Answers language manager requests inside the test process. The constructor subscribes the object
 * to each method name; eventHandler then takes a request, notes its text and count, applies the
 * test's mode and otherwise lets Handle pick the worker for the method. The workers write results
 * into the request's own parameters and return 0 or a code, which eventHandler turns into an error
 * child. Tables, sessions and mode are shared under mu_, which eventHandler holds while the
 * workers run, so they must not lock it again. Message texts are kept as UTF-8 and pass through
 * ConvertBytes on the way out.
 */
#include "fake_langmgr.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <utility>

#include "kel/process.h"
#include "kelobj/library.h"
#include "kelobj/utf8.h"
#include "xml_dump.h"

namespace tvmsgtest {
namespace {

constexpr char kPrefix[] = "kastrin.glossar.";
// A name missing here is not subscribed and does not reach eventHandler. Names that Handle does
// not compare itself go on to Convert and need a row in kWays.
constexpr const char* kMethods[] = {
    "getSystemCharSet",      "getSystemLocale",      "openSession",         "closeSession",
    "requestMessage",        "requestErrorMessage",  "formatMessages",      "convertLocalToUnicode",
    "convertUnicodeToLocal", "convertUnicodeToUtf8", "convertUtf8ToUnicode", "convertLocalToUtf8",
    "convertUtf8ToLocal"};

bool Empty(KelObject const& o) { return o == static_cast<KelBridgeToObject*>(nullptr); }

std::string Utf8(KelString const& s) { return KelUtf8(s); }

KelString Str(const std::string& utf8) { return KelFromUtf8(utf8); }

std::string IconvName(const std::string& name) {
  if (strcasecmp(name.c_str(), "UNICODE-1-1") == 0) return "UCS-2LE";
  return name;
}

void PutBinary(KelDOMElement& params, const char* name, const std::string& bytes) {
  KelBinary bin(KelGetObject(0x40001, 0));
  if (!bytes.empty()) {
    bin.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data())), 0,
              static_cast<int>(bytes.size()));
  }
  bin.close();
  bin.setNodeName(KelString(name));
  params.set(bin);
  // The length counts bytes without a terminator; empty text gives an empty binary and length 0,
  // not a missing child.
  params.set(KelString("GLSMGR:Length"), static_cast<int>(bytes.size()));
}

// Bytes of a binary up to its terminator (one NUL byte, or a 16-bit NUL).
std::string InputBytes(KelDOMElement el, bool wide) {
  std::string b = BinaryBytes(KelBinary(el));
  if (!wide) return b.substr(0, b.find('\0'));
  // Steps by whole 16-bit units: in 41 00 00 01 the two zeros belong to different units and do not
  // end the text.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    if (b[i] == 0 && b[i + 1] == 0) return b.substr(0, i);
  }
  return b.substr(0, b.size() & ~static_cast<size_t>(1));
}

// Directory error codes that have texts in "common", as message numbers.
int CodeToIndex(int c) {
  // The ranges are packed without gaps into the numbers 1 to 431: -119 gives 2, -256 gives 139,
  // -301 gives 140 and -813 gives 431. Changing a range moves the numbers that the "common" texts
  // must use. 0 means that the code has no text.
  if (c == -1) return 1;
  if (c >= -256 && c <= -119) return -117 - c;
  if (c >= -362 && c <= -301) return -161 - c;
  if (c >= -505 && c <= -489) return -287 - c;
  if (c >= -813 && c <= -601) return -382 - c;
  return 0;
}

}  // namespace

namespace {

// iconv handles of this thread, by direction; never shared between threads.
class Converters {
 public:
  ~Converters() {
    for (auto& [key, cd] : handles_) {
      // A failed iconv_open is kept in the map as -1, so it is skipped here and not tried again by
      // Get.
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  }
  iconv_t Get(const std::string& from, const std::string& to) {
    auto key = std::make_pair(IconvName(from), IconvName(to));
    auto it = handles_.find(key);
    if (it == handles_.end()) {
      it = handles_.emplace(key, iconv_open(key.second.c_str(), key.first.c_str())).first;
    }
    if (it->second != reinterpret_cast<iconv_t>(-1)) {
      // Null buffers put the handle back into its initial state, which an earlier conversion may
      // have left.
      iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    }
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> handles_;
};

// The handle stays owned by the thread's Converters, which closes it when the thread ends; callers
// must not close it.
iconv_t Converter(const std::string& from, const std::string& to) {
  thread_local Converters converters;
  return converters.Get(from, to);
}

// Appends the converted text to dst. A substitute may be given only when src is UTF-32LE, since
// the skipping below counts four bytes per character. Empty src returns true at once.
bool Run(iconv_t cd, const std::string& src, std::string* dst, const std::string* substitute) {
  char* ip = const_cast<char*>(src.data());
  size_t il = src.size();
  std::string buf(src.size() * 4 + 16, '\0');
  while (il > 0) {
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    dst->append(buf.data(), buf.size() - ol);
    if (r != static_cast<size_t>(-1)) break;
    // The full buffer has been appended and iconv has moved ip and il on, so the next round
    // continues where this one stopped.
    if (errno == E2BIG) continue;
    // iconv stops with ip at the character it cannot write, so the next character starts four
    // bytes further on.
    if (errno == EILSEQ && substitute != nullptr && il >= 4) {
      dst->append(*substitute);
      ip += 4;
      il -= 4;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool ConvertBytes(const std::string& from, const std::string& to, const std::string& in,
                  std::string* out) {
  out->clear();
  // Equal names copy the bytes unchecked, so UTF-8 to UTF-8 passes even malformed text and iconv
  // need not know the name.
  if (strcasecmp(from.c_str(), to.c_str()) == 0) {
    *out = in;
    return true;
  }
  // Decode the whole input first, then encode, so that a character the
  // target lacks can be replaced.
  iconv_t dec = Converter(from, "UTF-32LE");
  iconv_t enc = Converter("UTF-32LE", to);
  if (dec == reinterpret_cast<iconv_t>(-1) || enc == reinterpret_cast<iconv_t>(-1)) return false;
  std::string wide, sub;
  if (!Run(dec, in, &wide, nullptr)) return false;
  // The substitute is encoded in the target's own form, 26 00 for UCS-2LE. The explicit 4 keeps
  // the three NULs that a plain literal would lose.
  if (!Run(enc, std::string("&\0\0\0", 4), &sub, nullptr)) return false;
  // The "&" went through the same handle, so its state is reset before the real text.
  iconv(enc, nullptr, nullptr, nullptr, nullptr);
  return Run(enc, wide, out, &sub);
}

FakeLangMgr::FakeLangMgr() {
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const char* m : kMethods) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(Str(std::string(kPrefix) + m));
    dispatcher.subscribe(*this, filter);
  }
}

FakeLangMgr::~FakeLangMgr() {
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  dispatcher.unsubscribe(*this);
}

// A module exists for openSession once it has one message. Explicit language IDs are cut to two
// letters, so tables for them need keys such as "en", not "en-US".
void FakeLangMgr::AddMessage(const std::string& module, const std::string& lang, int id,
                             const std::string& utf8) {
  std::lock_guard<std::mutex> lock(mu_);
  messages_[module][lang][id] = utf8;
}

void FakeLangMgr::SetConnection(int connection, const std::string& lang,
                                const std::string& charset) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_[connection] = {lang, charset};
}

void FakeLangMgr::SetSystem(const std::string& charset, const std::string& locale) {
  std::lock_guard<std::mutex> lock(mu_);
  sysCharset_ = charset;
  sysLocale_ = locale;
}

// The code counts only in kFixedError; 0 there adds neither an error nor a result.
void FakeLangMgr::SetMode(Mode mode, int code) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
  code_ = code;
}

void FakeLangMgr::FailSessions(const std::string& module, int code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (code == 0) {
    failingModules_.erase(module);
  } else {
    failingModules_[module] = code;
  }
}

void FakeLangMgr::KeepRequests(bool keep) {
  std::lock_guard<std::mutex> lock(mu_);
  keep_ = keep;
}

std::string FakeLangMgr::LastRequest(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  return last_[method];
}

int FakeLangMgr::Requests(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_[method];
}

int FakeLangMgr::OpenSessions() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(sessions_.size());
}

void FakeLangMgr::eventHandler(KelEvent& event) {
  std::string action = Utf8(event.getActionName());
  if (action.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return;
  std::string method = action.substr(sizeof kPrefix - 1);
  KelDOMElement params = event.getParameters();
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[method];
  // The request's children; the name of its parameters element is not part
  // of the request.
  std::string xml = keep_ ? DumpXml(params) : std::string();
  // Cuts out what lies between the end of the outer start tag and the last end tag. This happens
  // before an answer is added, so results are not in it. With keep_ off both searches fail and ""
  // is stored.
  size_t open = xml.find('>');
  size_t close = xml.rfind("</");
  last_[method] = open == std::string::npos || close == std::string::npos || close <= open
                      ? ""
                      : xml.substr(open + 1, close - open - 1);
  if (mode_ == Mode::kSilent) return;
  if (mode_ == Mode::kDropParams) {
    event.setParameters(KelDOMElement());
    return;
  }
  if (Empty(params)) return;
  if (mode_ == Mode::kErrorWithoutCode) {
    params.set(KelString("GLSMGR:XError"));
    return;
  }
  int rc = mode_ == Mode::kFixedError ? code_ : Handle(method, params);
  if (rc == 0) return;
  // The workers set results only on their way to returning 0, so a failed answer holds the request
  // and this error alone.
  KelDOMElement error(params.set(KelString("GLSMGR:XError")));
  error.setAttribute(KelString("ErrorCode"), Str(std::to_string(rc)));
  error.set(KelString("ErrorDescription"),
            KelString("Check kelintl.h or glossar.h for the meaning of the error."));
}

const std::string* FakeLangMgr::Text(const std::string& module, const std::string& lang,
                                     int id) {
  auto m = messages_.find(module);
  if (m == messages_.end()) return nullptr;
  // The fallback works per message: a number missing in the German table is taken from the English
  // one. The result points into messages_, so it is to be used while mu_ is held.
  for (const std::string& l : {lang, std::string("en")}) {
    auto byLang = m->second.find(l);
    if (byLang == m->second.end()) continue;
    auto t = byLang->second.find(id);
    if (t != byLang->second.end()) return &t->second;
  }
  return nullptr;
}

const FakeLangMgr::Session* FakeLangMgr::Find(KelDOMElement& params) {
  KelDOMElement h = params.get(KelString("GLSMGR:LMSessionH"));
  // Null stands for a missing and for an unknown handle, so callers check the child themselves to
  // tell -7892 from -7896.
  if (Empty(h)) return nullptr;
  auto s = sessions_.find(h.getLong());
  return s == sessions_.end() ? nullptr : &s->second;
}

int FakeLangMgr::Handle(const std::string& method, KelDOMElement& params) {
  if (method == "getSystemCharSet") {
    params.set(KelString("GLSMGR:SystemCharSet"), Str(sysCharset_));
    return 0;
  }
  if (method == "getSystemLocale") {
    params.set(KelString("GLSMGR:SystemLocale"), Str(sysLocale_));
    return 0;
  }
  if (method == "openSession") return OpenSession(params);
  if (method == "closeSession") {
    KelDOMElement h = params.get(KelString("GLSMGR:LMSessionH"));
    if (Empty(h)) return -7892;
    auto s = sessions_.find(h.getLong());
    if (s == sessions_.end()) return -7896;
    if (--s->second.uses == 0) sessions_.erase(s);
    return 0;
  }
  if (method == "requestMessage") return RequestMessage(params, false);
  if (method == "requestErrorMessage") return RequestMessage(params, true);
  if (method == "formatMessages") return Format(params);
  return Convert(method, params);
}

int FakeLangMgr::OpenSession(KelDOMElement& params) {
  Session want;
  KelDOMElement conn = params.get(KelString("Connection"));
  if (Empty(conn)) conn = params.get(KelString("GLSMGR:Connection"));
  if (!Empty(conn)) {
    auto c = connections_.find(static_cast<int>(conn.getInteger()));
    want.lang = c == connections_.end() ? "en" : c->second.first;
    want.charset = c == connections_.end() ? "UTF-8" : c->second.second;
  } else {
    KelDOMElement lang = params.get(KelString("GLSMGR:LangID"));
    KelDOMElement cs = params.get(KelString("GLSMGR:CharSet"));
    if (Empty(lang) || Empty(cs)) return -7892;
    std::string l = Utf8(lang.getString());
    // Only the length is checked: "de" and "de-DE" pass and both become "de".
    if (l.size() != 2 && l.size() != 5) return -7895;
    want.lang = l.substr(0, 2);
    want.charset = Utf8(cs.getString());
    if (want.charset.empty() || want.charset.size() > 35) return -7894;
  }
  KelDOMElement module = params.get(KelString("GLSMGR:ModuleName"));
  if (Empty(module)) return -7892;
  want.module = Utf8(module.getString());
  if (want.module.empty() || want.module.size() > 255) return -7893;
  if (auto failing = failingModules_.find(want.module); failing != failingModules_.end())
    return failing->second;
  auto m = messages_.find(want.module);
  if (m == messages_.end()) return -7889;
  // The fallback comes before the search for a shared session, so a language without texts joins
  // the English session with the same code page. The second check refuses a module that has
  // neither language.
  if (m->second.count(want.lang) == 0) want.lang = "en";
  if (m->second.count(want.lang) == 0) return -7889;
  for (auto& [handle, s] : sessions_) {
    if (s.module == want.module && s.lang == want.lang && s.charset == want.charset) {
      ++s.uses;
      params.set(KelString("GLSMGR:LMSessionH"), handle);
      return 0;
    }
  }
  long handle = nextHandle_++;
  want.uses = 1;
  sessions_[handle] = want;
  params.set(KelString("GLSMGR:LMSessionH"), handle);
  return 0;
}

int FakeLangMgr::RequestMessage(KelDOMElement& params, bool error) {
  KelDOMElement number = params.get(KelString(error ? "GLSMGR:ErrorCode" : "GLSMGR:MessageID"));
  if (Empty(number) || Empty(params.get(KelString("GLSMGR:LMSessionH")))) return -7892;
  const Session* s = Find(params);
  if (s == nullptr) return -7896;
  int id = static_cast<int>(number.getInteger());
  if (error) {
    id = CodeToIndex(id);
    if (id == 0) return -7891;
  }
  const std::string* text = Text(s->module, s->lang, id);
  if (text == nullptr) return -7888;
  // Only the child's presence counts, not its value; error texts stay in the session's code page.
  bool utf8 = !error && !Empty(params.get(KelString("GLSMGR:OutputUTF8")));
  std::string out;
  if (!ConvertBytes("UTF-8", utf8 ? "UTF-8" : s->charset, *text, &out)) return -7892;
  PutBinary(params, "GLSMGR:Message", out);
  return 0;
}

int FakeLangMgr::Format(KelDOMElement& params) {
  KelDOMElement format = params.get(KelString("GLSMGR:Format"));
  KelDOMElement h = params.get(KelString("GLSMGR:LMSessionH"));
  if (Empty(format) || Empty(h) || Empty(params.get(KelString("GLSMGR:AddXMLTags")))) {
    return -7892;
  }
  bool ucs2 = !Empty(params.get(KelString("GLSMGR:OutputUCS2")));
  const Session* s = Find(params);
  // A handle of -1 works without a session if UCS-2 is asked for. s is then null, so "m" and "e"
  // arguments are refused and the code page at the end is not read from it.
  if (s == nullptr && !(ucs2 && h.getLong() == -1)) return -7896;
  std::vector<std::string> args;
  KelDOMNodeList list = params.getElementsByTagName(KelString("GLSMGR:Argument"));
  for (int i = 0; !Empty(list) && i < list.getLength(); ++i) {
    KelDOMElement a(list.item(i));
    std::string type = Utf8(a.getAttribute(KelString("type")));
    if (type.size() != 1) return -7892;
    std::string text;
    switch (type[0]) {
      case 'U':
        if (!ConvertBytes("UNICODE-1-1", "UTF-8", InputBytes(a, true), &text)) return -7892;
        break;
      case 'm':
      case 'e': {
        if (s == nullptr) return -7896;
        int id = static_cast<int>(a.getInteger());
        std::string module = s->module;
        if (type[0] == 'e') {
          id = CodeToIndex(id);
          module = "common";
          if (id == 0) return -7891;
        }
        // Number 0 is no error for "m" and gives an empty text.
        const std::string* t = id == 0 ? nullptr : Text(module, s->lang, id);
        if (t == nullptr && id != 0) return -7888;
        if (t != nullptr) text = *t;
        break;
      }
      default:
        text = Utf8(a.getString());
    }
    args.push_back(text);
  }
  // "%<letter>[n]" takes argument n; "%%" is a percent sign.
  std::string f = Utf8(format.getString()), out;
  // With the arguments "Sicherung" and "7", "Copy %m[1] of %d[2]" becomes "Copy Sicherung of 7".
  // The letter is not checked, and since only f is scanned, a percent sign inside an argument is
  // copied as it is.
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      out += f[i];
      continue;
    }
    if (f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t open = i + 2;
    size_t close = f.find(']', open);
    if (open >= f.size() || f[open] != '[' || close == std::string::npos) {
      // No index in brackets: just the percent sign is copied and the letter follows in the next
      // round, so "%d" stays "%d".
      out += f[i];
      continue;
    }
    int n = atoi(f.substr(open + 1, close - open - 1).c_str());
    if (n < 1 || n > static_cast<int>(args.size())) return -7892;
    out += args[n - 1];
    i = close;
  }
  std::string encoded;
  if (!ConvertBytes("UTF-8", ucs2 ? "UNICODE-1-1" : s->charset, out, &encoded)) return -7892;
  PutBinary(params, "GLSMGR:Message", encoded);
  return 0;
}

int FakeLangMgr::Convert(const std::string& method, KelDOMElement& params) {
  struct Way {
    const char* method;
    const char* input;
    const char* from;  // "" : the session's code page
    const char* output;
    const char* to;
  };
  static const Way kWays[] = {
      {"convertLocalToUnicode", "GLSMGR:Local", "", "GLSMGR:Unicode", "UNICODE-1-1"},
      {"convertUnicodeToLocal", "GLSMGR:Unicode", "UNICODE-1-1", "GLSMGR:Local", ""},
      {"convertUnicodeToUtf8", "GLSMGR:Unicode", "UNICODE-1-1", "GLSMGR:Utf8", "UTF-8"},
      {"convertUtf8ToUnicode", "GLSMGR:Utf8", "UTF-8", "GLSMGR:Unicode", "UNICODE-1-1"},
      {"convertLocalToUtf8", "GLSMGR:Local", "", "GLSMGR:Utf8", "UTF-8"},
      {"convertUtf8ToLocal", "GLSMGR:Utf8", "UTF-8", "GLSMGR:Local", ""},
  };
  for (const Way& w : kWays) {
    if (method != w.method) continue;
    KelDOMElement in = params.get(KelString(w.input));
    if (Empty(in)) return -7892;
    std::string from = w.from, to = w.to;
    // Only a way with an empty side needs a session; Unicode to UTF-8 and back work without one.
    if (from.empty() || to.empty()) {
      if (Empty(params.get(KelString("GLSMGR:LMSessionH")))) return -7892;
      const Session* s = Find(params);
      if (s == nullptr) return -7896;
      (from.empty() ? from : to) = s->charset;
    }
    // UTF-8 travels as the child's text, the other forms as binaries, in requests and in answers.
    const bool utf8 = strcmp(w.input, "GLSMGR:Utf8") == 0;
    std::string input =
        utf8 ? Utf8(in.getString()) : InputBytes(in, strcmp(w.input, "GLSMGR:Unicode") == 0);
    // The language manager takes no empty UTF-8 text, as a missing one.
    if (utf8 && input.empty()) return -7892;
    std::string out;
    if (!ConvertBytes(from, to, input, &out)) return -7892;
    if (strcmp(w.output, "GLSMGR:Utf8") == 0) {
      params.set(KelString(w.output), Str(out));
      params.set(KelString("GLSMGR:Length"), static_cast<int>(out.size()));
    } else {
      PutBinary(params, w.output, out);
    }
    return 0;
  }
  return 0;
}

}  // namespace tvmsgtest

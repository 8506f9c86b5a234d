/*
 * Runs the checker against test doubles and turns one published event into an Outcome. The
 * fixture's members exist before its constructor body fills in messages, connections and grants
 * and starts the checker, and the destructor stops the checker while the doubles are still alive.
 * Publish writes a mark to the debug log, publishes, and then reads the result from three places:
 * the event's terminated flag, the log lines after the mark, and the error element and
 * subscriber's answer in the parameters.
 */
#include "fixture.h"

#include "xml_dump.h"

namespace guardtest {

Tool::Tool(const char* service) : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
  setService(KelNameToTag(service));
}

Tool::~Tool() { KelProcess::getDispatcher().unsubscribe(*this); }

void Tool::Subscribe(const std::string& method) {
  KelEvent filter(KelGetObject(0x400e4, 0));
  filter.set(KelString(method.c_str()));
  KelProcess::getDispatcher().subscribe(*this, filter);
}

void Tool::eventHandler(KelEvent& event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++deliveries_;
  }
  KelDOMElement params = event.getParameters();
  // An event published without parameters is still counted, but has nowhere to carry the answer.
  if (params != nullptr) params.set(KelString("TEST:Ran"), KelString("yes"));
}

int Tool::Deliveries() {
  std::lock_guard<std::mutex> lock(mu_);
  return deliveries_;
}

GuardTest::GuardTest() {
  // Descriptions of two refusal codes, in two languages.
  lm.AddMessage("common", "en", 462, "Access denied");
  lm.AddMessage("common", "de", 462, "Zugriff verweigert");
  lm.AddMessage("common", "fr", 462, "Acces refuse");
  lm.AddMessage("common", "en", 460, "The directory is closed");
  lm.AddMessage("TulvaneMgr", "de", 1, "Ungültiger Treelink-Kontext");
  lm.SetConnection(kUserConn, "de", "UTF-8");
  lm.SetSystem("UTF-8", "fr_FR");

  ConnTblSetConnIdentity(kUserConn, 0x2345, nullptr);
  ConnTblSetConnIdentity(kOtherConn, 0x2346, nullptr);
  ConnTblSetConnIdentity(kAdminConn, tvguard::kServerAdminIdentity, nullptr);
  ConnTblClearConnIdentity(kUnboundConn);
  mgr.Grant(kUserConn, kRoleTask);

  EXPECT_NE(secureInit(), nullptr);
}

GuardTest::~GuardTest() {
  secureDestroy();
  for (int c : {kUserConn, kOtherConn, kAdminConn}) ConnTblClearConnIdentity(c);
  SetDirectoryOpen(false);
}

void GuardTest::SetDirectoryOpen(bool open) {
  if (open) {
    DDSOpenLocalAgent();
  } else {
    DDSCloseLocalAgent();
  }
}

Outcome GuardTest::Publish(const std::string& method, const char* owner, int connection,
                           bool withParams) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag(owner)));
  event.setAction(KelString(method.c_str()));
  if (withParams) {
    KelDOMElement params(KelGetObject(0x40010, 0));
    params.setNodeName(KelString("params"));
    if (connection != -1) params.set(KelString("Connection"), connection);
    event.setParameters(params);
  }
  // marks_ starts again with each fixture while the log may still hold older lines, so the scan
  // below restarts at every match and the last one counts. The closing dot keeps mark 1 from
  // matching mark 10.
  std::string mark = "guardtest mark " + std::to_string(++marks_) + ".";
  KelProcess::logDebugString(mark.c_str());
  event.publish();
  tvguard::ClearThreadErrors();

  Outcome out;
  std::vector<std::string> log = KelDebugRecentLog();
  bool after = false;
  for (const std::string& line : log) {
    if (line.find(mark) != std::string::npos) {  // earlier fixtures wrote the same marks
      after = true;
      out.log.clear();
      out.refusals.clear();
    }
    if (after && line.find("Terminating event") != std::string::npos) out.log.push_back(line);
    if (after && line.rfind("Refused ", 0) == 0) out.refusals.push_back(line);
  }
  out.terminated = event.terminated() != 0;
  KelDOMElement params = event.getParameters();
  // Without parameters there is no error element to read: ran, hasError and code keep their
  // defaults, while terminated and the log lines are already filled in.
  if (params == nullptr) return out;
  out.ran = params.get(KelString("TEST:Ran")) != nullptr;
  KelDOMElement error = params.get(KelString("TVX:XError"));
  if (error == nullptr) return out;
  out.hasError = true;
  int32_t code = 0;
  EXPECT_TRUE(tvguard::ParseInt32(tvguard::Utf8(error.getAttribute(KelString("TVX:ErrorCode"))),
                                  &code));
  out.code = code;
  KelDOMElement text = error.get(KelString("TVX:ErrorDescription"));
  if (text != nullptr) {
    out.description = tvmsgtest::BinaryBytes(KelBinary(text));
    // With no NUL in the bytes find gives npos, and substr keeps them all.
    out.description = out.description.substr(0, out.description.find('\0'));
  }
  return out;
}

}  // namespace guardtest

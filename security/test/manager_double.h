// A stand-in for the toolbox manager's answers to the checker: the priority
// and task of registered methods ("geteventpriority", "geteventtask"), the
// server's name ("connmgr.serverinfo") and the access check
// ("rbs.checkAccess"), each answered in the request's own parameters with the
// "TVX:XError" element the manager always writes. A test fills the registry
// and the grants, or forces a particular access answer, and reads back how
// often each method was asked and the last access request.
//
// Thread-safety: set up before publishing; the handler may then run on any
// thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kel/kel.h"

namespace guardtest {

inline constexpr int32_t kNoSuchEvent = static_cast<int32_t>(0xEB4ED00B);

// An access answer as the test wants it: "RBS:access" (absent when nullopt)
// and "TVX:ErrorCode" text.
struct AccessAnswer {
  std::optional<std::string> access;
  std::string code = "0";
};

class ManagerDouble : public KelObject {
 public:
  ManagerDouble();
  ~ManagerDouble() override;
  unsigned long isBridge() const override { return 0; }

  // A method of the registry; a task of nullopt is a method registered
  // without one (answered with an empty text).
  void Register(const std::string& method, const std::string& priority,
                std::optional<std::string> task);
  void Grant(int connection, const std::string& task);
  // Answers every access check with this instead of the grants.
  void ForceAccess(AccessAnswer answer);
  // nullopt: the server information answer carries an error and no "ServerDN".
  void SetServerDN(std::optional<std::string> dn);
  // From its (skip + 1)-th request on, the method's answer loses its
  // parameters element altogether. Replaces an earlier call.
  void DropParameters(const std::string& method, int skip = 0);

  // Called with each request's method once its answer is written, on the
  // asking thread and outside the double's lock (it may publish).
  void OnAnswered(std::function<void(const std::string& method)> hook);

  int Asked(const std::string& method);
  // The children of the last access request, by name.
  std::map<std::string, std::string> LastAccessRequest();

  void eventHandler(KelEvent& event) override;

 private:
  // With mu_ held.
  void Answer(const std::string& method, KelEvent& event, KelDOMElement& params);
  int32_t Answer(const std::string& method, KelDOMElement& params);

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> registry_;
  std::set<std::pair<int, std::string>> grants_;
  std::optional<AccessAnswer> forced_;
  std::optional<std::string> serverDN_ = std::string("CN=SERVER.O=org");
  std::string drop_;
  int dropAfter_ = 0;  // requests of drop_ answered before the drops begin
  std::map<std::string, int> asked_;
  std::function<void(const std::string&)> onAnswered_;
  std::map<std::string, std::string> lastAccess_;
};

}  // namespace guardtest

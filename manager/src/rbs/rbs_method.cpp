// "kastrin.tulvane.rbs.checkAccess": reads the request, runs the check and
// answers "RBS:access". The answer is unambiguous: "grant" comes only with
// result code 0; every refusal or failure is "deny" with its code, and
// parameter errors carry no "RBS:access" at all.
#include <string>

#include "../conn/conn_codes.h"
#include "../conn/guarded.h"
#include "../conn/param_text.h"
#include "../core/methods.h"
#include "check_access.h"
#include "kelobj/library.h"
#include "tvunistr.h"

namespace tvrbs {
namespace {

using tvconn::kBadTask;
using tvconn::kNoSession;
using tvconn::kOk;
using tvconn::ReadText16;
using tvconn::RemoveChildren;

// "[root]", any case, or any leading part of it names the root.
bool NamesRoot(const std::u16string& scope) {
  static const std::u16string kRoot = u"[root]";
  if (scope.size() > kRoot.size()) return false;
  for (size_t i = 0; i < scope.size(); ++i) {
    char16_t c = scope[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kRoot[i]) return false;
  }
  return true;
}

bool IsYes(const std::u16string& text) {
  if (text.size() != 3) return false;
  const char16_t* yes = u"yes";
  for (size_t i = 0; i < 3; ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != yes[i]) return false;
  }
  return true;
}

uint32_t CheckAccessMethod(MgrRequest& req) {
  KelDOMElement& params = req.params;
  // Whatever the caller sent under the answer's name is not an answer.
  RemoveChildren(params, "RBS:access");
  if (req.connection == -1) return kNoSession;
  AccessRequest request;
  request.connection = req.connection;
  if (!ReadText16(params, "RBS:taskName", request.task) || request.task.empty()) return kBadTask;
  std::u16string scope;
  if (ReadText16(params, "RBS:scopeName", scope)) {
    request.hasScope = true;
    request.scope = NamesRoot(scope) ? std::u16string() : scope;
  }
  std::u16string inherit;
  request.inherit = ReadText16(params, "RBS:inherit", inherit) && IsYes(inherit);

  uint32_t code = kOk;
  bool granted = CheckAccess(request, code);
  bool grant = granted && code == kOk;
  params.set(KelString("RBS:access"), KelString(grant ? "grant" : "deny"));
  return grant ? kOk : code;
}

}  // namespace
}  // namespace tvrbs

uint32_t RBS_checkAccess(MgrRequest& req) { return tvconn::Guarded<tvrbs::CheckAccessMethod>(req); }

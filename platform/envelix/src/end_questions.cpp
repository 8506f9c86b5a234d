// "envelix.endQuestions": a module of the process ends the yes/no questions
// that its runs wait on ("Prefix": the start of their reply actions,
// optional "Connection"), each left without answer as when its session ends; the
// event's "Ended" tells how many. A
// client cannot raise it: the service's own actions are refused in an
// envelope, and an event that the service built for a client is ignored.
#include "envelix/envelix.h"
#include "post_office.h"
#include "service.h"
#include "xml_text.h"

namespace envelix {

size_t PostOffice::EndQuestions(const std::string& prefix, int32_t connection) {
  if (prefix.empty()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  size_t ended = 0;
  for (auto& [id, box] : boxes_) {
    if (connection != -1 && id != connection) continue;
    for (auto it = box->questions.begin(); it != box->questions.end();) {
      Question& q = *it->second;
      if (q.state == Question::kWaiting && q.action.compare(0, prefix.size(), prefix) == 0) {
        q.state = Question::kEnded;
        q.cv.notify_all();
        RemoveQuestionLetter(*box, q.id);
        it = box->questions.erase(it);
        ++ended;
      } else {
        ++it;
      }
    }
  }
  return ended;
}

bool Service::OnEndQuestions(KelEvent& event) {
  if (event.getActionID() != end_questions_tag_) return false;
  if (event.getOwner() == owner_tag_) return true;  // built from a client's envelope
  KelDOMElement params = event.getParameters();
  if (params == nullptr) return true;
  std::string prefix = Utf8Of(params.getString(KelString("Prefix")));
  long long connection = -1;
  KelDOMElement conn = params.get(KelString("Connection"));
  if (conn != nullptr && !ReadNumber(Utf8Of(conn.getString()), INT32_MIN, INT32_MAX, &connection)) {
    return true;
  }
  size_t ended = office_.EndQuestions(prefix, static_cast<int32_t>(connection));
  params.set(KelString("Ended"), static_cast<int>(ended));
  return true;
}

}  // namespace envelix

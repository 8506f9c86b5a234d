/*
 * Keeps a list of received events and, for questions, writes prepared items into the same
 * parameters. The handler answers at once and does not wait, so AnswerWith must be called before
 * the question is sent. Take empties the list, so each call gives what came since the last one.
 */
#include "reply_recorder.h"

#include "kel/process.h"
#include "kelobj/library.h"
#include "xml_dump.h"

namespace tvmsgtest {

ReplyRecorder::ReplyRecorder(std::vector<std::string> actions) : actions_(std::move(actions)) {
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const std::string& a : actions_) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString(a.c_str()));
    dispatcher.subscribe(*this, filter);
  }
}

ReplyRecorder::~ReplyRecorder() {
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  dispatcher.unsubscribe(*this);
}

void ReplyRecorder::AnswerWith(std::vector<std::string> items) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(items);
}

std::vector<ReplyRecorder::Reply> ReplyRecorder::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Reply> out;
  out.swap(replies_);
  return out;
}

void ReplyRecorder::eventHandler(KelEvent& event) {
  KelDOMElement params = event.getParameters();
  KelString action = event.getActionName();
  Reply r;
  for (const std::string& a : actions_) {
    if (action.equals(KelString(a.c_str()))) r.action = a;
  }
  // Dumped before an answer is added, so a recorded question shows without its "Answer".
  r.xml = DumpXml(params);
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(r);
  // The event is already recorded here; null parameters leave nowhere to put an answer.
  if (params == static_cast<KelBridgeToObject*>(nullptr) || answer_.empty()) return;
  if (!params.getAttribute(KelString("type")).equals(KelString("Question"))) return;
  KelDOMElement answer(params.set(KelString("Answer")));
  for (size_t i = 0; i < answer_.size(); ++i) {
    answer.set(KelString("Item"), KelString(answer_[i].c_str()), static_cast<int>(i));
  }
}

}  // namespace tvmsgtest

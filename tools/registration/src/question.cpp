#include "tvregistration/question.h"

#include "tulvanemsg/tulvanemsg.h"

namespace tvreg {

namespace {

// The toolbox's codes from 0xEB4ED000 have their texts in the "common"
// catalogue from message 432 on, after the directory's.
constexpr unsigned kFirstToolboxCode = 0xEB4ED000u;
constexpr unsigned kFirstToolboxText = 432;

// How a question whose publication returned `rc` with `answers` ended.
int EndOf(int rc, KelDOMNodeList& answers) {
  if (rc != 0) return rc;
  // The SOAP service writes no answer for a question that got none.
  if (answers == nullptr) return kErrQuestionUnanswered;
  KelDOMElement first(answers.item(0));
  if (first == nullptr) return kErrQuestionDeclined;
  KelString text = first.getString();
  return text != nullptr && text.length() <= 3 && text.equalsIgnoreCase(KelString("Yes"))
             ? 0
             : kErrQuestionDeclined;
}

}  // namespace

bool IsQuestionEnd(int code) {
  return code == kErrQuestionDeclined || code == kErrQuestionUnanswered;
}

int AskYesNo(const char* action, int connection, KelBinary* text) {
  try {
    KelDOMNodeList answers;
    int rc = publishQuestion(action, connection, 0, 1, text, nullptr, &answers, false);
    return EndOf(rc, answers);
  } catch (...) {
    return TVMSG_E_NO_RESOURCES;
  }
}

int AskYesNoWithID(const char* action, int connection, void* session, unsigned msgID) {
  try {
    KelDOMNodeList answers;
    int rc = publishQuestionWithID(action, connection, 0, 1, session, msgID, nullptr, &answers,
                                   false);
    return EndOf(rc, answers);
  } catch (...) {
    return TVMSG_E_NO_RESOURCES;
  }
}

int GetQuestionEndText(void* commonSession, int code, tVBBuffer* text) {
  if (!IsQuestionEnd(code)) return TVMSG_E_BAD_ANSWER;
  const unsigned number = kFirstToolboxText + (static_cast<unsigned>(code) - kFirstToolboxCode);
  return getMessageBuffer(commonSession, number, text);
}

int PublishQuestionEnd(const char* action, int connection, int code, bool end) {
  void* common = nullptr;
  tVBBuffer text{0, nullptr};
  bool described = openSession(connection, "common", &common) == 0 &&
                   GetQuestionEndText(common, code, &text) == 0;
  if (common != nullptr) closeSession(common);
  if (described) return publishXErrorBuffer(action, connection, code, &text, end);
  // Without a session the status still goes out, with its code.
  return publishXErrorBinary(action, connection, code, nullptr, end);
}

}  // namespace tvreg

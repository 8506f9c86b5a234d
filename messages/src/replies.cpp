// The six reply kinds in their Binary forms, with the log copy of error and
// message replies.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "pmx/pmx.h"
#include "request.h"
#include "tulvanemsg/replies.h"

namespace {
using tvmsg::Empty;

// A null pointer and an empty wrapper both count as no payload, so the publishing functions can
// take either and simply leave the text out.
bool Present(KelBinary* payload) { return payload != nullptr && !Empty(*payload); }

KelString Decimal(int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return KelString(text);
}

// The name of the payload in the log copy: the action without the toolbox's
// own method prefix.
KelString LogName(const char* action) {
  // The sizeof of this array counts its terminating NUL, hence the "- 1" below: the array is 17
  // bytes and the prefix 16 characters.
  static const char kPrefix[] = "kastrin.tulvane.";
  if (action == nullptr) return KelString("");
  if (strncmp(action, kPrefix, sizeof kPrefix - 1) == 0) {
    // "kastrin.tulvane.status" gives "status"; an action outside the prefix is returned whole by
    // the last line.
    return KelString(action + sizeof kPrefix - 1);
  }
  return KelString(action);
}

// Publishes the "logger.logmessage" copy of a reply; the payload is taken
// back out afterwards for the reply itself.
int PublishLogCopy(const char* action, KelBinary* payload) {
  // The log copy borrows the caller's payload instead of duplicating it: the node is renamed, hung
  // under the status element, published and detached again. The caller must therefore give it its
  // reply name afterwards, as publishXErrorBinary and publishMessageBinary do.
  KelEvent log = tvmsg::MakeEvent();
  if (Empty(log)) return TVMSG_E_NO_RESOURCES;
  log.setAction(KelString("logger.logmessage"));
  KelDOMElement status(KelGetObject(tvmsg::kClassElement, 0));
  if (!Empty(status)) {
    status.setNodeName(KelString("status"));
    status.set(KelString("logId"), KelString("0"));
    if (Present(payload)) {
      payload->setNodeName(LogName(action));
      status.set(*payload);
    }
  }
  log.setParameters(status);
  log.publish();
  // The condition repeats the two tests under which the payload was set above, so a payload that
  // was not attached is not removed. Without this step the node would still belong to the log tree
  // when the reply takes it.
  if (Present(payload) && !Empty(status)) status.removeChild(*payload);
  return TVMSG_OK;
}

// A new reply event on `action` and its parameters element named "params".
int BeginReply(const char* action, KelEvent* event, KelDOMElement* params) {
  *event = tvmsg::MakeEvent();
  // The two failures stay distinguishable: a missing event is TVMSG_E_NO_RESOURCES, a missing
  // parameters element TVMSG_E_NO_ELEMENT. Nothing has been published in either case.
  if (Empty(*event)) return TVMSG_E_NO_RESOURCES;
  event->setAction(KelString(action != nullptr ? action : ""));
  *params = KelDOMElement(event->getObject(tvmsg::kClassElement));
  if (Empty(*params)) return TVMSG_E_NO_ELEMENT;
  return TVMSG_OK;
}

// The attribute appears only on a final reply; with end false it is left out rather than written
// as "false", so a reader has to test for its presence.
void SetEnd(KelDOMElement& params, bool end) {
  if (end) params.setAttribute(KelString("EventEnd"), KelString("true"));
}

// The prefix of a message tag: the text before its first ':' when that ':'
// stands within the first 51 characters.
size_t TagPrefixLength(const char* tag) {
  if (tag == nullptr) return 0;
  // The index stops at 50, so the result is at most 50, which the fixed buffers in
  // publishMessageBinary rely on. "TEST:Message" gives 4; a tag without a colon, or one that
  // starts with it, gives 0 and so counts as having no prefix.
  for (size_t i = 0; i < 51 && tag[i] != 0; ++i) {
    if (tag[i] == ':') return i;
  }
  return 0;
}

}  // namespace

// The log copy goes out first, and its failure ends the call before a reply is made. The reply
// carries the connection and a TVX:XError element with the code as an attribute and the
// description as a child. Exceptions from the wrappers are turned into a return code by the
// function-try-block.
int publishXErrorBinary(const char* action, int connection, int code, KelBinary* description,
                        bool end) try {
  int rc = PublishLogCopy(action, description);
  if (rc != TVMSG_OK) return rc;
  KelEvent event;
  KelDOMElement params;
  rc = BeginReply(action, &event, &params);
  if (rc != TVMSG_OK) return rc;
  KelDOMElement error(event.getObject(tvmsg::kClassElement));
  if (Empty(error)) return TVMSG_E_NO_ELEMENT;
  // Declares the TVX prefix that the error element, its code attribute and its description use
  // below.
  params.setAttribute(KelString("xmlns:TVX"), KelString("tulvane.dtd"));
  SetEnd(params, end);
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), connection);
  error.setNodeName(KelString("TVX:XError"));
  error.setAttribute(KelString("TVX:ErrorCode"), Decimal(code));
  // An error without a description is still published, with its code alone.
  if (Present(description)) {
    description->setNodeName(KelString("TVX:ErrorDescription"));
    error.set(*description);
  }
  params.set(error);
  event.setParameters(params);
  event.publish();
  return TVMSG_OK;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishMessageBinary(const char* action, int connection, KelBinary* message,
                         const char* tag, bool end) try {
  size_t prefix = TagPrefixLength(tag);
  int rc = PublishLogCopy(action, message);
  if (rc != TVMSG_OK) return rc;
  KelEvent event;
  KelDOMElement params;
  rc = BeginReply(action, &event, &params);
  if (rc != TVMSG_OK) return rc;
  if (prefix > 0) {
    // Both buffers fit the longest prefix of 50: name needs 6 + 50 + 1 = 57 bytes and value 50 + 5
    // = 55. Raising the limit in TagPrefixLength means enlarging these too.
    char name[64] = "xmlns:";
    char value[64];
    memcpy(name + 6, tag, prefix);
    name[6 + prefix] = 0;
    for (size_t i = 0; i < prefix; ++i) {
      char c = tag[i];
      // Lowers ASCII letters by hand, so the result does not depend on the C locale. For
      // "TEST:Message" the attribute becomes xmlns:TEST="test.dtd".
      value[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // Copies five bytes so that the NUL after ".dtd" ends the value.
    memcpy(value + prefix, ".dtd", 5);
    params.setAttribute(KelString(name), KelString(value));
  }
  SetEnd(params, end);
  params.setNodeName(KelString("params"));
  params.set(KelString("Connection"), connection);
  if (Present(message)) {
    message->setNodeName(KelString(tag != nullptr ? tag : ""));
    params.set(*message);
  }
  event.setParameters(params);
  event.publish();
  return TVMSG_OK;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

// The caller's element itself becomes the parameters: it is renamed to "params" and gains the
// connection and, on a final reply, the end mark. No log copy is published for this kind.
int publishMessageList(const char* action, int connection, KelDOMElement* element, bool end) try {
  KelEvent event = tvmsg::MakeEvent();
  if (Empty(event)) return TVMSG_E_NO_RESOURCES;
  if (element == nullptr || Empty(*element)) return TVMSG_E_NO_ELEMENT;
  event.setAction(KelString(action != nullptr ? action : ""));
  element->setNodeName(KelString("params"));
  element->set(KelString("Connection"), connection);
  SetEnd(*element, end);
  event.setParameters(*element);
  event.publish();
  return TVMSG_OK;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishProgressBinary(const char* action, int connection, KelBinary* message, int start,
                          int endValue, int current, const char* name, bool end) try {
  KelEvent event;
  KelDOMElement params;
  int rc = BeginReply(action, &event, &params);
  if (rc != TVMSG_OK) return rc;
  params.setNodeName(KelString("params"));
  params.setAttribute(KelString("type"), KelString("Progress"));
  params.set(KelString("Connection"), connection);
  // Setting a bare name hands back the child element, which is then filled in place under params.
  KelDOMElement progress(params.set(KelString("Progress")));
  if (Empty(progress)) return TVMSG_E_NO_ELEMENT;
  progress.setAttribute(KelString("start"), Decimal(start));
  progress.setAttribute(KelString("end"), Decimal(endValue));
  progress.setAttribute(KelString("current"), Decimal(current));
  if (name != nullptr) progress.setAttribute(KelString("name"), KelString(name));
  if (Present(message)) {
    message->setNodeName(KelString("ProgressMessage"));
    progress.set(*message);
  }
  SetEnd(params, end);
  event.setParameters(params);
  event.publish();
  return TVMSG_OK;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

// Publishes the question and then looks for the answer in the same event, so it depends on the
// answer being there when publish returns. A reply without an Answer element is still TVMSG_OK and
// leaves *answers as it was.
int publishQuestion(const char* action, int connection, int kind, int maxInput,
                    KelBinary* question, KelDOMNodeList* choices, KelDOMNodeList* answers,
                    bool end) try {
  static const char* const kKinds[] = {"YesNo", "List", "Input"};
  KelEvent event;
  KelDOMElement params;
  int rc = BeginReply(action, &event, &params);
  if (rc != TVMSG_OK) return rc;
  params.setNodeName(KelString("params"));
  params.setAttribute(KelString("type"), KelString("Question"));
  params.set(KelString("Connection"), connection);
  KelDOMElement q(params.set(KelString("Question")));
  // Guards the index into kKinds, whose valid values are 0 to 2; a bad kind is refused before
  // anything is published.
  if (kind < 0 || kind > 2) return TVMSG_E_BAD_QUESTION;
  if (Empty(q)) return TVMSG_E_NO_ELEMENT;
  q.setAttribute(KelString("type"), KelString(kKinds[kind]));
  q.setAttribute(KelString("maxInput"), Decimal(maxInput));
  if (Present(question)) {
    question->setNodeName(KelString("QuestionMessage"));
    q.set(*question);
  }
  if (choices != nullptr && !Empty(*choices)) {
    // Take the items first: moving them may change a list that follows
    // their old parent.
    std::vector<KelDOMElement> items;
    int count = choices->getLength();
    for (int i = 0; i < count; ++i) {
      KelDOMNode node = choices->item(i);
      // Node type 1 is a DOM element. The first entry that is something else ends the collection,
      // and entries after it are not sent.
      if (Empty(node) || node.getNodeType() != 1) break;
      items.emplace_back(node);
    }
    for (KelDOMElement& item : items) {
      item.setNodeName(KelString("Item"));
      q.set(item);
    }
  }
  SetEnd(params, end);
  event.setParameters(params);
  event.publish();
  // The parameters are fetched again because the handler of the event may have replaced the ones
  // sent.
  KelDOMElement reply = event.getParameters();
  if (!Empty(reply)) {
    KelDOMElement answer = reply.get(KelString("Answer"));
    if (!Empty(answer) && answers != nullptr) {
      *answers = answer.getElementsByTagName(KelString("Item"));
    }
  }
  return TVMSG_OK;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

int publishYesNoQuestionBinary(const char* action, int connection, KelBinary* question,
                               bool* yes, bool end) try {
  // Set before anything can fail, so that an error, a missing answer or an unknown text all read
  // as "no".
  if (yes != nullptr) *yes = false;
  KelDOMNodeList answers;
  // Kind 0 selects "YesNo" in kKinds, with one input allowed and no list of choices.
  int rc = publishQuestion(action, connection, 0, 1, question, nullptr, &answers, end);
  if (rc != TVMSG_OK || Empty(answers)) return rc;
  KelDOMElement first(answers.item(0));
  if (Empty(first)) return rc;
  KelString text = first.getString();
  // Letter case is ignored, so "YES" and "yes" both count, while a longer text such as "Yes,
  // please" is turned down by the length test.
  if (!Empty(text) && text.length() <= 3 && text.equalsIgnoreCase(KelString("Yes")) &&
      yes != nullptr) {
    *yes = true;
  }
  return rc;
} catch (...) {
  return TVMSG_E_NO_RESOURCES;
}

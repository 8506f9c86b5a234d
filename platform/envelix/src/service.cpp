#include "service.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "envelix/envelix.h"
#include "kel/subscriber_enum.h"
#include "kelobj/utf8.h"
#include "method_name.h"
#include "names.h"
#include "soap_reply.h"
#include "xml_text.h"

namespace envelix {
namespace {

constexpr int kClassDispatcher = 0x40006;
constexpr int kClassEvent = 0x400E4;
constexpr int kClassElement = 0x40010;
// Every reply to a client is built by the message library under this owner.
constexpr char kReplierName[] = "tulvanemsg";

// Bounds of one answer from a client.
constexpr size_t kMaxAnswerItems = 256;
constexpr size_t kMaxAnswerBytes = 64 * 1024;

long long Setting(KelDOMElement entry, const char* name, long long lo, long long hi,
                  long long fallback) {
  if (entry == nullptr) return fallback;
  KelDOMElement child = entry.get(KelString(name));
  long long v;
  if (child == nullptr || !ReadNumber(Utf8Of(child.getString()), lo, hi, &v)) return fallback;
  return v;
}

std::string Attr(KelDOMElement e, const char* name) {
  return e == nullptr ? std::string() : Utf8Of(e.getAttribute(KelString(name)));
}

LetterKind KindOf(KelDOMElement params) {
  std::string type = Attr(params, "type");
  if (type == "Question") return LetterKind::kQuestion;
  if (Attr(params, "EventEnd") == "true") return LetterKind::kFinal;
  if (type == "Progress") return LetterKind::kProgress;
  return LetterKind::kOther;
}

// Writes the client's answer into a question's parameters. A question that
// got no answer (timed out, its session or the server ended) is left without
// "Answer", whatever it asks: the tool tells that from a "No", and its run
// ends saying which it was.
void WriteAnswer(KelDOMElement params, bool answered, const std::vector<std::string>& items) {
  for (KelDOMElement old = params.get(KelString("Answer")); old != nullptr;
       old = params.get(KelString("Answer"))) {
    params.removeChild(old);
  }
  if (!answered) return;
  KelDOMElement answer(params.set(KelString("Answer")));
  if (answer == nullptr) return;
  for (const std::string& text : items) {
    KelDOMElement item(answer.set(KelString("Item")));
    if (item != nullptr) item.setString(KelString(text.c_str()));
  }
}

// The method this thread is publishing for a client, and whether the
// delivery check found a module subscribed to it.
struct DeliveryWatch {
  int action = 0;
  bool subscribed = false;
};
thread_local DeliveryWatch* t_watch = nullptr;

std::string ParamsText(int32_t connection, const std::string& inner) {
  return "<params><Connection>" + std::to_string(connection) + "</Connection>" + inner +
         "</params>";
}

// The first child of a request's parameters that is neither one of the
// items the service's action takes, as written, nor "Connection" (the
// gateway's stamp); "" when there is none. An item named otherwise (a
// "<wait>") would be passed over in silence.
std::string UnknownItem(KelDOMElement params, std::initializer_list<const char*> takes) {
  if (params == nullptr) return {};
  for (int i = 0;; ++i) {
    KelDOMNode node(params.item(i));
    if (node == nullptr) return {};
    if (node.getNodeType() != 1) continue;
    const std::string name = Utf8Of(node.getNodeName());
    if (name == names::kConnection) continue;
    bool known = false;
    for (const char* item : takes) known = known || name == item;
    if (!known) return name;
  }
}

// The English text of the refusal of an item, for when no module of the
// process gives one in the client's language.
std::string EnglishRefusal(const std::string& action, const std::string& item) {
  return "Refused parameter " + item + ": " + action + " takes no parameter of that name";
}

}  // namespace

Settings ReadSettings(KelDOMElement entry) {
  Settings s;
  s.mailbox_size = static_cast<size_t>(
      Setting(entry, kEnvelixMailboxSize, 1, 1 << 20, kEnvelixDefaultMailboxSize));
  s.question_timeout_s = static_cast<int>(
      Setting(entry, kEnvelixQuestionTimeout, 1, 24 * 3600, kEnvelixDefaultQuestionTimeout));
  s.poll_timeout_s =
      static_cast<int>(Setting(entry, kEnvelixPollTimeout, 0, 3600, kEnvelixDefaultPollTimeout));
  return s;
}

Service::Service(const Settings& settings, SessionTable* sessions)
    : KelObject(nullptr, reinterpret_cast<KelDummy*>(kClassDispatcher)),
      settings_(settings),
      sessions_(sessions),
      office_(PostOfficeLimits{settings.mailbox_size,
                               std::chrono::seconds(settings.question_timeout_s), 64},
              sessions),
      owner_tag_(KelNameToTag("Envelix")),
      texts_owner_tag_(KelNameToTag("EnvelixTexts")),
      replier_tag_(KelNameToTag(kReplierName)),
      end_questions_tag_(KelNameToTag(kEndQuestionsAction)),
      listener_methods_tag_(KelNameToTag(kEnvelixListenerMethodsAction)) {}

void Service::eventHandler(KelEvent& event) {
  if (event.callingWildcards()) return OnAnyEvent(event);
  if (event.getActionID() == kDeliveryCheck) return OnDeliveryCheck(event);
  KelString name = event.getActionName();
  if (name != nullptr && name.equals(KelKeptName<names::kHttpResponse>())) OnTransaction(event);
}

void Service::OnTransaction(KelEvent& event) {
  KelDOMElement transaction = event.getEventObject();
  if (transaction == nullptr) return;
  KelDOMElement request = transaction.get(KelKeptName<names::kRequest>());
  KelDOMElement body =
      request == nullptr ? KelDOMElement() : request.get(KelKeptName<names::kBody>());
  // The gateway wrote the body from the tree it parsed and stamped; while
  // neither changed since, that tree is taken instead of parsing its text.
  KelDOMElement written = body == nullptr ? KelDOMElement() : KelTakeWrittenTree(body);
  if (written != nullptr) {
    Envelope env;
    std::string why;
    bool read = ReadEnvelopeRoot(written, &env, &why);
    std::string refused_code;
    const std::string text = Answer(read, env, why, &refused_code);
    SetResponse(transaction, text, refused_code);
    return;
  }
  std::string refused_code;
  const std::string text = Answer(BytesOf(body), &refused_code);
  SetResponse(transaction, text, refused_code);
}

std::string Service::Answer(const std::string& request_text, std::string* refused_code) {
  Envelope env;
  std::string why;
  bool read = ReadEnvelope(request_text, &env, &why);
  return Answer(read, env, why, refused_code);
}

std::string Service::Answer(bool read, Envelope& env, const std::string& why,
                            std::string* refused_code) {
  if (!read) return FaultText(FaultCode::kClient, why);
  if (env.action == kEnvelixPollAction) return Poll(env);
  if (env.action == kEnvelixAnswerAction) return TakeAnswer(env);
  if (IsReservedName(env.action)) {
    return FaultText(FaultCode::kClient, "unknown action of the SOAP service: " + env.action);
  }
  if (!IsClientMethodName(env.action)) {
    return FaultText(FaultCode::kClient, "\"Action\" is not a method name");
  }
  return PublishMethod(env, refused_code);
}

std::string Service::PublishMethod(Envelope& env, std::string* refused_code) {
  // A name without a tag has no subscriber; asking with KelNameToTag would
  // give every name a client invents a tag for good.
  int tag = KelFindTag(env.action.c_str());
  if (tag == 0) return FaultText(FaultCode::kClient, "unknown method " + env.action);
  // Nothing is published yet: a method that may wait runs again off the
  // listener's thread, and this answer is dropped.
  if (!OnListenerList(tag) && sessions_ != nullptr && sessions_->LeaveListener()) {
    return FaultText(FaultCode::kServer, "the request runs again on a thread of its own");
  }
  KelEvent ev(KelGetObject(kClassEvent, owner_tag_));
  if (ev == nullptr) return FaultText(FaultCode::kServer, "no event could be made");
  ev.setOwner(owner_tag_);
  ev.setAction(KelString(env.action.c_str()));
  if (ev.getActionID() != tag || ev.getActionName() == nullptr) {
    return FaultText(FaultCode::kClient, "\"Action\" is not a method name");
  }
  ev.setParameters(env.params);
  if (env.object != nullptr) ev.setEventObject(env.object);
  // Whether anything answered: a watch of the parameters' tree tells it
  // without a copy; a tree that cannot be watched is compared as text.
  const uint64_t params_watch = KelWatchTree(env.params);
  std::string before;
  if (params_watch == 0) WriteXml(env.params, &before);

  DeliveryWatch watch{tag, false};
  DeliveryWatch* outer = t_watch;
  t_watch = &watch;
  ev.publish();
  t_watch = outer;
  // Errors of this publication and of those nested in it end here.
  if (KelThread* t = KelProcess::getCurrThread(); t != nullptr && !t->errorOK()) {
    t->clearErrors();
  }

  KelDOMElement answered = ev.getParameters();
  // Asked before the answer is written: writing it watches the tree anew.
  const bool unchanged_tree =
      params_watch != 0 && answered != nullptr && KelTreeUnchangedSince(answered, params_watch);
  std::string after;
  if (answered == nullptr || !WriteXml(answered, &after)) {
    return FaultText(FaultCode::kServer, "the answer to " + env.action + " cannot be written");
  }
  const bool unchanged = params_watch != 0 ? unchanged_tree : after == before;
  KelDOMElement error = answered.get(KelKeptName<names::kXError>());
  const bool has_error = error != nullptr;
  if (ev.terminated() && !has_error) {
    return FaultText(FaultCode::kClient, "the request " + env.action + " was refused");
  }
  // Refused by a check before any handler ran: the gateway may answer a
  // refused right with a challenge for credentials.
  if (ev.terminated()) *refused_code = KelUtf8(error.getAttribute(KelString("TVX:ErrorCode")));
  // A method that starts a job answers later, through the mailbox: taken
  // by a module, its unchanged parameters are the reply.
  if (!has_error && unchanged && !watch.subscribed) {
    return FaultText(FaultCode::kServer, "nothing answered " + env.action);
  }
  return ReplyText(env.action, after);
}

void Service::OnDeliveryCheck(KelEvent& check) {
  DeliveryWatch* watch = t_watch;
  if (watch == nullptr || watch->subscribed) return;
  KelEvent target(check.getEventObject());
  if (target == nullptr || target.getOwner() != owner_tag_ || target.getActionID() != watch->action)
    return;
  KelDOMElement params = check.getParameters();
  KelDOMElement slot = params == nullptr ? KelDOMElement() : params.get(kKelSubscriberEnumeratorTag);
  KelSubscriberEnumerator* subscribers =
      slot == nullptr ? nullptr : KelFindSubscriberEnumerator(slot.getInteger());
  if (subscribers == nullptr) return;
  if (KelSubscriberEntry* first = subscribers->first(); first != nullptr) {
    watch->subscribed = true;
    delete first;
  }
}

std::string Service::Poll(Envelope& env) {
  if (env.connection == -1) {
    return FaultText(FaultCode::kClient, "the request has no HTTP session to poll");
  }
  if (std::string item = UnknownItem(env.params, {"Wait"}); !item.empty()) {
    return RefuseItem(env, item);
  }
  long long wait = settings_.poll_timeout_s;
  if (KelDOMElement w = env.params.get(KelString("Wait")); w != nullptr) {
    if (!ReadNumber(Utf8Of(w.getString()), 0, settings_.poll_timeout_s, &wait)) {
      return FaultText(FaultCode::kClient, "\"Wait\" must be seconds from 0 to " +
                                               std::to_string(settings_.poll_timeout_s));
    }
  }
  Collected got = office_.Collect(env.connection, std::chrono::seconds(wait));
  std::string inner = "<Dropped>" + std::to_string(got.dropped) + "</Dropped>";
  for (const Letter& l : got.letters) {
    inner += "<Reply action=\"" + Escape(l.action) + "\"";
    if (l.question != 0) inner += " question=\"" + std::to_string(l.question) + "\"";
    inner += ">" + l.xml + "</Reply>";
  }
  return ReplyText(env.action, ParamsText(env.connection, inner));
}

std::string Service::TakeAnswer(Envelope& env) {
  if (env.connection == -1) {
    return FaultText(FaultCode::kClient, "the request has no HTTP session to answer for");
  }
  if (std::string item = UnknownItem(env.params, {"Question", "Answer"}); !item.empty()) {
    return RefuseItem(env, item);
  }
  long long question;
  KelDOMElement q = env.params.get(KelString("Question"));
  if (q == nullptr || !ReadNumber(Utf8Of(q.getString()), 1, INT64_MAX, &question)) {
    return FaultText(FaultCode::kClient, "\"Question\" must name a question");
  }
  KelDOMElement answer = env.params.get(KelString("Answer"));
  if (answer == nullptr || env.params.get(KelString("Answer"), 1) != nullptr) {
    return FaultText(FaultCode::kClient, "the request needs exactly one \"Answer\"");
  }
  std::vector<std::string> items;
  size_t bytes = 0;
  for (int i = 0;; ++i) {
    KelDOMElement item = answer.get(KelString("Item"), i);
    if (item == nullptr) break;
    items.push_back(Utf8Of(item.getString()));
    bytes += items.back().size();
    if (items.size() > kMaxAnswerItems || bytes > kMaxAnswerBytes) {
      return FaultText(FaultCode::kClient, "the answer is too large");
    }
  }
  if (office_.Answer(env.connection, static_cast<uint64_t>(question), std::move(items)) !=
      AnswerResult::kOk) {
    return FaultText(FaultCode::kClient,
                     "no question " + std::to_string(question) + " waits on this connection");
  }
  return ReplyText(env.action, ParamsText(env.connection,
                                          "<Question>" + std::to_string(question) +
                                              "</Question><Answered>true</Answered>"));
}

std::string Service::RefuseItem(const Envelope& env, const std::string& item) {
  // The text may be read from disk: never on the listener's thread.
  if (sessions_ != nullptr && sessions_->LeaveListener()) {
    return FaultText(FaultCode::kServer, "the request runs again on a thread of its own");
  }
  std::string text = RefusalText(env.action, env.connection, item);
  if (text.empty()) text = EnglishRefusal(env.action, item);
  return ReplyText(env.action, "<params xmlns:TVX=\"tvx.dtd\"><Connection>" +
                                   std::to_string(env.connection) +
                                   "</Connection><TVX:XError TVX:ErrorCode=\"-702\">"
                                   "<TVX:ErrorDescription>" +
                                   Escape(text) +
                                   "</TVX:ErrorDescription></TVX:XError></params>");
}

std::string Service::RefusalText(const std::string& action, int32_t connection,
                                 const std::string& item) {
  KelEvent ev(KelGetObject(kClassEvent, texts_owner_tag_));
  KelDOMElement params(KelGetObject(kClassElement, texts_owner_tag_));
  if (ev == nullptr || params == nullptr) return {};
  ev.setOwner(texts_owner_tag_);
  ev.setAction(KelString(kEnvelixRefusalTextAction));
  params.setNodeName(KelString(names::kParams));
  params.set(KelString(names::kConnection), static_cast<long>(connection));
  params.set(KelString(names::kAction), KelFromUtf8(action));
  params.set(KelString("Item"), KelFromUtf8(item));
  ev.setParameters(params);
  ev.publish();
  if (KelThread* t = KelProcess::getCurrThread(); t != nullptr && !t->errorOK()) {
    t->clearErrors();
  }
  KelDOMElement answered = ev.getParameters();
  if (ev.terminated() || answered == nullptr) return {};
  KelDOMElement text = answered.get(KelString("Text"));
  return text == nullptr ? std::string() : Utf8Of(text.getString());
}

void Service::OnAnyEvent(KelEvent& reply) {
  if (OnEndQuestions(reply)) return;
  if (OnListenerMethods(reply)) return;
  if (reply.getOwner() != replier_tag_) return;
  KelDOMElement params = reply.getParameters();
  if (params == nullptr) return;
  KelDOMElement conn = params.get(KelKeptName<names::kConnection>());
  long long connection;
  if (conn == nullptr || !ReadNumber(Utf8Of(conn.getString()), INT32_MIN, INT32_MAX, &connection) ||
      connection == -1) {
    return;  // not a reply to a client
  }
  Letter letter;
  letter.kind = KindOf(params);
  letter.action = Utf8Of(reply.getActionName());
  if (!WriteXml(params, &letter.xml)) return;
  if (letter.kind != LetterKind::kQuestion) {
    office_.Post(static_cast<int32_t>(connection), std::move(letter));
    return;
  }
  std::vector<std::string> items;
  AskResult r = office_.Ask(static_cast<int32_t>(connection), std::move(letter), &items);
  WriteAnswer(params, r == AskResult::kAnswered, items);
}

}  // namespace envelix

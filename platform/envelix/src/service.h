// The service object: what it does with each event the object library hands
// it.
//  - "HttpResponse": reads the transaction's envelope, answers the reserved
//    actions itself, publishes every other method as an event owned by
//    "Envelix" and writes the SOAP reply or Fault into the transaction.
//  - Every event, through the wildcard subscription (callingWildcards):
//    tools publish replies on method names of their own, so a reply that the
//    message library publishes for a client ("Connection" in its
//    parameters) is found among all events and copied into that
//    connection's mailbox; a question waits there for its answer, which is
//    written into the question's parameters as "Answer".
//  - A client's method that no module named as never waiting
//    ("envelix.listenerMethods") leaves the HTTP stack's listener thread
//    before it is published (SessionTable::LeaveListener), so that no
//    method's author has to remember it.
//  - The library's check before delivery (kDeliveryCheck, subscribed by
//    the entry point): while the service publishes a client's method on the
//    checking thread, it notes whether a module subscribed to that method,
//    so a method that starts and answers nothing at once gets its plain
//    reply, and one nobody takes a Fault.
//
// Thread-safety: events arrive on any thread at once; the object keeps only
// the post office, which locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "envelope.h"
#include "kel/kel.h"
#include "post_office.h"

namespace envelix {

// The library's check before delivery to the exact subscribers of an event.
inline constexpr int kDeliveryCheck = 0x40123;
// What a module of the process publishes to end the questions its runs wait on.
inline constexpr char kEndQuestionsAction[] = "envelix.endQuestions";

struct Settings {
  size_t mailbox_size = 256;
  int question_timeout_s = 300;
  int poll_timeout_s = 25;
};

// Reads the optional settings from the service's configuration element.
Settings ReadSettings(KelDOMElement entry);

class Service : public KelObject {
 public:
  Service(const Settings& settings, SessionTable* sessions);
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override;

  PostOffice& office() { return office_; }

 private:
  void OnTransaction(KelEvent& event);
  void OnAnyEvent(KelEvent& event);
  // "envelix.endQuestions" from a module of the process (end_questions.cpp).
  bool OnEndQuestions(KelEvent& event);
  // "envelix.listenerMethods" from a module of the process
  // (listener_methods.cpp).
  bool OnListenerMethods(KelEvent& event);
  bool OnListenerList(int tag);
  void OnDeliveryCheck(KelEvent& check);
  // The answer's text; *refused_code is set to the code of a refusal that a
  // check made before any handler ran ("" when none did).
  std::string Answer(const std::string& request_text, std::string* refused_code);
  // After the envelope was read (or failed to read with `why`).
  std::string Answer(bool read, Envelope& env, const std::string& why, std::string* refused_code);
  std::string PublishMethod(Envelope& env, std::string* refused_code);
  std::string Poll(Envelope& env);
  std::string TakeAnswer(Envelope& env);
  // The -702 refusal of an item that the service's action does not take,
  // its text in the client's language when a module gives one
  // (kEnvelixRefusalTextAction), else in English.
  std::string RefuseItem(const Envelope& env, const std::string& item);
  // The text a module of the process gives; "" when none does.
  std::string RefusalText(const std::string& action, int32_t connection, const std::string& item);

  Settings settings_;
  SessionTable* sessions_;
  PostOffice office_;
  int owner_tag_;    // "Envelix": the owner of every event built from a client
  // The owner of the service's own questions to the process (a refusal's
  // text): not a client's, so the checks treat them as local.
  int texts_owner_tag_;
  int replier_tag_;  // the owner of the replies to clients
  int end_questions_tag_;  // "envelix.endQuestions", matched by tag on every event seen
  int listener_methods_tag_;  // "envelix.listenerMethods", the same way
  // The tags of the methods that modules named as never waiting. Every
  // request reads the current set without a lock (many listener threads at
  // once); a change, made only as a module starts or stops, publishes a new
  // set and keeps the earlier ones until the service ends, since a request
  // may still be reading one.
  std::mutex listener_mu_;  // serialises the changes
  std::atomic<const std::unordered_set<int>*> listener_tags_{nullptr};
  std::vector<std::unique_ptr<const std::unordered_set<int>>> listener_sets_;
};

}  // namespace envelix

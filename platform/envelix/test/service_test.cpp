// The service as the gateway and the tools meet it: envelopes in, method
// events out, SOAP replies and Faults back; replies published later, polled
// and answered per connection.
#include "service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "envelix/envelix.h"
#include "fake_sessions.h"
#include "kelobj/utf8.h"
#include "soap_client.h"
#include "soap_reply.h"

namespace envelix {
namespace {

using std::chrono::milliseconds;

constexpr int kCheckPublish = 0x40122;

// An object that answers the events it is subscribed to with a function.
class Handler : public KelObject {
 public:
  explicit Handler(std::function<void(KelEvent&)> f)
      : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)), f_(std::move(f)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override { f_(ev); }

 private:
  std::function<void(KelEvent&)> f_;
};

// The "faultstring" of a Fault body, its escapes resolved; empty otherwise.
std::string FaultString(const std::string& body) {
  KelDOMDocument doc = ParseXml(body);
  KelDOMElement r = doc == nullptr ? KelDOMElement() : doc.getDocumentElement();
  for (const char* name : {"SOAP-ENV:Body", "SOAP-ENV:Fault", "faultstring"}) {
    if (r != nullptr) r = r.get(KelString(name));
  }
  return r == nullptr ? std::string() : Utf8Of(r.getString());
}

// The "params" of a reply body.
KelDOMElement AnsweredParams(const std::string& body) {
  KelDOMDocument doc = ParseXml(body);
  if (doc == nullptr) return KelDOMElement();
  KelDOMElement r = doc.getDocumentElement();
  if (r != nullptr) r = r.get(KelString("SOAP-ENV:Body"));
  if (r != nullptr) r = r.get(KelString("dispatchResponse"));
  if (r != nullptr) r = r.get(KelString("params"));
  return r;
}

std::string Text(KelDOMElement e) { return e == nullptr ? "<none>" : Utf8Of(e.getString()); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
    sessions_.Open(3);
    sessions_.Open(4);
    Settings s;
    s.question_timeout_s = 1;
    s.poll_timeout_s = 10;
    s.mailbox_size = 4;
    service_ = std::make_unique<Service>(s, &sessions_);
    // As the library and the entry point subscribe it.
    Subscribe(*service_, KelNameToTag("HttpResponse"));
    KelDOMElement every_action;
    KelFilter none;
    KelProcess::getDispatcher().subscribePrim(*service_, every_action, none, none,
                                              kKelSubscribeWildcards);
    Subscribe(*service_, kDeliveryCheck);
    // Every event the service publishes, as the checks see it.
    Handle(kCheckPublish, [this](KelEvent& check) {
      KelEvent target(check.getEventObject());
      if (target.getOwner() == KelNameToTag("Envelix")) {
        published_.push_back(Utf8Of(target.getActionName()));
      }
    });
  }

  void TearDown() override {
    service_->office().Stop();  // no worker may stay blocked
    for (KelObject* o : subscribed_) KelProcess::getDispatcher().unsubscribe(*o);
    handlers_.clear();
    service_.reset();
    Kel::destroy();
  }

  void Subscribe(KelObject& o, int action) {
    KelProcess::getDispatcher().subscribe(o, action);
    subscribed_.push_back(&o);
  }

  void Handle(int action, std::function<void(KelEvent&)> f) {
    handlers_.push_back(std::make_unique<Handler>(std::move(f)));
    Subscribe(*handlers_.back(), action);
  }
  void Handle(const char* method, std::function<void(KelEvent&)> f) {
    Handle(KelNameToTag(method), std::move(f));
  }

  // A reply as the message library publishes it for a client.
  static KelEvent Reply(const char* action, int connection, const char* type, bool end) {
    KelEvent ev(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
    ev.setAction(KelString(action));
    KelDOMElement p = NewElement("params");
    if (type != nullptr) p.setAttribute(KelString("type"), KelString(type));
    p.set(KelString("Connection"), connection);
    if (end) p.setAttribute(KelString("EventEnd"), KelString("true"));
    ev.setParameters(p);
    return ev;
  }

  static KelEvent Question(int connection, const char* kind) {
    KelEvent q = Reply("tool.runProgress", connection, "Question", false);
    KelDOMElement question(q.getParameters().set(KelString("Question")));
    question.setAttribute(KelString("type"), KelString(kind));
    return q;
  }

  // Polls the connection; the "params" of the answer.
  static KelDOMElement Poll(int connection, int wait_s = 0) {
    return AnsweredParams(PostEnvelope(Envelope(
        "envelix.poll", connection, "<Wait>" + std::to_string(wait_s) + "</Wait>")).body);
  }

  FakeSessions sessions_;
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<KelObject*> subscribed_;
  std::vector<std::string> published_;
};

TEST_F(ServiceTest, MethodEventCarriesTheEnvelopeAndItsAnswerIsTheReply) {
  int owner = 0;
  std::string object;
  Handle("test.tool.echo", [&](KelEvent& ev) {
    owner = ev.getOwner();
    object = Text(ev.getEventObject().get(KelString("Handle")));
    ev.getParameters().set(KelString("Result"), KelString("ok & done"));
  });
  // The client cannot choose the owner, whatever it writes.
  SoapResult r = PostEnvelope(Envelope("test.tool.echo", 3, "<Name>x</Name><Owner>tulvane</Owner>",
                                       "<Object><Handle>7</Handle></Object>"));
  EXPECT_EQ(r.body, std::string(kReplyOpen) +
                        "<dispatchResponse><Action>test.tool.echo</Action>"
                        "<params><Connection>3</Connection><Name>x</Name><Owner>tulvane</Owner>"
                        "<Result>ok &amp; done</Result></params></dispatchResponse>"
                        "</SOAP-ENV:Body></SOAP-ENV:Envelope>");
  EXPECT_EQ(r.content_type, "text/xml; charset=utf-8");
  EXPECT_EQ(owner, KelNameToTag("Envelix"));
  EXPECT_EQ(object, "7");
}

// Every prefix that a name in the answer uses is declared on its "params"
// (a client's namespace-aware parser refuses an unbound one), whoever wrote
// the name: the tool's answer or the client's own parameters.
TEST_F(ServiceTest, EveryPrefixOfTheAnswerIsDeclaredOnItsParams) {
  Handle("test.tool.echo", [&](KelEvent& ev) {
    KelDOMElement error(ev.getParameters().set(KelString("TVX:XError")));
    error.setAttribute(KelString("TVX:ErrorCode"), KelString("0"));
    ev.getParameters().set(KelString("TVR:tvTool"), KelString("t"));
  });
  SoapResult r = PostEnvelope(Envelope("test.tool.echo", 3, "<VAULTINE:Dir>d</VAULTINE:Dir>"));
  EXPECT_NE(r.body.find("<params xmlns:TVR=\"tvr.dtd\" xmlns:TVX=\"tvx.dtd\" "
                        "xmlns:VAULTINE=\"vaultine.dtd\"><Connection>3</Connection>"
                        "<VAULTINE:Dir>d</VAULTINE:Dir>"),
            std::string::npos)
      << r.body;
}

TEST(DeclarePrefixesTest, DeclaresEachUsedPrefixOnceOnTheFirstElement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<params/>", "<params/>"},
      {"<params><A>1</A></params>", "<params><A>1</A></params>"},
      // Element and attribute prefixes, each declared once, in name order.
      {"<params><TVX:XError TVX:ErrorCode=\"0\"/><B:x/><B:y a:b='v'/></params>",
       "<params xmlns:B=\"b.dtd\" xmlns:TVX=\"tvx.dtd\" xmlns:a=\"a.dtd\">"
       "<TVX:XError TVX:ErrorCode=\"0\"/><B:x/><B:y a:b='v'/></params>"},
      // A prefix declared on params stays as declared; one declared only
      // deeper is still declared on params (the inner declaration wins there).
      {"<params xmlns:TVX=\"tvx.dtd\"><TVX:a/><Q:b xmlns:Q=\"urn:q\"/></params>",
       "<params xmlns:Q=\"q.dtd\" xmlns:TVX=\"tvx.dtd\"><TVX:a/><Q:b xmlns:Q=\"urn:q\"/></params>"},
      // The envelope's own prefix, and the reserved ones, are left alone; so
      // are names in text, values, comments and CDATA, and a prefix that is
      // no name.
      {"<params a=\"<C:x>\"><SOAP-ENV:x xml:lang=\"en\"/>&lt;D:x&gt;<!-- <E:x> -->"
       "<![CDATA[<F:x>]]><1G:x/></params>",
       "<params a=\"<C:x>\"><SOAP-ENV:x xml:lang=\"en\"/>&lt;D:x&gt;<!-- <E:x> -->"
       "<![CDATA[<F:x>]]><1G:x/></params>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclarePrefixes(c.in), c.out) << c.in;
  }
}

// The body that the gateway writes from its stamped tree is read from that
// tree, with the very answers that parsing its text gives; a tree changed
// after the writing is left alone and the text is parsed.
TEST_F(ServiceTest, AWrittenBodyIsReadFromItsTreeWithTheAnswersOfItsText) {
  Handle("test.tool.echo", [&](KelEvent& ev) {
    ev.getParameters().set(KelString("Result"), KelString("ok & done"));
  });
  const std::string envelopes[] = {
      Envelope("test.tool.echo", 3, "<Name a=\"&lt;1&gt;\">x &amp; y</Name>",
               "<Object><Handle>7</Handle></Object>"),
      Envelope("test.tool.echo", 3, "", "<Object/><Object/>"),  // a fault
      Envelope("envelix.poll", 3, "<Wait>0</Wait>"),
      Envelope("test.nobody.knows", 3),
      "<Note><SOAP-ENV:Body/></Note>",
  };
  for (const std::string& text : envelopes) {
    SCOPED_TRACE(text);
    published_.clear();
    SoapResult parsed = PostEnvelope(text);
    std::vector<std::string> parsedEvents = published_;
    published_.clear();
    bool taken = false;
    SoapResult written = PostWrittenEnvelope(text, &taken);
    EXPECT_TRUE(taken);
    EXPECT_EQ(written.body, parsed.body);
    EXPECT_EQ(written.content_type, parsed.content_type);
    EXPECT_EQ(published_, parsedEvents);
  }
  bool taken = false;  // the tree is dropped either way: only the answer tells
  SoapResult r = PostWrittenEnvelope(Envelope("test.tool.echo", 3), &taken, [](KelDOMElement& root) {
    KelDOMElement action =
        root.get(KelString("SOAP-ENV:Body")).get(KelString("dispatch")).get(KelString("Action"));
    action.setString(KelString("test.changed.after"));
  });
  EXPECT_NE(r.body.find("<Action>test.tool.echo</Action>"), std::string::npos) << r.body;
}

TEST_F(ServiceTest, MalformedEnvelopesGetAClientFault) {
  const std::string ok_params = "<Parameters><params><Connection>3</Connection></params></Parameters>";
  const std::string open = "<SOAP-ENV:Envelope><SOAP-ENV:Body>";
  const std::string close = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  struct Case {
    std::string body;
    const char* fault;
  };
  const Case cases[] = {
      {"", "the request has no body"},
      {"<SOAP-ENV:Envelope><SOAP-ENV:Body>", "the body is not well-formed XML"},
      {"<Note><SOAP-ENV:Body/></Note>", "the body is not a SOAP envelope"},
      {"<S:Envelope><S:Body><dispatch/></S:Body></S:Envelope>",
       "the envelope has no \"SOAP-ENV:Body\""},
      {open + close + "", "the envelope has no \"dispatch\""},
      {open + "<dispatch><Action>a.b</Action>" + ok_params + "</dispatch><dispatch/>" + close,
       "the envelope has more than one \"dispatch\""},
      {open + "<dispatch>" + ok_params + "</dispatch>" + close, "the envelope has no \"Action\""},
      {open + "<dispatch><Action>a.b</Action><Action>c.d</Action>" + ok_params + "</dispatch>" +
           close,
       "the envelope has more than one \"Action\""},
      {open + "<dispatch><Action> </Action>" + ok_params + "</dispatch>" + close,
       "the envelope's \"Action\" is empty"},
      {open + "<dispatch><Action>a.b</Action>" + ok_params + ok_params + "</dispatch>" + close,
       "the envelope has more than one \"Parameters\""},
      {open + "<dispatch><Action>a.b</Action><Parameters><params><Connection>3</Connection>"
              "</params><params/></Parameters></dispatch>" + close,
       "the envelope has more than one \"params\""},
      {Envelope("a.b", 3, "<Connection>7</Connection>"),
       "the envelope has more than one \"Connection\""},
      {Envelope("a.b", 3, "", "<Object/><Object/>"), "the envelope has more than one \"Object\""},
      {open + "<dispatch><Action>a.b</Action><Parameters><params><Connection>three</Connection>"
              "</params></Parameters></dispatch>" + close,
       "the envelope's \"Connection\" is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SoapResult r = PostEnvelope(c.body);
    EXPECT_NE(r.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos);
    EXPECT_EQ(FaultString(r.body), c.fault);
    EXPECT_EQ(r.status, "500");
  }
  EXPECT_TRUE(published_.empty());
}

TEST_F(ServiceTest, ActionsThatAreNotMethodNamesAreNeverPublished) {
  const char* const actions[] = {
      "262434", "_262434", "_262259", "HttpResponse", "KelEvent", "a..b", ".a.b", "a.b.",
      "a b.c", "a.1b", "envelix.bogus", "envelix.Poll",
  };
  for (const char* action : actions) {
    SCOPED_TRACE(action);
    std::string fault = FaultString(PostEnvelope(Envelope(action, 3)).body);
    EXPECT_FALSE(fault.empty());
  }
  EXPECT_FALSE(FaultString(PostEnvelope(Envelope(std::string(300, 'a') + ".b", 3)).body).empty());
  EXPECT_TRUE(published_.empty());
}

TEST_F(ServiceTest, MethodsThatNoOneKnowsAreRefusedAndLeaveNoTag) {
  // Whatever the client sends, no tag is made: neither the method's nor its
  // parameters' names.
  const char* const methods[] = {"test.tool.neverKnown", "zz.unknownTool.a1", "kastrin.x-y.z_9"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    SoapResult r = PostEnvelope(Envelope(method, 3, "<NeverKnownParam>1</NeverKnownParam>"));
    EXPECT_NE(r.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos);
    EXPECT_EQ(FaultString(r.body), std::string("unknown method ") + method);
    EXPECT_EQ(KelFindTag(method), 0);
  }
  EXPECT_EQ(KelFindTag("NeverKnownParam"), 0);
  EXPECT_TRUE(published_.empty());
}

TEST_F(ServiceTest, UntakenAndRefusedRequestsGetAFaultButATakenOrErrorAnsweredOneIsSent) {
  Handle("test.tool.silent", [](KelEvent&) {});
  // A checker that refuses two methods, one of them with an error reply, and
  // answers one that no module takes by adding to its parameters.
  Handle(kCheckPublish, [](KelEvent& check) {
    KelEvent target(check.getEventObject());
    std::string action = Utf8Of(target.getActionName());
    if (action == "test.tool.answeredByCheck") {
      KelDOMElement(target.getParameters().get(KelString("Question")))
          .setString(KelString("answered"));
      return;
    }
    if (action != "test.tool.refused" && action != "test.tool.refusedWithError") return;
    target.terminatedBy(0);
    if (action == "test.tool.refusedWithError") {
      KelDOMElement error(target.getParameters().set(KelString("TVX:XError")));
      error.setAttribute(KelString("TVX:ErrorCode"), KelString("-347156451"));
    }
  });
  struct Case {
    const char* action;
    const char* fault;  // null: a reply is expected
    const char* code;   // the reply's "TVX:ErrorCode"; null: none
    const char* params = "<Question>asked</Question>";
  };
  // A subscriber that answers nothing at once (a job that starts) gets its
  // parameters back; a name that no module subscribes to gets a Fault, unless
  // something changed its parameters on the way (a deep change, or one in
  // parameters that also hold bytes).
  const Case cases[] = {
      {"test.tool.silent", nullptr, nullptr},
      {"test.tool.nobody", "nothing answered test.tool.nobody", nullptr},
      {"test.tool.nobody", "nothing answered test.tool.nobody", nullptr,
       "<Question>asked</Question><Blob kel.encoding=\"base64\">AAE=</Blob>"},
      {"test.tool.answeredByCheck", nullptr, nullptr},
      {"test.tool.answeredByCheck", nullptr, nullptr,
       "<Question>asked</Question><Blob kel.encoding=\"base64\">AAE=</Blob>"},
      {"test.tool.refused", "the request test.tool.refused was refused", nullptr},
      {"test.tool.refusedWithError", nullptr, "-347156451"},
  };
  // Names that modules know (a checker's registry, a tool that stopped).
  for (const Case& c : cases) KelNameToTag(c.action);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.params);
    SoapResult r = PostEnvelope(Envelope(c.action, 3, c.params));
    // A fault goes out with HTTP 500 (SOAP 1.1's binding), a reply with 200;
    // a refusal that a check made is named for the gateway.
    if (c.fault != nullptr) {
      EXPECT_EQ(FaultString(r.body), c.fault);
      EXPECT_EQ(r.status, "500");
      continue;
    }
    EXPECT_EQ(FaultString(r.body), "");
    EXPECT_EQ(r.status, "");
    EXPECT_EQ(r.refused_code, c.code == nullptr ? "" : c.code);
    KelDOMElement params = AnsweredParams(r.body);
    ASSERT_TRUE(params != nullptr) << r.body;
    KelDOMElement error = params.get(KelString("TVX:XError"));
    if (c.code == nullptr) {
      EXPECT_TRUE(error == nullptr) << r.body;
    } else {
      ASSERT_TRUE(error != nullptr) << r.body;
      EXPECT_EQ(Utf8Of(error.getAttribute(KelString("TVX:ErrorCode"))), c.code);
    }
  }
}

TEST_F(ServiceTest, RepliesReachOnlyTheirOwnConnectionInOrder) {
  Reply("tool.runProgress", 3, "Progress", false).publish();
  Reply("tool.runProgress", 4, nullptr, false).publish();
  Reply("tool.runProgress", 3, nullptr, true).publish();
  Reply("tool.runProgress", 9, nullptr, true).publish();  // no session: not kept
  // Not a reply: another owner, even with a "Connection".
  KelEvent request(KelGetObject(0x400E4, KelNameToTag("mendkit")));
  request.setAction(KelString("kastrin.tulvane.connmgr.getlogininfo"));
  KelDOMElement p = NewElement("params");
  p.set(KelString("Connection"), 3);
  request.setParameters(p);
  request.publish();

  KelDOMElement got = Poll(3);
  ASSERT_TRUE(got != nullptr);
  EXPECT_EQ(Text(got.get(KelString("Connection"))), "3");
  EXPECT_EQ(Text(got.get(KelString("Dropped"))), "0");
  KelDOMElement first = got.get(KelString("Reply"));
  ASSERT_TRUE(first != nullptr);
  EXPECT_EQ(Utf8Of(first.getAttribute(KelString("action"))), "tool.runProgress");
  EXPECT_EQ(Utf8Of(first.get(KelString("params")).getAttribute(KelString("type"))), "Progress");
  KelDOMElement second = got.get(KelString("Reply"), 1);
  ASSERT_TRUE(second != nullptr);
  EXPECT_EQ(Utf8Of(second.get(KelString("params")).getAttribute(KelString("EventEnd"))), "true");
  EXPECT_TRUE(got.get(KelString("Reply"), 2) == nullptr);

  EXPECT_EQ(Text(Poll(4).get(KelString("Reply")).get(KelString("params"))
                     .get(KelString("Connection"))), "4");
  EXPECT_TRUE(Poll(4).get(KelString("Reply")) == nullptr);
  EXPECT_EQ(service_->office().Pending(9), 0u);
}

TEST_F(ServiceTest, RepliesOnAnyMethodArriveAfterTheChecksAndTheMethodsOwnSubscribers) {
  std::vector<std::string> seen;
  // A method that a module answers itself and one that nobody subscribes.
  Handle("kastrin.tulvane.vaultine.Status", [&](KelEvent& ev) {
    seen.push_back(Utf8Of(ev.getParameters().getAttribute(KelString("type"))) + "@" +
                   std::to_string(service_->office().Pending(3)));
  });
  // The check before publication refuses one reply: it must not be delivered.
  Handle(kCheckPublish, [](KelEvent& check) {
    KelEvent target(check.getEventObject());
    if (Utf8Of(target.getActionName()) == "test.refused.Progress") target.terminatedBy(0);
  });
  Reply("kastrin.tulvane.vaultine.Status", 3, "Progress", false).publish();
  Reply("test.refused.Progress", 3, "Progress", false).publish();
  Reply("zz.anyTool.Progress", 3, nullptr, true).publish();
  KelProcess::getCurrThread()->clearErrors();

  EXPECT_EQ(seen, (std::vector<std::string>{"Progress@0"}));  // before the mailbox took it
  KelDOMElement got = Poll(3);
  std::vector<std::string> actions;
  for (int i = 0; got.get(KelString("Reply"), i) != nullptr; ++i) {
    actions.push_back(Utf8Of(got.get(KelString("Reply"), i).getAttribute(KelString("action"))));
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"kastrin.tulvane.vaultine.Status",
                                               "zz.anyTool.Progress"}));
}

TEST_F(ServiceTest, FullMailboxTellsHowManyProgressRepliesWereDropped) {
  for (int i = 0; i < 6; ++i) Reply("tool.runProgress", 3, "Progress", false).publish();
  Reply("tool.runProgress", 3, nullptr, true).publish();
  KelDOMElement got = Poll(3);
  EXPECT_EQ(Text(got.get(KelString("Dropped"))), "3");
  EXPECT_EQ(Utf8Of(got.get(KelString("Reply"), 3).get(KelString("params"))
                       .getAttribute(KelString("EventEnd"))), "true");
}

TEST_F(ServiceTest, PollWaitsForAReplyAndOtherwiseAnswersEmpty) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Poll(3, 1).get(KelString("Reply")) == nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(900));

  std::thread worker([] {
    std::this_thread::sleep_for(milliseconds(100));
    Reply("tool.runProgress", 3, nullptr, true).publish();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Poll(3, 10).get(KelString("Reply")) != nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  worker.join();

  EXPECT_EQ(FaultString(PostEnvelope(Envelope("envelix.poll", -1)).body),
            "the request has no HTTP session to poll");
  EXPECT_EQ(FaultString(PostEnvelope(Envelope("envelix.poll", 3, "<Wait>11</Wait>")).body),
            "\"Wait\" must be seconds from 0 to 10");
}

// A worker asks; the test plays the client.
struct Worker {
  explicit Worker(KelEvent q) : question(std::move(q)) {
    done = std::async(std::launch::async, [this] { question.publish(); });
  }
  std::string Answer() {
    done.get();
    KelDOMElement answer = question.getParameters().get(KelString("Answer"));
    if (answer == nullptr) return "<none>";
    std::string out;
    for (int i = 0; answer.get(KelString("Item"), i) != nullptr; ++i) {
      out += (i ? "," : "") + Utf8Of(answer.get(KelString("Item"), i).getString());
    }
    return out;
  }
  KelEvent question;
  std::future<void> done;
};

std::string AnswerEnvelope(int connection, const std::string& question, const char* item) {
  return Envelope("envelix.answer", connection,
                  "<Question>" + question + "</Question><Answer><Item>" + item +
                      "</Item></Answer>");
}

TEST_F(ServiceTest, QuestionWaitsForItsOwnClientsAnswer) {
  Worker worker(Question(3, "YesNo"));
  KelDOMElement got = Poll(3, 5);
  KelDOMElement reply = got.get(KelString("Reply"));
  ASSERT_TRUE(reply != nullptr);
  std::string id = Utf8Of(reply.getAttribute(KelString("question")));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sessions_.holds.load(), 1);

  // Another client cannot answer it, even knowing its number.
  EXPECT_EQ(FaultString(PostEnvelope(AnswerEnvelope(4, id, "Yes")).body),
            "no question " + id + " waits on this connection");
  EXPECT_EQ(worker.done.wait_for(milliseconds(20)), std::future_status::timeout);

  KelDOMElement ok = AnsweredParams(PostEnvelope(AnswerEnvelope(3, id, "Yes")).body);
  EXPECT_EQ(Text(ok.get(KelString("Answered"))), "true");
  EXPECT_EQ(worker.Answer(), "Yes");
  EXPECT_EQ(sessions_.holds.load(), 0);
}

TEST_F(ServiceTest, MalformedAnswersGetAFault) {
  struct Case {
    std::string params;
    const char* fault;
  };
  const Case cases[] = {
      {"<Answer><Item>Yes</Item></Answer>", "\"Question\" must name a question"},
      {"<Question>0</Question><Answer/>", "\"Question\" must name a question"},
      {"<Question>9999999999999999999</Question><Answer/>", "\"Question\" must name a question"},
      {"<Question>1</Question>", "the request needs exactly one \"Answer\""},
      {"<Question>1</Question><Answer/><Answer/>", "the request needs exactly one \"Answer\""},
      {"<Question>1</Question><Answer/>", "no question 1 waits on this connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(FaultString(PostEnvelope(Envelope("envelix.answer", 3, c.params)).body), c.fault);
  }
  EXPECT_EQ(FaultString(PostEnvelope(Envelope("envelix.answer", -1, "")).body),
            "the request has no HTTP session to answer for");
}

// An item that the service's own actions do not take, as written, is
// refused with -702 naming it, as the tools refuse one, before the action
// does anything: another case, a typo, a prefix, a look-alike, an item of
// the other action.
TEST_F(ServiceTest, AnItemTheServicesActionsDoNotTakeIsRefusedNamingIt) {
  Worker worker(Question(3, "YesNo"));
  KelDOMElement polled = Poll(3, 5);
  ASSERT_TRUE(polled.get(KelString("Reply")) != nullptr);
  const std::string id =
      Utf8Of(KelDOMElement(polled.get(KelString("Reply"))).getAttribute(KelString("question")));
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* action;
    std::string params;
    const char* refused;
  } cases[] = {
      {"envelix.poll", "<wait>0</wait>", "wait"},
      {"envelix.poll", "<Wiat>0</Wiat>", "Wiat"},
      {"envelix.poll", "<E:Wait xmlns:E=\"envelix\">0</E:Wait>", "E:Wait"},
      {"envelix.poll", "<W\xd0\xb0it>0</W\xd0\xb0it>", "W\xd0\xb0it"},
      {"envelix.poll", "<Wait>0</Wait><Question>1</Question>", "Question"},
      {"envelix.answer", "<Question>" + id + "</Question><Answer><Item>Yes</Item></Answer><wait/>",
       "wait"},
      {"envelix.answer", "<question>" + id + "</question><Answer><Item>Yes</Item></Answer>",
       "question"},
      {"envelix.answer", "<Question>" + id + "</Question><Answers><Item>Yes</Item></Answers>",
       "Answers"},
      {"envelix.answer", "<Question>" + id + "</Question><Item>Yes</Item>", "Item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    SoapResult r = PostEnvelope(Envelope(c.action, 3, c.params));
    EXPECT_EQ(FaultString(r.body), "") << r.body;
    KelDOMElement error = AnsweredParams(r.body).get(KelString("TVX:XError"));
    ASSERT_TRUE(error != nullptr) << r.body;
    EXPECT_EQ(Utf8Of(error.getAttribute(KelString("TVX:ErrorCode"))), "-702");
    EXPECT_EQ(Text(error.get(KelString("TVX:ErrorDescription"))),
              std::string("Refused parameter ") + c.refused + ": " + c.action +
                  " takes no parameter of that name");
  }
  // Nothing was answered or taken: the question still waits, for a well-named answer.
  EXPECT_EQ(worker.done.wait_for(milliseconds(20)), std::future_status::timeout);
  KelDOMElement ok = AnsweredParams(PostEnvelope(AnswerEnvelope(3, id, "No")).body);
  EXPECT_EQ(Text(ok.get(KelString("Answered"))), "true");
  EXPECT_EQ(worker.Answer(), "No");
}

// A question that got no answer is left without one, yes/no questions too:
// the tool tells that from a client's "No".
TEST_F(ServiceTest, QuestionWithoutAnswerIsLeftWithoutOne) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Service&)> end;
    const char* want;
  };
  const Case cases[] = {
      {"yes/no timed out", "YesNo", [](Service&) {}, "<none>"},
      {"yes/no, session ended", "YesNo", [](Service& s) { s.office().EndConnection(3); },
       "<none>"},
      {"input timed out", "Input", [](Service&) {}, "<none>"},
      {"yes/no, stack stopping", "YesNo", [](Service& s) { s.office().Stop(); }, "<none>"},  // last
  };
  // A question for a connection without a session does not wait at all.
  Worker orphan(Question(9, "YesNo"));
  EXPECT_EQ(orphan.done.wait_for(milliseconds(500)), std::future_status::ready);
  EXPECT_EQ(orphan.Answer(), "<none>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker(Question(3, c.kind));
    ASSERT_TRUE(Poll(3, 5).get(KelString("Reply")) != nullptr);
    c.end(*service_);
    EXPECT_EQ(worker.Answer(), c.want);
  }
}

// A module ends the questions its runs wait on; a client cannot.
TEST_F(ServiceTest, EndOfQuestionsComesFromAModuleNeverFromAClient) {
  Worker worker(Question(3, "YesNo"));
  ASSERT_TRUE(Poll(3, 5).get(KelString("Reply")) != nullptr);
  EXPECT_EQ(FaultString(PostEnvelope(Envelope("envelix.endQuestions", 3,
                                              "<Prefix>tool.</Prefix>")).body),
            "unknown action of the SOAP service: envelix.endQuestions");
  auto end = [](int connection, const char* prefix) {
    KelEvent ev(KelGetObject(0x400E4, KelNameToTag("tulvanemsg")));
    ev.setAction(KelString("envelix.endQuestions"));
    KelDOMElement p = NewElement("params");
    p.set(KelString("Prefix"), KelString(prefix));
    p.set(KelString("Connection"), connection);
    ev.setParameters(p);
    ev.publish();
    return Text(ev.getParameters().get(KelString("Ended")));
  };
  EXPECT_EQ(end(4, "tool."), "0");   // another connection's
  EXPECT_EQ(end(3, "other."), "0");  // another tool's
  EXPECT_EQ(end(3, "tool."), "1");
  EXPECT_EQ(worker.Answer(), "<none>");
}

}  // namespace
}  // namespace envelix

namespace envelix {
namespace {

// A client's method leaves the HTTP stack's listener thread before it is
// published, unless a module of the process named it as never waiting; a
// client cannot name one, and a module can take its names back.
TEST_F(ServiceTest, OnlyMethodsNamedAsNeverWaitingArePublishedOnTheListener) {
  int slow_calls = 0, quick_calls = 0;
  Handle("test.tool.slow", [&](KelEvent& ev) {
    ++slow_calls;
    ev.getParameters().set(KelString("Result"), KelString("slow"));
  });
  Handle("test.mgr.quick", [&](KelEvent& ev) {
    ++quick_calls;
    ev.getParameters().set(KelString("Result"), KelString("quick"));
  });
  const auto name = [](const char* owner, bool withdraw) {
    KelEvent ev(KelGetObject(0x400E4, KelNameToTag(owner)));
    ev.setOwner(KelNameToTag(owner));
    ev.setAction(KelString(kEnvelixListenerMethodsAction));
    KelDOMElement p = NewElement("params");
    KelDOMElement(p.set(KelString("Method"))).setString(KelString("test.mgr.quick"));
    if (withdraw) p.set(KelString("Withdraw"), KelString("true"));
    ev.setParameters(p);
    ev.publish();
  };
  const auto result = [](const char* action) {
    return Text(AnsweredParams(PostEnvelope(Envelope(action, 3, "")).body).get(KelString("Result")));
  };
  sessions_.leave = true;  // as on a listener's thread

  // Nobody named it: sent away before anything was published.
  EXPECT_EQ(result("test.mgr.quick"), "<none>");
  EXPECT_EQ(result("test.tool.slow"), "<none>");
  EXPECT_EQ(quick_calls + slow_calls, 0);
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(sessions_.leave_asked, 2);

  // An event built from a client's envelope names nothing; neither does the
  // client's own envelope.
  name("Envelix", false);
  EXPECT_EQ(FaultString(PostEnvelope(Envelope(kEnvelixListenerMethodsAction, 3,
                                              "<Method>test.mgr.quick</Method>")).body),
            "unknown action of the SOAP service: envelix.listenerMethods");
  EXPECT_EQ(result("test.mgr.quick"), "<none>");
  EXPECT_EQ(quick_calls, 0);

  // Named by a module: answered right there, without asking.
  name("TulvaneMgr", false);
  sessions_.leave_asked = 0;
  EXPECT_EQ(result("test.mgr.quick"), "quick");
  EXPECT_EQ(result("test.tool.slow"), "<none>");
  EXPECT_EQ(quick_calls, 1);
  EXPECT_EQ(slow_calls, 0);
  EXPECT_EQ(sessions_.leave_asked, 1);

  // Taken back: sent away again.
  name("TulvaneMgr", true);
  EXPECT_EQ(result("test.mgr.quick"), "<none>");
  EXPECT_EQ(quick_calls, 1);

  // Off the listener every method is published.
  sessions_.leave = false;
  EXPECT_EQ(result("test.mgr.quick"), "quick");
  EXPECT_EQ(result("test.tool.slow"), "slow");
}

}  // namespace
}  // namespace envelix

namespace envelix {
namespace {

// The service's refusal of an item takes its text from the module of the
// process that answers for it (in the client's language), asked off the
// listener's thread and as a local event; a module that gives none leaves
// the English text.
TEST_F(ServiceTest, ARefusalsTextComesFromTheModuleThatKeepsTheTexts) {
  int asked = 0;
  bool answer = true;
  std::string seen;
  Handle(kEnvelixRefusalTextAction, [&](KelEvent& ev) {
    ++asked;
    KelDOMElement p = ev.getParameters();
    seen = Text(p.get(KelString("Connection"))) + " " + Text(p.get(KelString("Action"))) + " " +
           Text(p.get(KelString("Item"))) +
           (ev.getOwner() == KelNameToTag("Envelix") ? " as a client's" : "");
    if (answer) {
      p.set(KelString("Text"), KelFromUtf8("Parameter " + Text(p.get(KelString("Item"))) +
                                           " abgelehnt <" + Text(p.get(KelString("Action"))) + ">"));
    }
  });
  const auto refusal = [](const char* action, const std::string& items) {
    SoapResult r = PostEnvelope(Envelope(action, 3, items));
    KelDOMElement error = AnsweredParams(r.body).get(KelString("TVX:XError"));
    if (error == nullptr) return "fault: " + FaultString(r.body);
    return Utf8Of(error.getAttribute(KelString("TVX:ErrorCode"))) + " " +
           Text(error.get(KelString("TVX:ErrorDescription")));
  };

  // On the listener's thread nothing is asked: the request runs again elsewhere.
  sessions_.leave = true;
  EXPECT_EQ(refusal("envelix.poll", "<wait>0</wait>"),
            "fault: the request runs again on a thread of its own");
  EXPECT_EQ(asked, 0);

  sessions_.leave = false;
  EXPECT_EQ(refusal("envelix.poll", "<wait>0</wait>"),
            "-702 Parameter wait abgelehnt <envelix.poll>");
  EXPECT_EQ(seen, "3 envelix.poll wait");
  EXPECT_EQ(refusal("envelix.answer", "<Question>1</Question><Answer/><W\xc3\xa4it/>"),
            "-702 Parameter W\xc3\xa4it abgelehnt <envelix.answer>");
  EXPECT_EQ(seen, "3 envelix.answer W\xc3\xa4it");

  answer = false;
  EXPECT_EQ(refusal("envelix.poll", "<Waits>0</Waits>"),
            "-702 Refused parameter Waits: envelix.poll takes no parameter of that name");
  EXPECT_EQ(asked, 3);
  // The item was refused before the action did anything.
  EXPECT_TRUE(published_.empty());
}

}  // namespace
}  // namespace envelix

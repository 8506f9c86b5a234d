// HandleURL against the in-memory stack: the transaction it builds, the
// statuses of every failure path, the connection stamp, the language
// headers and the response written from what the service filled in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "fake_webspine.h"
#include "gateway.h"
#include "soapgate/soapgate.h"

namespace gwtest {
namespace {

// Builds an envelope with one dispatch. `params` lands inside Parameters, while `around` goes in
// before it, which lets a case add a second Parameters or put an element outside the parameters.
// `prefix` is both declared and used, so Envelope("<params/>", "soap") is still well-formed and
// differs only in the names of Envelope and Body. Nothing is escaped: callers pass finished
// markup.
std::string Envelope(const std::string& params, const std::string& prefix = "SOAP-ENV",
                     const std::string& around = "") {
  return "<" + prefix + ":Envelope xmlns:" + prefix +
         "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + prefix +
         ":Body><dispatch><Action>kastrin.tulvane.test.method</Action><Object/>" + around +
         "<Parameters>" + params + "</Parameters></dispatch></" + prefix + ":Body></" + prefix +
         ":Envelope>";
}

// ` a0="" a1="" ...`: `count` attributes for one start tag.
std::string ManyAttributes(size_t count) {
  std::string text;
  // The running number keeps the names distinct, as XML demands within one start tag. An attribute
  // takes 6 bytes for a0 and 10 for a79999, so 80,000 of them come to 788,890 bytes.
  for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
  return text;
}

// Its params holds no Connection, so a Connection in the delivered body can only have come from
// the gateway.
const std::string kPlainEnvelope = Envelope("<params><Value>1</Value></params>");

// SOAPGATEInit runs once for the whole suite, while gtest makes a new fixture, and with it a new
// session and service, for each test. A test that loops over cases therefore has to reset those
// two itself between cases.
class RequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_NE(SOAPGATEInit(), nullptr); }
  static void TearDownTestSuite() { SOAPGATEDestroy(); }

  // A POST over HTTPS with a session (connection 3) carrying `body`.
  HTRequest Post(const std::string& body, HeaderList extra = {}) {
    HTRequest r;
    r.session = &session_;
    r.headers = {{"Host", "localhost"}, {"SOAPAction", "\"\""}};
    // Extra headers go between the fixed ones and Content-Length, and repeated names are kept,
    // because the list is a plain vector of pairs.
    for (auto& h : extra) r.headers.push_back(h);
    // An empty body adds no length. Cases that need a wrong length, or none, pass "" here and fill
    // r.body afterwards, so the headers and the bytes can disagree.
    if (!body.empty()) r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.body = body;
    return r;
  }

  // Runs the handler and checks what must hold after every request: one
  // complete response, every session and user given back.
  void Run(HTRequest& r) {
    // The handler returns 0 for refused requests too; the outcome is read from r.status.
    EXPECT_EQ(HandleURL(&r), 0);
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.callsAfterEnd, 0);
    EXPECT_TRUE(r.lengthSet);
    // The announced length has to match the bytes written, or a client would wait for more or lose
    // the end of the reply.
    EXPECT_EQ(r.responseBody.size(), r.length);
    // Zero means that each acquire was matched by one release; a release too many would show as a
    // negative count. A request without a session leaves both counters untouched.
    EXPECT_EQ(session_.references, 0);
    EXPECT_EQ(session_.userReferences, 0);
  }

  // Requests made by Post point at this object. Assigning a fresh HTSession() to it clears the
  // counters without invalidating those pointers.
  HTSession session_;
  FakeService service_;
};

TEST_F(RequestTest, BuildsTheTransactionExactly) {
  // X-Twice stands on both sides of Connection to show that repeated headers stay separate and in
  // the order sent, neither merged nor sorted.
  HTRequest r = Post(kPlainEnvelope, {{"X-Twice", "a"}, {"Connection", "keep-alive"}, {"X-Twice", "b"}});
  r.uri = "/SOAP?q=%20x";
  Run(r);
  auto t = service_.Transactions();
  ASSERT_EQ(t.size(), 1u);
  const std::string length = std::to_string(kPlainEnvelope.size());
  // The outline follows document order, so this pins the order of the elements as well as their
  // values. The client's Connection header is expected a second time, under Response. Body shows
  // by name only; its bytes are checked below.
  EXPECT_EQ(t[0].outline,
            "Transaction(Request(Header(Host=localhost,SOAPAction=\"\",X-Twice=a,"
            "Connection=keep-alive,X-Twice=b,Content-Length=" + length + "),"
            "HttpAction=POST,Uri=/SOAP?q=%20x,HttpVersion=HTTP/1.1,Body),"
            "Response(Header(Connection=keep-alive)))");
  EXPECT_EQ(t[0].owner, KelNameToTag("soapgate"));
  // The body is compared by structure and not byte for byte, since the gateway adds Connection to
  // params. The 3 is the default `connection` of HTSession.
  EXPECT_EQ(Outline(ParseXml(t[0].requestBody)),
            "SOAP-ENV:Envelope(SOAP-ENV:Body(dispatch(Action=kastrin.tulvane.test.method,Object=,"
            "Parameters(params(Value=1,Connection=3)))))");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.responseBody, FakeService::kDefaultReply);
}

TEST_F(RequestTest, AuthorizationWithAnAuthenticatedUserIsServed) {
  session_.authenticated = true;
  HTRequest r = Post(kPlainEnvelope, {{"Authorization", "Basic"}});
  Run(r);
  EXPECT_EQ(r.status, 200);
  // One lookup per request is expected, even though the login succeeds.
  EXPECT_EQ(session_.userLookups, 1);
  EXPECT_EQ(service_.Transactions().size(), 1u);
}

// Without a session (a table full of logged-in ones) a login is told to come
// back rather than served as nobody; a request without credentials is served
// as connection -1.
TEST_F(RequestTest, WithoutASessionALoginIsToldToComeBack) {
  HTRequest login = Post(kPlainEnvelope, {{"Authorization", "Basic"}});
  login.session = nullptr;
  Run(login);
  EXPECT_EQ(login.status, 503);
  // Nothing is cleared between the two requests, so the single transaction counted further down
  // must belong to the anonymous one.
  EXPECT_TRUE(service_.Transactions().empty());

  HTRequest anonymous = Post(kPlainEnvelope);
  anonymous.session = nullptr;
  Run(anonymous);
  EXPECT_EQ(anonymous.status, 200);
  auto t = service_.Transactions();
  ASSERT_EQ(t.size(), 1u);
  // The value -1 is also what the in-memory stack's HTS_GetConnId gives for a null session.
  EXPECT_NE(t[0].requestBody.find("<Connection>-1</Connection>"), std::string::npos)
      << t[0].requestBody;
}

// The version carries the major number above the low byte and the minor number in it: 0x101 is
// HTTP/1.1, 0x100 is HTTP/1.0 and 9 is HTTP/0.9. By the same reading 0x200 is 2.0 and 0 is 0.0,
// and both are expected to get 505.
TEST_F(RequestTest, MethodAndVersionTables) {
  struct Case {
    int method, version;
    int status;
    const char* outlineStart;  // empty: nothing published
  } cases[] = {
      {HT_METHOD_POST, 0x100, 200, "Transaction(Request(Header(Host=localhost),HttpAction=POST,Uri=/SOAP,HttpVersion=HTTP/1.0)"},
      // Only POST runs a call: every other method, invented ones included.
      {HT_METHOD_GET, 0x100, 405, ""},
      {HT_METHOD_HEAD, 0x101, 405, ""},
      {HT_METHOD_PUT, 0x101, 405, ""},
      {HT_METHOD_DELETE, 0x101, 405, ""},
      {HT_METHOD_TRACE, 0x101, 405, ""},
      {HT_METHOD_CONNECT, 0x101, 405, ""},
      {HT_METHOD_UNKNOWN, 0x101, 405, ""},
      {-1, 0x101, 405, ""},
      {HT_METHOD_POST, 9, 200, "Transaction(Request(Header=,HttpAction=POST,Uri=/SOAP,HttpVersion=HTTP/0.9),Response(Header=))"},
      {HT_METHOD_POST, 0x200, 505, ""},
      {HT_METHOD_POST, 0, 505, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " version " << c.version);
    service_.Clear();
    // Built without Post, so there is no SOAPAction, length or body. That is why the expected
    // outlines end Request right after HttpVersion, with no Body.
    HTRequest r;
    r.session = &session_;
    r.method = c.method;
    r.version = c.version;
    r.headers = {{"Host", "localhost"}};
    Run(r);
    EXPECT_EQ(r.status, c.status);
    auto t = service_.Transactions();
    if (*c.outlineStart == '\0') {
      EXPECT_TRUE(t.empty());
      EXPECT_TRUE(r.responseBody.empty());
      // HTTP requires a 405 to name the allowed methods; the exact comparison also rules out any
      // other header.
      if (c.status == 405) EXPECT_EQ(r.responseHeaders, (HeaderList{{"Allow", "POST"}}));
    } else {
      ASSERT_EQ(t.size(), 1u);
      // rfind with position 0 is a prefix test, so whatever follows outlineStart is not checked.
      // For the HTTP/1.0 case that is the whole Response part.
      EXPECT_EQ(t[0].outline.rfind(c.outlineStart, 0), 0u) << t[0].outline;
    }
  }
}

TEST_F(RequestTest, Http09SkipsHeadersSessionAndBody) {
  // The request carries a language header, a length, a body and a session, everything that a later
  // version would act on, so each check below shows one of them being ignored.
  HTRequest r = Post(kPlainEnvelope, {{"Accept-Language", "de"}});
  r.version = 9;
  Run(r);
  EXPECT_EQ(r.status, 200);
  // The service still answers with its default reply, but none of it may go out; with Run's length
  // check this also means an announced length of 0.
  EXPECT_TRUE(r.responseBody.empty()) << "no body for HTTP/0.9";
  EXPECT_TRUE(r.responseHeaders.empty());
  auto all = service_.Deliveries();
  // The one delivery is the transaction itself; a second would be the language event.
  ASSERT_EQ(all.size(), 1u) << "no language information";
  EXPECT_FALSE(all[0].hasRequestBody);
  EXPECT_EQ(session_.userLookups, 0);
}

// Each case sends one request and expects its status, no transaction, and either a fault as the
// body or no body at all. Path, media type, length, credentials and envelope shape are all refused
// before the service hears of the request.
TEST_F(RequestTest, FailurePathsAnswerTheirStatusAndPublishNothing) {
  const char* kUnreadable = "not well-formed XML within the server's limits";
  const char* kShape = "not a SOAP envelope with exactly one dispatch";
  const char* kBadName = "attribute name in it is not namespace-well-formed";
  // Written out by hand because Envelope makes exactly one dispatch. The prefix is not declared
  // here, and the answer expected is still the fault about the shape, not the one about names.
  const std::string twoDispatch =
      "<SOAP-ENV:Envelope><SOAP-ENV:Body><dispatch><Parameters/></dispatch>"
      "<dispatch><Parameters/></dispatch></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  struct Case {
    const char* name;
    std::string body;
    HeaderList headers;  // replaces the automatic Content-Length when it holds one
    bool secure = true;
    bool authenticated = false;
    const char* path = "/SOAP";
    int status;
    // A SOAP Fault tells the client what is wrong with its envelope: a phrase
    // of its faultstring.
    const char* fault = nullptr;
  } cases[] = {
      // The stack hands over every path that starts with "/SOAP" in any case.
      {"lower-case path", kPlainEnvelope, {}, true, false, "/soap", 404},
      {"longer path", kPlainEnvelope, {}, true, false, "/SOAP/x", 404},
      {"path with a slash after it", kPlainEnvelope, {}, true, false, "/SOAP/", 404},
      {"path with more letters", kPlainEnvelope, {}, true, false, "/SOAPx", 404},
      {"JSON body", "{\"Action\": \"x\"}", {{"Content-Type", "application/json"}}, true, false,
       "/SOAP", 415},
      {"form body", kPlainEnvelope, {{"Content-Type", "application/x-www-form-urlencoded"}}, true,
       false, "/SOAP", 415},
      {"SOAP 1.2 envelope",
       "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><dispatch>"
       "<Parameters><params/></Parameters></dispatch></env:Body></env:Envelope>",
       {}, true, false, "/SOAP", 500, "<faultcode>SOAP-ENV:VersionMismatch</faultcode>"},
      {"SOAP 1.2 namespace under the 1.1 prefix",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
       "<SOAP-ENV:Body><dispatch><Parameters><params/></Parameters></dispatch></SOAP-ENV:Body>"
       "</SOAP-ENV:Envelope>",
       {}, true, false, "/SOAP", 500, "<faultcode>SOAP-ENV:VersionMismatch</faultcode>"},
      {"negative length", "", {{"Content-Length", "-1"}}, true, false, "/SOAP", 400},
      {"body beyond the cap", "",
       {{"Content-Length", std::to_string(soapgate::kMaxBodyBytes + 1)}}, true, false, "/SOAP", 413},
      {"length beyond any size", "", {{"Content-Length", "99999999999999999999999"}}, true, false,
       "/SOAP", 413},
      {"short body", kPlainEnvelope,
       {{"Content-Length", std::to_string(kPlainEnvelope.size() + 1)}}, true, false, "/SOAP", 400},
      {"Authorization without a user", kPlainEnvelope, {{"Authorization", "Basic"}}, true, false,
       "/SOAP", 401},
      {"Authorization over plain HTTP", kPlainEnvelope, {{"Authorization", "Basic"}}, false, true,
       "/SOAP", 403},
      {"password over plain HTTP", Envelope("<params><CM:Password>x</CM:Password></params>"), {},
       false, false, "/SOAP", 403},
      {"password anywhere over plain HTTP",
       Envelope("<params/>", "SOAP-ENV", "<Object><CM:Password>x</CM:Password></Object>"), {},
       false, false, "/SOAP", 403},
      {"not XML", "this is not XML", {}, true, false, "/SOAP", 500, kUnreadable},
      // About 790 KB, under the body cap: refused by the parser's limit on
      // attributes before anything works through them.
      {"attribute flood", Envelope("<params" + ManyAttributes(80000) + "/>"), {}, true, false,
       "/SOAP", 500, kUnreadable},
      // Names no namespace-aware client reads back: refused before anything runs.
      {"element name starting with a colon", Envelope("<params><:x>1</:x></params>"), {}, true,
       false, "/SOAP", 500, kBadName},
      {"element name with two colons", Envelope("<params><a:b:c>1</a:b:c></params>"), {}, true,
       false, "/SOAP", 500, kBadName},
      {"element in the xmlns prefix", Envelope("<params><xmlns:x>1</xmlns:x></params>"), {}, true,
       false, "/SOAP", 500, kBadName},
      {"attribute name with two colons", Envelope("<params><v a:b:c=\"1\"/></params>"), {}, true,
       false, "/SOAP", 500, kBadName},
      {"other body prefix", Envelope("<params/>", "soap"), {}, true, false, "/SOAP", 500, kShape},
      {"no Parameters", "<E><SOAP-ENV:Body><dispatch/></SOAP-ENV:Body></E>", {}, true, false,
       "/SOAP", 500, kShape},
      {"two dispatch", twoDispatch, {}, true, false, "/SOAP", 500, kShape},
      {"two Parameters", Envelope("<params/>", "SOAP-ENV", "<Parameters/>"), {}, true, false,
       "/SOAP", 500, kShape},
      {"two params", Envelope("<params/><params/>"), {}, true, false, "/SOAP", 500, kShape},
      {"two Connection",
       Envelope("<params><Connection>7</Connection><Connection>8</Connection></params>"), {},
       true, false, "/SOAP", 500, kShape},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Clear();
    // A fresh session keeps the lookup count of one case from leaking into the next, which matters
    // for the check that plain HTTP causes no lookup.
    session_ = HTSession();
    session_.authenticated = c.authenticated;
    HTRequest r;
    bool explicitLength = false;
    for (auto& h : c.headers) explicitLength |= h.first == "Content-Length";
    // A case with its own Content-Length must not get the automatic one as well, so Post is given
    // no body and the real bytes are set on the next line. "short body" announces one byte more
    // than it holds this way and expects 400.
    r = explicitLength ? Post("", c.headers) : Post(c.body, c.headers);
    r.body = c.body;
    r.secure = c.secure;
    r.path = c.path;
    Run(r);
    EXPECT_EQ(r.status, c.status);
    if (c.fault != nullptr) {
      EXPECT_NE(r.responseBody.find("<faultstring>"), std::string::npos) << r.responseBody;
      // The phrase tells apart faults that share status 500, so a case cannot pass by being
      // refused for another reason.
      EXPECT_NE(r.responseBody.find(c.fault), std::string::npos) << r.responseBody;
      EXPECT_EQ(r.length, r.responseBody.size());
    } else {
      // Run has already matched the length to the bytes, so 0 here means an empty body.
      EXPECT_EQ(r.length, 0u);
      // A refused login tells how to log in; other refusals carry no header.
      const HeaderList challenge = {
          {"WWW-Authenticate", "Basic realm=\"tulvane\", charset=\"UTF-8\""}};
      // The comparison is exact: apart from the 401 challenge, not even a Content-Type may be
      // sent.
      EXPECT_EQ(r.responseHeaders, c.status == 401 ? challenge : HeaderList{});
    }
    EXPECT_TRUE(service_.Transactions().empty());
    // "Authorization over plain HTTP" has an authenticated session, so a lookup would have
    // succeeded; its 403 has to come from the transport alone.
    if (!c.secure) EXPECT_EQ(session_.userLookups, 0) << "credentials are never checked over HTTP";
  }
}

// Every element that carries a password, the directory's and the tools',
// is refused unread over plain HTTP wherever it stands, and served over HTTPS.
TEST_F(RequestTest, PasswordElementsAreTakenOnlyOverHttps) {
  // Spelled out here and not taken from soapgate::kPasswordElements, so that a change to that
  // table does not silently change what this test expects.
  const char* elements[] = {
      "CM:Password",
      "VAULTINE:backupVESKFiles",
      "VAULTINE:restoreVESKFiles",
      "GRAFTOR:userPassword",
      "GRAFTOR:sourceTreeUserPassword",
      "GRAFTOR:targetTreeUserPassword",
  };
  for (const char* element : elements) {
    // The prefixes CM, VAULTINE and GRAFTOR are declared nowhere in the envelope, and the HTTPS
    // runs expect 200 all the same.
    const std::string carried = std::string("<") + element + ">x</" + element + ">";
    const struct {
      const char* where;
      std::string body;
    } placements[] = {
        {"in params", Envelope("<params>" + carried + "</params>")},
        {"beside the parameters", Envelope("<params/>", "SOAP-ENV", "<Object>" + carried + "</Object>")},
    };
    for (const auto& p : placements) {
      // The same body goes out both ways, so only the transport can explain the difference: 403
      // and nothing published, or 200 and one transaction.
      for (bool secure : {false, true}) {
        SCOPED_TRACE(std::string(element) + " " + p.where + (secure ? " over HTTPS" : " over HTTP"));
        service_.Clear();
        session_ = HTSession();
        HTRequest r = Post(p.body);
        r.secure = secure;
        Run(r);
        EXPECT_EQ(r.status, secure ? 200 : 403);
        EXPECT_EQ(service_.Transactions().size(), secure ? 1u : 0u);
        if (!secure) EXPECT_EQ(session_.userLookups, 0);
      }
    }
  }
}

// The parser takes up to 1,024 attributes on one element; an envelope that
// uses them all is rewritten with every one of them.
TEST_F(RequestTest, EnvelopeAtTheAttributeLimitIsServed) {
  // The attributes a0 to a1023 all sit on params, the element that the gateway changes. The
  // stamped Connection is a child element and so does not add to the 1,024.
  HTRequest r = Post(Envelope("<params" + ManyAttributes(1024) + "><Value>1</Value></params>"));
  Run(r);
  EXPECT_EQ(r.status, 200);
  auto t = service_.Transactions();
  ASSERT_EQ(t.size(), 1u);
  KelDOMElement params = ParseXml(t[0].requestBody)
                             .get(KelString("SOAP-ENV:Body"))
                             .get(KelString("dispatch"))
                             .get(KelString("Parameters"))
                             .get(KelString("params"));
  ASSERT_NE(params, nullptr);
  // The first, a middle and the last attribute stand for the whole range; the last would be the
  // one to go if a limit were off by one.
  for (const char* name : {"a0", "a511", "a1023"}) {
    EXPECT_NE(params.getAttribute(KelString(name)), nullptr) << name;
  }
  EXPECT_EQ(Outline(params), "params(Value=1,Connection=3)");
}

// Each request is served with 200, but its transaction has no Request/Body although bytes are
// waiting in r.body. A length that is no number counts as none here, unlike -1, which the failure
// table expects to be refused with 400.
TEST_F(RequestTest, BodiesThatAreNotRead) {
  struct Case {
    const char* name;
    HeaderList headers;
  } cases[] = {
      {"length not a number", {{"Content-Length", "12abc"}}},
      {"length zero", {{"Content-Length", "0"}}},
      {"lower-case name", {{"content-length", std::to_string(kPlainEnvelope.size())}}},
      {"no length", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Clear();
    // Post gets an empty body so that it adds no length of its own; the case's headers are then
    // the only word on the length.
    HTRequest r = Post("", c.headers);
    r.body = kPlainEnvelope;
    Run(r);
    EXPECT_EQ(r.status, 200);
    auto t = service_.Transactions();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].hasRequestBody);
  }
}

TEST_F(RequestTest, BodyIsReadWholeHoweverTheStackHandsItOut) {
  // In small pieces, and joined from chunks without a length.
  HTRequest pieces = Post(kPlainEnvelope);
  // No call hands out more than 7 bytes, so a handler that read only once would see just the start
  // of the envelope.
  pieces.recvStep = 7;
  // No length is announced, so the end shows only when a read gives 0 bytes.
  HTRequest chunked = Post("", {{"Transfer-Encoding", "chunked"}});
  chunked.body = kPlainEnvelope;
  // Taken by pointer because the handler writes its answer and the read position into the request
  // itself.
  for (HTRequest* r : {&pieces, &chunked}) {
    service_.Clear();
    Run(*r);
    EXPECT_EQ(r->status, 200);
    auto t = service_.Transactions();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(t[0].hasRequestBody);
    EXPECT_NE(t[0].requestBody.find("<Value>1</Value>"), std::string::npos);
  }
  HTRequest tooLarge = Post("", {{"Transfer-Encoding", "chunked"}});
  // One byte over the cap, and no length that could refuse it beforehand: the limit has to be
  // applied to the bytes as they are read.
  tooLarge.body.assign(soapgate::kMaxBodyBytes + 1, 'x');
  Run(tooLarge);
  EXPECT_EQ(tooLarge.status, 413);
}

// The connection number has to come from the session and not from the client: a client's 7 becomes
// 3, or -1 without a session. With empty Parameters the gateway has to make the params element
// itself before it can stamp it.
TEST_F(RequestTest, ConnectionIsStampedWhateverTheClientSent) {
  struct Case {
    const char* name;
    std::string params;
    bool session;
    std::vector<std::string> stamped;
  } cases[] = {
      {"client value replaced", "<params><Connection>7</Connection></params>", true, {"3"}},
      {"no session", "<params><Connection>7</Connection></params>", false, {"-1"}},
      {"added", "<params><Value>1</Value></params>", true, {"3"}},
      {"params made", "", true, {"3"}},
      {"password over HTTPS", "<params><CM:Password>x</CM:Password></params>", true, {"3"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Clear();
    HTRequest r = Post(Envelope(c.params));
    if (!c.session) r.session = nullptr;
    Run(r);
    EXPECT_EQ(r.status, 200);
    auto t = service_.Transactions();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(t[0].hasRequestBody);
    KelDOMElement params = ParseXml(t[0].requestBody)
                               .get(KelString("SOAP-ENV:Body"))
                               .get(KelString("dispatch"))
                               .get(KelString("Parameters"))
                               .get(KelString("params"));
    ASSERT_NE(params, nullptr);
    std::vector<std::string> values;
    // Walks on from the first Connection instead of reading just one, so a client's 7 left beside
    // the stamped 3 would give two values and fail.
    for (KelDOMElement v = params.get(KelString("Connection")); v != nullptr; v = v.getNext()) {
      values.push_back(Utf8(v.getString()));
    }
    EXPECT_EQ(values, c.stamped);
    // A params made by the gateway holds the stamp and nothing else.
    if (c.params.empty()) EXPECT_EQ(Outline(params), "params(Connection=3)");
  }
}

// The expected outlines show the header values passed on whole, quality list included, and in a
// fixed order: the "both" case sends the charset first, yet LanguageID comes before
// LanguageCharSet.
TEST_F(RequestTest, LanguageHeadersGoToTheManagerOnlyWithASession) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool session;
    int version;
    std::optional<std::string> sent;  // outline of the parameters; none: no event
  } cases[] = {
      {"language first, HTTP/1.0", {{"Accept-Language", "de-DE, de;q=0.8"}, {"Host", "h"}}, true,
       0x100, "params(Connection=3,CM:LanguageID=de-DE, de;q=0.8)"},
      {"charset only", {{"Accept-Charset", "utf-8"}}, true, 0x101,
       "params(Connection=3,CM:LanguageCharSet=utf-8)"},
      {"both", {{"Accept-Charset", "utf-8"}, {"Accept-Language", "fr"}}, true, 0x101,
       "params(Connection=3,CM:LanguageID=fr,CM:LanguageCharSet=utf-8)"},
      {"no session", {{"Accept-Language", "fr"}}, false, 0x101, std::nullopt},
      {"neither header", {{"Host", "h"}}, true, 0x101, std::nullopt},
      {"lower-case name", {{"accept-language", "fr"}}, true, 0x101, std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Clear();
    HTRequest r;
    r.version = c.version;
    r.headers = c.headers;
    r.session = c.session ? &session_ : nullptr;
    Run(r);
    auto all = service_.Deliveries();
    // The transaction is delivered in every case, so two deliveries mean that the language event
    // was sent and one that it was not.
    ASSERT_EQ(all.size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(all[0].action, "kastrin.tulvane.connmgr.setlanguageinfo");
      EXPECT_EQ(all[0].owner, KelNameToTag("soapgate"));
      EXPECT_EQ(Outline(all[0].parameters), *c.sent);
    }
    // The language event has to come before the transaction, so that the manager knows the
    // language by the time the call runs.
    EXPECT_EQ(all.back().action, "HttpResponse");
  }
}

// The `sent` lists are compared exactly and in order: the service's headers that remain come
// first, then a Content-Type of text/xml if the service gave none. No length header appears among
// them, because the length goes through HT_RspSetContentLength, which Run checks.
TEST_F(RequestTest, ResponseIsWrittenFromWhatTheServiceFilled) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> replyHeaders;
    const char* body;  // null: no "Response"/"Body"
    bool unknownLength;
    HeaderList sent;
  } cases[] = {
      {"stack's own headers skipped",
       {{"Server", "s"}, {"Date", "d"}, {"Connection", "close"}, {"X-Other", "o"}},
       "<r/>", false, {{"X-Other", "o"}, {"Content-Type", "text/xml"}}},
      {"only the first Date and Server skipped",
       {{"Date", "1"}, {"Server", "1"}, {"Date", "2"}, {"Server", "2"}},
       "<r/>", false, {{"Date", "2"}, {"Server", "2"}, {"Content-Type", "text/xml"}}},
      {"own Content-Type kept", {{"Content-Type", "application/soap+xml"}}, "<r/>", false,
       {{"Content-Type", "application/soap+xml"}}},
      {"length header never trusted", {{"Content-Length", "999"}}, "<r/>", false,
       {{"Content-Type", "text/xml"}}},
      {"stream of unknown length", {}, "<unknown-length/>", true, {{"Content-Type", "text/xml"}}},
      {"no body", {}, nullptr, false, {{"Content-Type", "text/xml"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda holds a reference to the current case, so it is replaced on each pass and must
    // not outlive the table.
    service_.Answer([&c](KelDOMElement& t) {
      for (auto& [name, value] : c.replyHeaders) AddReplyHeader(t, name, value);
      if (c.body != nullptr) SetReplyBody(t, c.body, c.unknownLength);
    });
    HTRequest r = Post(kPlainEnvelope);
    Run(r);
    EXPECT_EQ(r.status, 200);
    // The status may be sent only once; the in-memory stack would accept a second call and keep
    // just the last value.
    EXPECT_EQ(r.statusCalls, 1);
    EXPECT_EQ(r.serverId, "KastrinKel");
    EXPECT_EQ(r.responseHeaders, c.sent);
    // For the stream of unknown length, Run still wants the announced length to equal the bytes
    // sent, so the gateway has to work out the size itself.
    EXPECT_EQ(r.responseBody, c.body == nullptr ? "" : c.body);
  }
  // The last answer refers to the table local to this test, so it is replaced while that table
  // still exists; service_ lives longer.
  service_.Answer(nullptr);
}

// A body declared as XML in any of its spellings is served; the type decides,
// not its parameters or case. No type at all is served as well.
TEST_F(RequestTest, XmlContentTypesAreServed) {
  // The null entry stands for a request without the header. The others vary case, parameters and
  // surrounding spaces, which must not matter.
  const char* types[] = {"text/xml", "text/xml; charset=utf-8", "TEXT/XML", " application/xml ",
                         "application/soap+xml; charset=utf-8", nullptr};
  for (const char* type : types) {
    SCOPED_TRACE(type == nullptr ? "no Content-Type" : type);
    service_.Clear();
    HTRequest r = type == nullptr ? Post(kPlainEnvelope)
                                  : Post(kPlainEnvelope, {{"Content-Type", type}});
    Run(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(service_.Transactions().size(), 1u);
  }
}

// The service's answer goes out with the status it asked for (500 with a
// SOAP Fault). A right refused by a check before any handler ran is a
// challenge (401, "WWW-Authenticate", the refusal as the body) only where
// credentials would help: over HTTPS, none sent, nobody logged in.
TEST_F(RequestTest, ServiceStatusAndTheChallengeForARefusedRight) {
  // The code travels as signed decimal text. 0xEB4ED01E does not fit a positive int32_t, so the
  // cast makes it -347156450; its neighbour below becomes -347156451 and must not lead to a
  // challenge.
  const std::string denied = std::to_string(static_cast<int32_t>(0xEB4ED01E));
  const std::string internal = std::to_string(static_cast<int32_t>(0xEB4ED01D));
  // The order counts in the comparison: the challenge follows the Content-Type.
  const HeaderList challenge = {
      {"Content-Type", "text/xml"},
      {"WWW-Authenticate", "Basic realm=\"tulvane\", charset=\"UTF-8\""}};
  const HeaderList plain = {{"Content-Type", "text/xml"}};
  struct Case {
    const char* name;
    const char* status;  // "Response"/"Status" (null: none)
    std::string refused;  // "Response"/"RefusedCode" ("": none)
    bool secure;
    bool loggedIn;
    bool authorization;
    int sent;
    HeaderList headers;
  } cases[] = {
      {"a fault", "500", "", true, false, false, 500, plain},
      {"no status asked", nullptr, "", true, false, false, 200, plain},
      {"a status out of range", "99", "", true, false, false, 200, plain},
      {"refused right, nobody logged in", nullptr, denied, true, false, false, 401, challenge},
      {"refused right, logged in", nullptr, denied, true, true, false, 200, plain},
      {"refused right, credentials sent", nullptr, denied, true, true, true, 200, plain},
      {"refused right over plain HTTP", nullptr, denied, false, false, false, 200, plain},
      {"another refusal", nullptr, internal, true, false, false, 200, plain},
  };
  // Each challenge condition is broken in turn: the user is logged in, credentials were sent, the
  // transport is plain, or the code is another one. Only the case that meets them all expects 401;
  // the other refusals go out as 200 with the same body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = HTSession();
    session_.authenticated = c.loggedIn;
    service_.Answer([&c](KelDOMElement& t) {
      SetReplyBody(t, "<refusal/>");
      KelDOMElement response = t.get(KelString("Response"));
      // Status is set only when the case names one. A missing status and the out-of-range "99"
      // both have to end as 200.
      if (c.status != nullptr) response.set(KelString("Status"), KelString(c.status));
      if (!c.refused.empty()) {
        response.set(KelString("RefusedCode"), KelString(c.refused.c_str()));
      }
    });
    // A case that sends credentials also has to be logged in, or the request would be refused with
    // 401 before the service saw it.
    HTRequest r = c.authorization ? Post(kPlainEnvelope, {{"Authorization", "Basic"}})
                                  : Post(kPlainEnvelope);
    r.secure = c.secure;
    Run(r);
    EXPECT_EQ(r.status, c.sent);
    EXPECT_EQ(r.responseHeaders, c.headers);
    EXPECT_EQ(r.responseBody, "<refusal/>");
  }
  service_.Answer(nullptr);
}

// Every element of the password table leaves the reply, wherever it stands
// and however many there are; a name that only stands in text stays, and a
// reply without any goes out byte for byte as the service wrote it. A reply
// that holds one and does not read as XML, or would keep nothing, goes out
// only up to it: the request ran, so it is answered 200 all the same.
TEST_F(RequestTest, NoReplyCarriesAPasswordElement) {
  // A reply is well-formed only with both parts around it; the cases meant not to parse leave the
  // tail out.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><E><B><dispatchResponse>";
  const std::string tail = "</dispatchResponse></B></E>";
  std::string manyCopies;
  // The count of 1100 is chosen to pass 1,024, so a removal that stopped at that many copies would
  // leave some behind.
  for (int i = 0; i < 1100; ++i) {
    manyCopies += "<VAULTINE:backupVESKFiles>s</VAULTINE:backupVESKFiles>";
  }
  struct Case {
    const char* name;
    std::string reply;
    std::string outline;  // of "dispatchResponse" as sent; "": sent as `sent`
    std::string sent;
  } cases[] = {
      {"each in params",
       head + "<params><CM:Password>s</CM:Password><GRAFTOR:userPassword>s</GRAFTOR:userPassword>"
       "<GRAFTOR:sourceTreeUserPassword>s</GRAFTOR:sourceTreeUserPassword>"
       "<GRAFTOR:targetTreeUserPassword>s</GRAFTOR:targetTreeUserPassword>"
       "<VAULTINE:backupVESKFiles>s</VAULTINE:backupVESKFiles>"
       "<VAULTINE:restoreVESKFiles>s</VAULTINE:restoreVESKFiles><Value>1</Value></params>" + tail,
       "dispatchResponse(params(Value=1))"},
      {"deeper down and nested",
       head + "<params><Reply><params><CM:Password><CM:Password>s</CM:Password></CM:Password>"
       "</params></Reply></params>" + tail,
       "dispatchResponse(params(Reply(params=)))"},
      {"past 1,024 copies", head + "<params>" + manyCopies + "<Value>1</Value></params>" + tail,
       "dispatchResponse(params(Value=1))"},
      {"with attributes and empty", head + "<params><CM:Password\ta=\"1\"/></params>" + tail,
       "dispatchResponse(params=)"},
      {"a name in text only",
       head + "<params><DTD>&lt;!ELEMENT CM:Password (#PCDATA)&gt;</DTD></params>" + tail, "",
       head + "<params><DTD>&lt;!ELEMENT CM:Password (#PCDATA)&gt;</DTD></params>" + tail},
      {"a tag in a comment", head + "<params><!--<CM:Password>--></params>" + tail, "",
       head + "<params><!--<CM:Password>--></params>" + tail},
      {"a longer name", head + "<params><CM:PasswordHint>h</CM:PasswordHint></params>" + tail, "",
       head + "<params><CM:PasswordHint>h</CM:PasswordHint></params>" + tail},
      {"a name in text, not XML", head + "<params>?VAULTINE:restoreVESKFilesAAC", "",
       head + "<params>?VAULTINE:restoreVESKFilesAAC"},
      {"an element, not XML",
       head + "<params><Value>1</Value><VAULTINE:backupVESKFiles>s</VAULTINE:backupVESKFiles><V",
       "", head + "<params><Value>1</Value>"},
      {"a tag cut short, not XML", head + "<params><GRAFTOR:userPassword", "", head + "<params>"},
      {"the document element", "<CM:Password><B>s</B></CM:Password>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear also brings back the default answer, so it has to come before Answer; the other way
    // round the case's reply would be lost.
    service_.Clear();
    service_.Answer([&c](KelDOMElement& t) { SetReplyBody(t, c.reply); });
    HTRequest r = Post(kPlainEnvelope);
    Run(r);
    EXPECT_EQ(service_.Transactions().size(), 1u);
    EXPECT_EQ(r.status, 200);
    // An empty outline means that the reply is compared byte for byte, either untouched or cut. In
    // "an element, not XML" the cut falls right before the first password tag, so Value stays and
    // the broken end goes. When the document element itself is a password element, nothing remains
    // and the body is empty.
    if (c.outline.empty()) {
      EXPECT_EQ(r.responseBody, c.sent);
      continue;
    }
    // Looks for the opening of a tag without its end, so <CM:PasswordHint would match as well.
    // Replies that may keep such a name have an empty outline and never get here.
    for (const char* element : soapgate::kPasswordElements) {
      EXPECT_EQ(r.responseBody.find(std::string("<") + element), std::string::npos) << element;
    }
    // The XML declaration has to survive the removal.
    EXPECT_EQ(r.responseBody.rfind("<?xml", 0), 0u) << r.responseBody;
    KelDOMElement root = ParseXml(r.responseBody);
    ASSERT_NE(root, nullptr) << r.responseBody;
    // Structure is compared here, not bytes, so the test does not depend on how the changed reply
    // is written out. An element left without children shows as "params=".
    EXPECT_EQ(Outline(root.get(KelString("B")).get(KelString("dispatchResponse"))), c.outline);
  }
  service_.Answer(nullptr);
}

}  // namespace
}  // namespace gwtest

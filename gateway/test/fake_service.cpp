/*
 * Stands in for the SOAP service in tests by subscribing to the dispatcher under the service's
 * action names. An event reaches the subscriber object, which hands it to its owner; for an
 * "HttpResponse" event the owner writes a reply into the transaction, and every event ends as a
 * recorded delivery that the test reads back. One mutex guards the scripted answer and the
 * deliveries. The free functions build replies and turn object trees into plain strings to
 * compare.
 */
#include "fake_service.h"

namespace gwtest {

class FakeService::Subscriber : public KelObject {
 public:
  explicit Subscriber(FakeService* owner)
      : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)), owner_(owner) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& event) override { owner_->Receive(event); }

 private:
  FakeService* owner_;
};

namespace {

constexpr const char* kActions[] = {"HttpResponse", "kastrin.tulvane.connmgr.setlanguageinfo"};

}  // namespace

FakeService::FakeService() : subscriber_(new Subscriber(this)) {
  for (const char* action : kActions) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString(action));
    KelProcess::getDispatcher().subscribe(*subscriber_, filter);
  }
}

FakeService::~FakeService() {
  // Must come before the delete, as the dispatcher was given this object and could otherwise still
  // call it.
  KelProcess::getDispatcher().unsubscribe(*subscriber_);
  delete subscriber_;
}

void FakeService::Answer(std::function<void(KelDOMElement&)> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

void FakeService::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // With no answer set, later transactions get kDefaultReply until Answer is called again.
  answer_ = nullptr;
  deliveries_.clear();
}

std::vector<Delivery> FakeService::Deliveries() {
  std::lock_guard<std::mutex> lock(mu_);
  return deliveries_;
}

std::vector<Delivery> FakeService::Transactions() {
  std::vector<Delivery> out;
  for (Delivery& d : Deliveries()) {
    if (d.action == "HttpResponse") out.push_back(d);
  }
  return out;
}

void FakeService::Receive(KelEvent& event) {
  Delivery d;
  d.action = Utf8(event.getActionName());
  d.owner = event.getOwner();
  std::function<void(KelDOMElement&)> answer;
  if (d.action == "HttpResponse") {
    d.transaction = event.getEventObject();
    // Taken before the answer runs, so the outline shows the transaction as it arrived, without
    // the reply.
    d.outline = Outline(d.transaction);
    KelDOMElement body = d.transaction.get(KelString("Request")).get(KelString("Body"));
    d.hasRequestBody = body != nullptr;
    if (d.hasRequestBody) d.requestBody = StreamBytes(body);
  } else {
    d.parameters = event.getParameters();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so that the answer runs without the lock: it may call Deliveries or Clear, which take
    // the same mutex. The delivery being answered is not in the list yet.
    answer = answer_;
  }
  if (d.action == "HttpResponse") {
    if (answer) {
      answer(d.transaction);
    } else {
      SetReplyBody(d.transaction, kDefaultReply);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  deliveries_.push_back(d);
}

void SetReplyBody(KelDOMElement& transaction, const std::string& bytes, bool unknownLength) {
  KelIOStream stream(KelGetObject(unknownLength ? 0x40039 : 0x40001, 0));
  // The reply is looked up as "Body" under "Response", and set is passed no name, so the stream
  // has to carry it.
  stream.setNodeName(KelString("Body"));
  stream.write(reinterpret_cast<signed char*>(const_cast<char*>(bytes.data())), 0,
               static_cast<int>(bytes.size()));
  transaction.get(KelString("Response")).set(stream);
}

void AddReplyHeader(KelDOMElement& transaction, const char* name, const char* value) {
  KelDOMElement header = transaction.get(KelString("Response")).get(KelString("Header"));
  KelDOMElement child(header.set(KelString(name)));
  child.setString(KelString(value));
}

std::string StreamBytes(KelDOMElement element) {
  KelIOStream stream(element);
  if (stream == nullptr) return "";
  KelBinary copy(KelGetObject(0x40001, 0));
  const int n = copy.into(stream);
  std::string bytes(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  copy.close();
  if (n > 0) copy.read(reinterpret_cast<signed char*>(bytes.data()), 0, n);
  return bytes;
}

std::string Utf8(KelString const& text) {
  if (text == nullptr) return "";
  const int n = text.length();
  std::u16string units(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
  if (n > 0) text.getChars(0, n, reinterpret_cast<unsigned short*>(units.data()), 0);
  std::string out;
  for (char16_t c : units) {  // the tests' texts are ASCII
    // Each UTF-16 unit outside ASCII gives one '?', so a surrogate pair gives two.
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// Recurses through the children: a "Header" holding A with text 1 and B with text 2 gives
// "Header(A=1,B=2)". A binary "Body" gives its bare name, leaving its bytes out.
std::string Outline(KelDOMElement element) {
  const std::string name = Utf8(element.getNodeName());
  if (name == "Body" && element.isOfType(0x40001)) return name;
  KelDOMNode child = element.getFirstChild(7);
  if (child == nullptr) return name + "=" + Utf8(element.getString());
  std::string out = name + "(";
  for (bool first = true; child != nullptr; child = child.getNextSibling(7), first = false) {
    if (!first) out += ",";
    out += Outline(KelDOMElement(child));
  }
  return out + ")";
}

KelDOMElement ParseXml(const std::string& text) {
  KelBinary stream(KelGetObject(0x40001, 0));
  stream.write(reinterpret_cast<signed char*>(const_cast<char*>(text.data())), 0,
               static_cast<int>(text.size()));
  stream.close();
  KelXMLParser parser(KelGetObject(0x40035, 0));
  KelDOMDocument doc = parser.buildObjects(stream);
  // Text that yields no document gives a null element, which callers have to test for.
  if (doc == nullptr) return KelDOMElement();
  return doc.getDocumentElement();
}

}  // namespace gwtest

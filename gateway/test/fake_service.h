// Stands in for the SOAP server service and the toolbox manager in the
// gateway's tests: subscribes to "HttpResponse" and to
// "kastrin.tulvane.connmgr.setlanguageinfo", keeps what arrived, and answers
// each transaction the way the test asks (by default with a small reply body).
// Thread-safe: the real HTTP stack delivers on its own threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace gwtest {

// One delivered event, as the gateway published it.
struct Delivery {
  std::string action;
  int owner = 0;
  KelDOMElement parameters;   // setlanguageinfo
  KelDOMElement transaction;  // HttpResponse
  std::string outline;        // the transaction's outline at delivery time
  std::string requestBody;    // bytes of "Request"/"Body" at delivery time
  bool hasRequestBody = false;
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // How a transaction is answered; the default writes kDefaultReply.
  void Answer(std::function<void(KelDOMElement& transaction)> answer);
  std::vector<Delivery> Deliveries();
  std::vector<Delivery> Transactions();  // the "HttpResponse" deliveries only
  // Forgets the deliveries and goes back to the default answer.
  void Clear();

  static constexpr const char* kDefaultReply = "<reply>done</reply>";

 private:
  class Subscriber;
  friend class Subscriber;
  void Receive(KelEvent& event);

  std::mutex mu_;
  std::function<void(KelDOMElement&)> answer_;
  std::vector<Delivery> deliveries_;
  Subscriber* subscriber_;
};

// Sets "Response"/"Body" to a stream of the bytes; with `unknownLength` a
// plain stream that cannot tell its length.
void SetReplyBody(KelDOMElement& transaction, const std::string& bytes, bool unknownLength = false);
// Adds a child to "Response"/"Header".
void AddReplyHeader(KelDOMElement& transaction, const char* name, const char* value);

// The bytes of a stream (or the UTF-8 text of a plain element).
std::string StreamBytes(KelDOMElement element);
std::string Utf8(KelString const& text);
// "name=text" for a leaf, "name(child,child,...)" otherwise; a "Body" stream
// shows as "Body".
std::string Outline(KelDOMElement element);
// The document element of XML text; empty when it does not parse.
KelDOMElement ParseXml(const std::string& text);

}  // namespace gwtest

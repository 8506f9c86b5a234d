// The gateway's entry points with allocations failing, one at a time: start
// and stop, and a request, let no exception out.
#include <gtest/gtest.h>

#include <string>

#include "failing_alloc.h"
#include "fake_service.h"
#include "fake_webspine.h"
#include "soapgate/soapgate.h"

namespace gwtest {
namespace {

TEST(GatewayStart, AFailedAllocationIsAFailedStart) {
  void* bridge = nullptr;
  // The second function undoes a run, so the next try begins with a stopped gateway. bridge keeps
  // the result of the last run, the one without a failure.
  uint64_t failures = tvtest::ForEachAllocationFailure([&] { bridge = SOAPGATEInit(); },
                                                       [] { SOAPGATEDestroy(); });
  EXPECT_GT(failures, 0u);
  EXPECT_NE(bridge, nullptr) << "the run without a failure starts";

  // The roles are swapped here: the stop runs with failing allocations and the gateway is started
  // again after it, so one more stop is needed at the end.
  tvtest::ForEachAllocationFailure([] { SOAPGATEDestroy(); },
                                   [] { ASSERT_NE(SOAPGATEInit(), nullptr); });
  SOAPGATEDestroy();
}

TEST(GatewayStart, ARequestThatRunsOutOfMemoryIsAnsweredHere) {
  ASSERT_NE(SOAPGATEInit(), nullptr);
  FakeService service;
  HTSession session;
  const std::string body =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><dispatch><Action>kastrin.tulvane.test.method</Action><Object/>"
      "<Parameters><params><Value>1</Value></params></Parameters></dispatch>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  HTRequest request;
  // Each run needs a new request, since handling one changes it. The session and the service
  // object are kept across runs.
  auto fresh = [&] {
    request = HTRequest();
    request.session = &session;
    request.headers = {{"Host", "localhost"},
                       {"SOAPAction", "\"\""},
                       {"Content-Length", std::to_string(body.size())}};
    request.body = body;
  };
  fresh();
  int answer = 0;
  bool ended = false;
  int status = 0;
  tvtest::ForEachAllocationFailure([&] { answer = HandleURL(&request); },
                                   [&] {
                                     // A run with a failed allocation must return 0 as well. ended
                                     // and status are copied before fresh() wipes the request, so
                                     // the checks after the loop see the last run.
                                     EXPECT_EQ(answer, 0);
                                     ended = request.ended;
                                     status = request.status;
                                     service.Clear();
                                     fresh();
                                   });
  EXPECT_TRUE(ended) << "the run without a failure is answered";
  EXPECT_EQ(status, 200);
  SOAPGATEDestroy();
}

}  // namespace
}  // namespace gwtest

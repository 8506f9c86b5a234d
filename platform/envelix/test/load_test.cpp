// The service loaded as the host's configuration loads it: by file name from
// the library directory, subscribed to "HttpResponse" by the object library.
#include <gtest/gtest.h>

#include "kel/kel.h"
#include "soap_client.h"

namespace envelix {
namespace {

const char kConfig[] =
    "<Kel dt=\"Configuration\"><Services dt=\"Services\"><Envelix dt=\"Service\">"
    "<Name>KEL SOAP Server</Name><Library>libenvelix11.so.1</Library>"
    "<InitializeFunctionName>EnvelixInit</InitializeFunctionName>"
    "<DestroyFunctionName>EnvelixDestroy</DestroyFunctionName><Preload/>"
    "<PollTimeout>0</PollTimeout>"
    "<Subscribe><Action><HttpResponse/></Action></Subscribe></Envelix></Services></Kel>";

class Echo : public KelObject {
 public:
  Echo() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    ev.getParameters().set(KelString("Owner"), static_cast<long>(ev.getOwner()));
  }
};

TEST(EnvelixLoadTest, ConfiguredServiceAnswersTransactions) {
  ASSERT_EQ(Kel::init(0, 2, nullptr), 0);
  KelDOMDocument doc = ParseXml(kConfig);
  KelDOMElement root = doc.getDocumentElement();
  doc.removeChild(root);
  ASSERT_EQ(KelProcess::getConfiguration().commitUserSettings(KelXPointer(), root), 0);

  Echo echo;
  KelProcess::getDispatcher().subscribe(echo, KelNameToTag("test.load.echo"));
  SoapResult r = PostEnvelope(Envelope("test.load.echo", 5));
  EXPECT_NE(r.body.find("<Owner>" + std::to_string(KelNameToTag("Envelix")) + "</Owner>"),
            std::string::npos)
      << r.body;
  // The setting from the service's entry bounds the poll's wait.
  EXPECT_NE(PostEnvelope(Envelope("envelix.poll", 5, "<Wait>1</Wait>")).body.find(
                "must be seconds from 0 to 0"),
            std::string::npos);
  KelProcess::getDispatcher().unsubscribe(echo);
  Kel::destroy();
}

}  // namespace
}  // namespace envelix

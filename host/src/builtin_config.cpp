#include "builtin_config.h"

#include <cstdlib>
#include <string>

#include "host_events.h"
#include "host_log.h"
#include "kel/kel.h"
#include "tree/params.h"

namespace tulvane {

const char kBuiltInConfigHead[] =
    "<?xml version=\"1.0\"?>\n"
    "<Kel dt=\"Configuration\">\n"
    "  <Debugger><NameTable/></Debugger>\n"
    "  <Services dt=\"Services\">\n"
    "    <Envelix dt=\"Service\">\n"
    "      <Name>KEL SOAP Server</Name>\n"
    "      <Library>libenvelix11.so.1</Library>\n"
    "      <InitializeFunctionName>EnvelixInit</InitializeFunctionName>\n"
    "      <DestroyFunctionName>EnvelixDestroy</DestroyFunctionName>\n"
    "      <Preload/>\n"
    "      <Subscribe><Action><HttpResponse/></Action></Subscribe>\n";

const char kBuiltInConfigTail[] =
    "    </Envelix>\n"
    "    <Kelbase dt=\"Service\">\n"
    "      <Preload/>\n"
    "      <Name>Kelbase</Name>\n"
    "      <Library>libKelbase10.so</Library>\n"
    "      <InitializeFunctionName>KelbaseInit</InitializeFunctionName>\n"
    "      <DestroyFunctionName>KelbaseDestroy</DestroyFunctionName>\n"
    "      <Subscribe><Action><Add/><AddIndex/><Close/><Create/><CreateCursor/><Delete/>"
    "<Find/><Modify/><Open/><Read/><Update/></Action></Subscribe>\n"
    "    </Kelbase>\n"
    "  </Services>\n"
    "</Kel>\n";

namespace {

int Fail() {
  ClearThreadErrors();
  return -1;
}

// The SOAP service's question time-out from the test setting
// "q7r.test.question.timeout" (seconds, 1 to 86400), as its setting element;
// empty when the server has none, or none in range: the service's own
// default then holds.
std::string QuestionTimeoutSetting() {
  char value[16] = {0};
  if (GetParam("q7r.test.question.timeout", value, sizeof value) != 0 || value[0] == '\0') return {};
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return {};
  }
  const long seconds = std::strtol(value, nullptr, 10);
  if (seconds < 1 || seconds > 86400) return {};
  return "      <QuestionTimeout>" + std::to_string(seconds) + "</QuestionTimeout>\n";
}

}  // namespace

int CommitBuiltInConfiguration() {
  KelBinary stream(KelGetObject(kClassBinary, 0));
  if (stream == nullptr) return Fail();
  stream.write(KelString(kBuiltInConfigHead));
  const std::string timeout = QuestionTimeoutSetting();
  if (!timeout.empty()) stream.write(KelString(timeout.c_str()));
  stream.write(KelString(kBuiltInConfigTail));
  stream.close();

  KelXMLParser parser(KelGetObject(kClassXMLParser, 0));
  if (parser == nullptr) return Fail();
  KelDOMDocument document = parser.buildObjects(stream);
  if (document == nullptr) return Fail();
  KelDOMElement root = document.getDocumentElement();
  if (root == nullptr) return Fail();
  document.removeChild(root);

  KelConfiguration configuration = KelProcess::getConfiguration();
  if (configuration == nullptr) return Fail();
  // A service that does not load (the SOAP service above all: without it
  // every request would be answered empty) ends the start; the object
  // library has said why.
  if (int failed = configuration.commitUserSettings(KelXPointer(), root); failed != 0) {
    HostLog("ERROR: %d service(s) of the object library could not be loaded. Exiting...", failed);
    return Fail();
  }
  return 0;
}

}  // namespace tulvane

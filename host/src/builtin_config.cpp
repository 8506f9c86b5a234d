#include "builtin_config.h"

#include "host_events.h"
#include "host_log.h"
#include "kel/kel.h"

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
    "      <Subscribe><Action><HttpResponse/></Action></Subscribe>\n"
    "    </Envelix>\n";

const char kBuiltInConfigTail[] =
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

}  // namespace

int CommitBuiltInConfiguration() {
  KelBinary stream(KelGetObject(kClassBinary, 0));
  if (stream == nullptr) return Fail();
  stream.write(KelString(kBuiltInConfigHead));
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

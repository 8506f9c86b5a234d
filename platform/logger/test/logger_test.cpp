// The logger tool as the loader and the host use it: Init registers the tool
// and subscribes, the host registers and starts, reply copies land in the log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kel/kel.h"
#include "pmx/pmx.h"
#include "tree/paramstore.h"
#include "tulvanemgr/plugin.h"

namespace {

// Plays the tools manager's "registertvtool": answers a fixed handle.
class FakeRegistry : public KelObject {
 public:
  // As a member of the fixture this object is built before SetUp and destroyed after TearDown, so
  // the subscription is in place before a test calls init_ and lasts until the module is unloaded.
  FakeRegistry() : KelObject(nullptr, reinterpret_cast<KelDummy*>(0x40006)) {
    KelEvent filter(KelGetObject(0x400e4, 0));
    filter.set(KelString("kastrin.tulvane.tvtoolsmgr.registertvtool"));
    KelProcess::getDispatcher().subscribe(*this, filter);
  }
  ~FakeRegistry() override { KelProcess::getDispatcher().unsubscribe(*this); }
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    ++registrations;
    KelDOMElement p = ev.getParameters();
    // Overwritten on each call, so it holds the count from the latest registration, while
    // registrations adds up.
    events = p.getElementsByTagName(KelString("TVR:tvToolEvent")).getLength();
    // The answer goes into the event's own parameters. A handle of 0 leaves the property out
    // altogether, which is how a test makes registration fail.
    if (handle != 0) p.set(KelString("TVR:ToolHandle"), static_cast<long>(handle));
  }
  uint64_t handle = 42;
  int registrations = 0;
  int events = 0;
};

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/tvlogger-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dataDir_ = dir;
    ASSERT_EQ(TreeParamSet("q7r.server.vardir", dataDir_.c_str()), 0);
    ASSERT_EQ(Pmx_ModLoad(TVTEST_LOGGER_PATH, &module_), 0);
    void* init = nullptr;
    void* destroy = nullptr;
    ASSERT_EQ(Pmx_ModResolveSym(module_, "loggerInit", &init), 0);
    ASSERT_EQ(Pmx_ModResolveSym(module_, "loggerDestroy", &destroy), 0);
    init_ = reinterpret_cast<TvToolInitFunc>(init);
    destroy_ = reinterpret_cast<TvToolDestroyFunc>(destroy);
  }
  // The two resolutions are released before the load is dropped, and init_ and destroy_ must not
  // be called afterwards. The log is removed first because rmdir only takes an empty directory.
  void TearDown() override {
    Pmx_ModUnResolveSym(module_, "loggerInit");
    Pmx_ModUnResolveSym(module_, "loggerDestroy");
    Pmx_ModUnload(module_);
    TreeParamSet("q7r.server.vardir", nullptr);
    std::remove((dataDir_ + "/tulvane.log").c_str());
    rmdir(dataDir_.c_str());
  }

  // Returns the parameters as they stand once publish is back, so the tests rely on the handler
  // having put its answer there by then.
  static KelDOMElement Publish(const char* action, KelDOMElement params) {
    KelEvent ev(KelGetObject(0x400e4, KelNameToTag("tulvane")));
    ev.setAction(KelString(action));
    ev.setParameters(params);
    ev.publish();
    return ev.getParameters();
  }
  static KelDOMElement Element(const char* name) {
    KelDOMElement e(KelGetObject(0x40010, 0));
    e.setNodeName(KelString(name));
    return e;
  }
  // "none" means that no TVX:XError element was found, which keeps a missing answer apart from the
  // success code "0".
  static std::string Code(KelDOMElement params) {
    KelDOMElement e = params.get(KelString("TVX:XError"));
    if (e == nullptr) return "none";
    KelString code = e.getAttribute(KelString("TVX:ErrorCode"));
    std::string out;
    // Narrowing each character is enough here, since the expected codes hold only ASCII digits and
    // a minus sign.
    for (int i = 0; i < code.length(); ++i) out.push_back(static_cast<char>(code.charAt(i)));
    return out;
  }
  // A log that was never created reads as an empty string, just like an empty one.
  std::string LogText() const {
    std::ifstream in(dataDir_ + "/tulvane.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dataDir_;
  Pmx_ModHandle_t* module_ = nullptr;
  TvToolInitFunc init_ = nullptr;
  TvToolDestroyFunc destroy_ = nullptr;
  FakeRegistry registry_;
};

TEST_F(Logger, RegistersStartsAndAppendsEveryCopy) {
  // The list of offered versions ends with a null pointer.
  const char* const offered[] = {"1.0", nullptr};
  uint64_t handle = 0;
  ASSERT_EQ(init_(module_, "1.0", offered, &handle), TVTOOL_INIT_OK);
  EXPECT_EQ(handle, 42u);
  EXPECT_EQ(registry_.events, 3);

  KelDOMElement reg = Element("params");
  reg.set(KelString("module"), KelString("tulvane"));
  EXPECT_EQ(Code(Publish("logger.register", reg)), "0");
  EXPECT_EQ(Code(Publish("logger.register", Element("params"))), "-347156474");  // no module
  KelDOMElement wide = Element("params");  // a character beyond the 16-bit range
  // The four bytes encode U+1F4DC, which UTF-16 holds as the pair D83D DCDC. The log must show the
  // same four bytes again, not two halves encoded separately.
  wide.set(KelString("module"), KelString("srv\xF0\x9F\x93\x9C"));
  EXPECT_EQ(Code(Publish("logger.register", wide)), "0");
  KelDOMElement start = Element("params");
  start.set(KelString("logId"), 0);
  EXPECT_EQ(Code(Publish("logger.start", start)), "0");

  // A copy as the message library sends it: "status" with "logId" and the
  // reply's text payload named after its action.
  KelDOMElement status = Element("status");
  status.set(KelString("logId"), KelString("0"));
  KelBinary payload(KelGetObject(0x40001, 0));
  const char text[] = "Backup finished\nwith 2 files";
  // sizeof counts the terminating NUL, so 29 bytes are written for 28 characters of text. The
  // expected log line ends right after "files", and the line break inside the text has become a
  // space.
  payload.write(reinterpret_cast<signed char*>(const_cast<char*>(text)), 0, sizeof text);
  payload.close();
  payload.setNodeName(KelString("vaultine.Status"));
  status.set(payload);
  EXPECT_EQ(Code(Publish("logger.logmessage", status)), "none");  // a copy gets no answer

  // Read while the tool is still active, so each entry must have reached the file without waiting
  // for destroy_.
  std::string log = LogText();
  EXPECT_NE(log.find(" register tulvane\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" register srv\xF0\x9F\x93\x9C\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" start 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [0] vaultine.Status: Backup finished with 2 files\n"), std::string::npos)
      << log;

  destroy_();
  // The same status that was logged above is sent again, so an unchanged size shows that nobody
  // handled it.
  size_t before = LogText().size();
  Publish("logger.logmessage", status);
  EXPECT_EQ(LogText().size(), before);  // unsubscribed
}

TEST_F(Logger, RefusesOtherVersionsAndFailsWithoutAHandle) {
  const char* const offered[] = {"2.0", nullptr};
  uint64_t handle = 0;
  EXPECT_EQ(init_(module_, "2.0", offered, &handle), TVTOOL_INIT_VERSION_REFUSED);
  // A refused version must return before the registry is contacted.
  EXPECT_EQ(registry_.registrations, 0);
  registry_.handle = 0;
  // With a null list the version "1.0" still gets past the version check, and the call fails only
  // for want of a handle.
  EXPECT_EQ(init_(module_, "1.0", nullptr, &handle), TVTOOL_INIT_REGISTER_FAILED);
  Publish("logger.start", Element("params"));
  EXPECT_EQ(LogText(), "");  // never subscribed
}

}  // namespace

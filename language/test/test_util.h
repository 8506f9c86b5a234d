// Fixtures shared by the language manager's tests: a scratch resource
// directory, catalogue files written into it, a small built-in table, and a
// helper that publishes one "kastrin.glossar." request and returns its
// answered parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "glossar/glossar.h"
#include "kel/kel.h"

namespace glossartest {

// Message texts of the built-in table of the module "tool" (version 2.0).
inline const char* const kToolTexts[] = {nullptr, "Built-in one", "Built-in two %s[1]",
                                         "Built-in three", nullptr};
inline const MessageTable kToolTable = {"tool", "2.0", "en", "", 3, kToolTexts};

// A fresh directory under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/glossar-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Writes a catalogue file `file` holding the given messages (id, text).
  void Catalogue(const std::string& file, const std::string& language, const std::string& version,
                 std::initializer_list<std::pair<int, std::string>> messages,
                 const std::string& country = "") const {
    std::ofstream out(path_ + "/" + file);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalogue module=\"m\" language=\""
        << language << "\" country=\"" << country << "\" version=\"" << version << "\">\n";
    for (const auto& [id, text] : messages) {
      out << "  <message id=\"" << id << "\">" << text << "</message>\n";
    }
    out << "</catalogue>\n";
  }
  void Raw(const std::string& file, const std::string& content) const {
    std::ofstream(path_ + "/" + file) << content;
  }

 private:
  std::string path_;
};

// Starts the module for one test and stops it afterwards.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = static_cast<KelObject*>(GlossarInit());
    ASSERT_NE(bridge, nullptr);
  }
  void TearDown() override { GlossarDestroy(); }
  KelObject* bridge = nullptr;  // the module's bridge dispatcher
};

inline LanguageID Lang(const char* language, const char* country = "") {
  LanguageID id{};
  std::snprintf(id.language, sizeof id.language, "%s", language);
  std::snprintf(id.country, sizeof id.country, "%s", country);
  return id;
}

// The UTF-8 text of a message, or the error code as text.
inline std::string Utf8Message(TVBLMSession session, int number) {
  char buffer[2000];
  uint64_t size = sizeof buffer;
  int rc = TVBLMRequestUTF8Message(session, number, &size, buffer);
  return rc == 0 ? std::string(buffer, size) : "error " + std::to_string(rc);
}

// Publishes `method` with parameters filled by `fill`, owned by `owner`, and
// answers the parameters after publication.
inline KelDOMElement Publish(const std::string& method,
                             const std::function<void(KelDOMElement&)>& fill,
                             const char* owner = "tulvanemsg") {
  KelEvent event(KelGetObject(0x400E4, KelNameToTag(owner)));
  event.setAction(KelString(method.c_str()));
  KelDOMElement params(KelGetObject(0x40010, 0));
  params.setNodeName(KelString("params"));
  fill(params);
  event.setParameters(params);
  event.publish();
  return event.getParameters();
}

// The error code of an answer, 0 when it holds no "GLSMGR:XError".
inline int ErrorOf(KelDOMElement params) {
  KelDOMElement error = params.get(KelString("GLSMGR:XError"));
  if (error == nullptr) return 0;
  KelString code = error.getAttribute(KelString("ErrorCode"));
  KelByteArray bytes = code.getBytes();
  return std::atoi(static_cast<char*>(bytes));
}

inline std::string TextOf(KelDOMElement element) {
  if (element == nullptr) return "<missing>";
  KelBinary binary(element);
  int n = binary.length();
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    binary.close();
    binary.read(reinterpret_cast<signed char*>(out.data()), 0, n);
  }
  return out;
}

}  // namespace glossartest

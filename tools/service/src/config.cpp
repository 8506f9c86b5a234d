// The configuration file and the module name rule.
#include <strings.h>

#include <cstring>

#include "kelobj/utf8.h"
#include "tool.h"
#include "tvpaths.h"

namespace svckit {

namespace {

constexpr int kClassFile = 0x40036;
constexpr int kClassXMLParser = 0x40035;
constexpr size_t kMaxName = 31;  // the record's name field holds 32 bytes with its NUL

// Errors are cleared only when errorOK() reports some, and a caller without a current KelThread is
// left alone.
void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

// The common failure exit: it drops the thread's pending errors, logs one message and returns
// false, so a caller can write "return Invalid()".
bool Invalid() {
  ClearThreadErrors();
  KelProcess::logDebugString(kInvalidConfig);
  return false;
}

}  // namespace

// A name of 31 characters passes and one of 32 fails. The ranges are spelled out in ASCII, so the
// locale has no influence, and a slash is refused like any other character outside the set.
bool AcceptableModuleName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return false;
  // Needed besides the character check, which lets single dots through: "a.b" is accepted, "a..b"
  // is not.
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Fills the list from the first platform element named "UNIX". Whenever it returns false the list
// is empty, since it is cleared at the start and the last failure check comes before the first
// entry is added. Keep that order when adding checks.
bool loadModuleConfigList(std::vector<ConfiguredModule>* modules) {
  modules->clear();
  char dir[TVPATH_BUFFER_SIZE] = {};
  if (GetTulvaneConfigPath(dir) != 0) return Invalid();
  const std::string path = std::string(dir) + "/" + kConfigFile;

  KelFile file(KelGetObject(kClassFile, 0));
  KelXMLParser parser(KelGetObject(kClassXMLParser, 0));
  if (file == nullptr || parser == nullptr) return Invalid();
  file.setPath(KelString(path.c_str()));
  if (file.exists() == 0) return Invalid();
  KelDOMDocument document = parser.buildObjects(file);
  if (document == nullptr) return Invalid();
  KelDOMElement root = document.getDocumentElement();
  if (root == nullptr) return Invalid();
  KelDOMNodeList platforms = root.getElementsByTagName(KelString("platform"));
  if (platforms == nullptr) return Invalid();

  const int count = platforms.getLength();
  for (int i = 0; i < count; ++i) {
    KelDOMElement platform(platforms.item(i));
    if (platform == nullptr) continue;
    // A platform without a name makes the whole file invalid if it comes before the UNIX one;
    // elements after that one are not looked at.
    if (platform.hasAttribute(KelString("name")) == 0) return Invalid();
    // The comparison is case-sensitive, unlike the lookup of module names in FindConfigured.
    if (KelUtf8(platform.getAttribute(KelString("name"))) != "UNIX") continue;
    KelDOMNodeList list = platform.getElementsByTagName(KelString("module"));
    if (list == nullptr) return Invalid();
    const int n = list.getLength();
    for (int k = 0; k < n; ++k) {
      KelDOMElement module(list.item(k));
      if (module == nullptr) continue;
      ConfiguredModule entry{KelUtf8(module.getAttribute(KelString("name"))),
                             KelUtf8(module.getAttribute(KelString("configurable")))};
      // An entry without a name is skipped and does not fail the load. AcceptableModuleName is not
      // applied here.
      if (entry.name.empty()) continue;
      modules->push_back(std::move(entry));
    }
    // Errors recorded while reading must not stay on the thread after a successful load either.
    ClearThreadErrors();
    // Returning inside the loop makes the first UNIX platform the only one used; one with no
    // modules still succeeds, with an empty list.
    return true;
  }
  return Invalid();
}

// Names compare without regard to ASCII case, and the first of several matches wins. The result
// points into the caller's vector, so it is valid only until that vector changes or is destroyed.
const ConfiguredModule* FindConfigured(const std::vector<ConfiguredModule>& modules,
                                       const std::string& name) {
  for (const ConfiguredModule& m : modules) {
    if (strcasecmp(m.name.c_str(), name.c_str()) == 0) return &m;
  }
  return nullptr;
}

bool isInConfigList(const std::string& name, const std::vector<ConfiguredModule>& modules) {
  return FindConfigured(modules, name) != nullptr;
}

}  // namespace svckit

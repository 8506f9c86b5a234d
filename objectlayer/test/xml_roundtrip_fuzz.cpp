// Fuzz target: whatever the parser accepts, the writer writes, and the parser
// reads the writer's text back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace {

KelDOMDocument Parse(const char* data, size_t size) {
  KelBinary b(KelGetObject(0x40001, 0));
  b.write(reinterpret_cast<signed char*>(const_cast<char*>(data)), 0, static_cast<int>(size));
  b.close();
  KelXMLParser parser(KelGetObject(0x40035, 0));
  return parser.buildObjects(b);
}

std::string Write(KelDOMElement root) {
  KelDOMWriter writer(KelGetObject(0x4011F, 0));
  KelIOStream out = KelBinary(KelGetObject(0x40001, 0));
  if (writer.serializeAsXML(root, out) != 0) return std::string();
  out.close();
  std::string text(static_cast<size_t>(out.length()), '\0');
  out.read(reinterpret_cast<signed char*>(text.data()), 0, out.length());
  return text;
}

}  // namespace

// Without corpus directories on the command line, start from the seeds: new
// inputs go to a corpus directory in the build tree, the seeds are only read.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
#if defined(KEL_FUZZ_SEEDS) && defined(KEL_FUZZ_CORPUS)
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') return 0;
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(const_cast<char*>(KEL_FUZZ_CORPUS));
  args.push_back(const_cast<char*>(KEL_FUZZ_SEEDS));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
#else
  (void)argc;
  (void)argv;
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  KelDOMDocument doc = Parse(reinterpret_cast<const char*>(data), size);
  if (doc == nullptr) return 0;
  KelDOMElement root = doc.getDocumentElement();
  if (root == nullptr) std::abort();  // an accepted document has a root
  std::string once = Write(root);
  if (once.empty()) std::abort();  // what was parsed can be written
  KelDOMDocument again = Parse(once.data(), once.size());
  if (again == nullptr) std::abort();
  if (Write(again.getDocumentElement()) != once) std::abort();
  return 0;
}

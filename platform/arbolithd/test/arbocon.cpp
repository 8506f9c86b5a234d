// A module that the console tests drive through command lines. Each load
// with a command line prints "arbocon: command line: LINE" (unless the line
// holds "quiet"), then does what its words ask:
//   selfunload            pool work that asks the loader to unload the module
//   referral              prints the URL addresses of the server's referral
//   flags NAME SET CLEAR  sets and clears start-up flags of a module
// Its exit asks for its own unload once more, as a module does that cannot
// tell whether its work already did.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tree/codes.h"
#include "tree/modules.h"
#include "tree/referral.h"
#include "tree/threadpool.h"
#include "tree/wire.h"

namespace {

LMHandle self = nullptr;
TPWorkItem work;

void Say(const std::string& line) {
  std::printf("arbocon: %s\n", line.c_str());
  std::fflush(stdout);
}

void UnloadSelf(void*) {
  Say("work");
  Say("asked to go (code " + std::to_string(LMUnloadModuleByHandle(self, 0)) + ")");
}

void PrintReferral() {
  uint32_t needed = 0;
  DDSGetLocalReferral(0, &needed, nullptr);
  std::vector<char> buffer(needed);
  if (DDSGetLocalReferral(needed, &needed, buffer.data()) != DS_OK) {
    Say("referral unreadable");
    return;
  }
  const char* base = buffer.data();
  const char* limit = base + buffer.size();
  const char* cursor = base;
  uint32_t count = 0;
  WGetInt32(&cursor, limit, &count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, length = 0;
    const char* data = nullptr;
    if (WGetAlign32(&cursor, limit, base) != DS_OK || WGetInt32(&cursor, limit, &type) != DS_OK ||
        WGetData(&cursor, limit, &length, &data) != DS_OK)
      break;
    if (type != DDS_ADDRESS_TYPE_URL) continue;
    std::vector<uint16_t> text(length / 2 + 1);
    const char* at = data;
    if (WGetURLAddress(&at, data + length, length, text.size() * 2, text.data()) != DS_OK) continue;
    std::string ascii;
    for (size_t k = 0; k < text.size() && text[k]; ++k) ascii += text[k] < 128 ? char(text[k]) : '?';
    Say("referral url " + ascii);
  }
  Say("referral end");
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DHModuleInit(LMHandle handle,
                                                                   LMModuleRecord* record) {
  self = handle;
  if (!record->commandLine) return 0;
  std::string line = record->commandLine;
  if (line.find("quiet") == std::string::npos) Say("command line: " + line);
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "selfunload") {
      work = TPWorkItem{};
      work.routine = UnloadSelf;
      if (int rc = TPScheduleWork(&work)) return rc;
    } else if (words[i] == "referral") {
      PrintReferral();
    } else if (words[i] == "flags" && i + 3 < words.size()) {
      uint32_t set = std::strtoul(words[i + 2].c_str(), nullptr, 0);
      uint32_t clear = std::strtoul(words[i + 3].c_str(), nullptr, 0);
      int rc = LMSetModuleFlags(handle, words[i + 1].c_str(), set, clear);
      Say("flags " + words[i + 1] + " code " + std::to_string(rc));
      i += 3;
    }
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DHModuleExit(void) {
  Say("exit");
  Say("exit asked (code " + std::to_string(LMUnloadModuleByHandle(self, 0)) + ")");
}

// svcbase: a service that other services attach to while they run. It
// exports SvcBaseAttach and SvcBaseDetach, found by name through the module
// loader, and reports on the server's output what attaches and what goes.
// The calls may come from any thread.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tree/modules.h"

namespace {

std::mutex lock;
std::vector<std::string> attached;
bool running = false;

void Say(const std::string& line) {
  std::printf("svcbase: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// Returns 0, or -1 for a missing or empty name or one attached already.
extern "C" __attribute__((visibility("default"))) int SvcBaseAttach(const char* name) {
  if (!name || !*name) return -1;
  std::lock_guard<std::mutex> guard(lock);
  if (std::find(attached.begin(), attached.end(), name) != attached.end()) return -1;
  attached.emplace_back(name);
  Say(std::string(name) + " attached (" + std::to_string(attached.size()) + " in all)");
  return 0;
}

// Returns 0, or -1 when the name is not attached.
extern "C" __attribute__((visibility("default"))) int SvcBaseDetach(const char* name) {
  if (!name) return -1;
  std::lock_guard<std::mutex> guard(lock);
  auto it = std::find(attached.begin(), attached.end(), name);
  if (it == attached.end()) return -1;
  attached.erase(it);
  Say(std::string(name) + " detached");
  return 0;
}

extern "C" __attribute__((visibility("default"))) int DHModuleInit(LMHandle, LMModuleRecord*) {
  std::lock_guard<std::mutex> guard(lock);
  // A later load with a command line reaches the running service, which
  // has no commands: it tells how it is.
  Say(running ? "running, " + std::to_string(attached.size()) + " attached" : "started");
  running = true;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DHModuleExit(void) {
  std::lock_guard<std::mutex> guard(lock);
  Say("stopped");
  attached.clear();
  running = false;
}

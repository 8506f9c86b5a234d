#include "console.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <string>
#include <vector>

#include "console_words.h"
#include "dirclient/servers.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/modules.h"

namespace arbolithd {

namespace {

// Longer lines are refused whole: no module reads more of its command line.
constexpr size_t kMaxLine = 4095;
constexpr uint64_t kMaxDependencies = 150;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::fputs("arbolithd: ", stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The record of a module known to the loader by name; false for names it
// does not know (loaded or on disk).
bool Query(const std::string& name, ModuleInfoRecord* record) {
  *record = ModuleInfoRecord{};
  if (name.size() >= sizeof record->name) return false;
  std::memcpy(record->name, name.c_str(), name.size() + 1);
  return LMQueryModuleInfo(record) == DS_OK;
}

std::string NameOf(LMHandle handle) {
  ModuleInfoRecord record{};
  record.handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  return LMQueryModuleInfo(&record) == DS_OK ? record.name : "?";
}

void Help(const std::vector<std::string>&);

void Modules(const std::vector<std::string>&) {
  std::vector<ModuleInfoRecord> loaded;
  LMEnumModules(
      [](ModuleInfoRecord* r, void* context) {
        if (r->handle) static_cast<std::vector<ModuleInfoRecord>*>(context)->push_back(*r);
        return 0;
      },
      0, &loaded);
  Say("loaded modules:");
  for (const ModuleInfoRecord& r : loaded) {
    std::string line = "  " + std::string(r.name);
    line.resize(std::max<size_t>(line.size() + 1, 22), ' ');
    line += r.description;
    LMHandle deps[kMaxDependencies];
    uint64_t count = kMaxDependencies;
    LMHandle self = reinterpret_cast<LMHandle>(static_cast<uintptr_t>(r.handle));
    if (LMQueryModuleDependencies(self, &count, deps) == DS_OK && count > 0) {
      line += " [needs";
      for (uint64_t i = 0; i < count; ++i) line += " " + NameOf(deps[i]);
      line += "]";
    }
    if (r.flags) {
      char flags[32];
      std::snprintf(flags, sizeof flags, " [flags 0x%x]", r.flags);
      line += flags;
    }
    std::printf("%s\n", line.c_str());
  }
  Say("%zu loaded in all", loaded.size());
}

void Unload(const std::vector<std::string>& words) {
  if (words.size() != 2) {
    Say("usage: unload NAME");
    return;
  }
  ModuleInfoRecord record;
  if (!Query(words[1], &record) || record.handle == 0) {
    Say("no loaded module of that name");
    return;
  }
  const std::string name = record.name;
  int rc = LMUnloadModule(nullptr, 0, reinterpret_cast<LMHandle>(static_cast<uintptr_t>(record.handle)));
  if (rc == DS_ERR_BUSY) {
    Say("%s stays: a loaded module needs it (code %d)", name.c_str(), rc);
  } else if (rc != DS_OK) {
    Say("%s is not unloaded (code %d)", name.c_str(), rc);
  } else if (Query(name, &record) && record.handle != 0) {
    Say("%s: one use released, still loaded", name.c_str());
  } else {
    Say("%s unloaded", name.c_str());
  }
}

// A whole signed number of seconds ("+75", "-3600", "0") within a year.
bool Seconds(const std::string& text, int32_t* seconds) {
  constexpr long kYear = 366L * 24 * 3600;
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || value < -kYear || value > kYear) return false;
  *seconds = static_cast<int32_t>(value);
  return true;
}

// A whole number 0..0xFFFFFFFF ("92").
bool Number(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// How many requests of a verb the server's log holds.
int CountVerb(int32_t server, uint32_t verb, uint64_t* count) {
  *count = 0;
  TreeServerLogItem items[256];
  for (uint32_t first = 0;; first += std::size(items)) {
    uint32_t got = 0;
    int rc = TreeServerGetLog(server, first, std::size(items), items, &got);
    if (rc != DS_OK) return rc;
    for (uint32_t i = 0; i < got; ++i) *count += items[i].verb == verb;
    if (got < std::size(items)) return DS_OK;
  }
}

// Steers a simulated server of this process, for tests of the network:
// switch it off or on, set its clock offset, close or open its database
// (for the local server, the directory's close and open), or count the
// requests of a verb it received.
void ServerKnob(const std::vector<std::string>& words) {
  const char* usage =
      "usage: server NAME on|off|clock SECONDS|db open|close|verb N|hold N|held N COUNT|release N";
  if (words.size() < 3) {
    Say("%s", usage);
    return;
  }
  int32_t seconds = 0;
  uint32_t verb = 0;
  uint32_t count = 0;
  enum { kOn, kOff, kClock, kDbOpen, kDbClose, kVerb, kHold, kHeld, kRelease, kNone } what = kNone;
  if (words.size() == 4 && words[2] == "verb" && Number(words[3], &verb)) what = kVerb;
  if (words.size() == 4 && words[2] == "hold" && Number(words[3], &verb)) what = kHold;
  if (words.size() == 5 && words[2] == "held" && Number(words[3], &verb) && Number(words[4], &count))
    what = kHeld;
  if (words.size() == 4 && words[2] == "release" && Number(words[3], &verb)) what = kRelease;
  if (words.size() == 3 && words[2] == "on") what = kOn;
  if (words.size() == 3 && words[2] == "off") what = kOff;
  if (words.size() == 4 && words[2] == "clock" && Seconds(words[3], &seconds)) what = kClock;
  if (words.size() == 4 && words[2] == "db" && words[3] == "open") what = kDbOpen;
  if (words.size() == 4 && words[2] == "db" && words[3] == "close") what = kDbClose;
  if (what == kNone) {
    Say("%s", usage);
    return;
  }
  int32_t server = -1;
  if (TreeServerFind(words[1].c_str(), &server) != DS_OK) {
    Say("no simulated server of that name");
    return;
  }
  int rc = DS_OK;
  if (what == kVerb) {
    uint64_t count = 0;
    rc = CountVerb(server, verb, &count);
    Say("server %s verb %u received %llu (code %d)", words[1].c_str(), verb,
        static_cast<unsigned long long>(count), rc);
    return;
  }
  switch (what) {
    case kOn: rc = TreeServerSetOnline(server, 1); break;
    case kOff: rc = TreeServerSetOnline(server, 0); break;
    case kClock: rc = TreeServerSetClockOffset(server, seconds); break;
    case kDbOpen: rc = TreeServerSetDatabaseOpen(server, 1); break;
    case kDbClose: rc = TreeServerSetDatabaseOpen(server, 0); break;
    case kHold: rc = TreeServerHoldVerb(server, verb); break;
    // Waits inside the server until the requests are there (or 30 s pass).
    case kHeld: rc = TreeServerWaitHeld(server, verb, count, 30000); break;
    case kRelease: rc = TreeServerReleaseVerb(server, verb); break;
    case kVerb:
    case kNone: break;
  }
  std::string done = words[2];
  for (size_t i = 3; i < words.size(); ++i) done += " " + words[i];
  Say("server %s %s (code %d)", words[1].c_str(), done.c_str(), rc);
}

// One synchronisation round over every ring of this process's simulated
// servers, for tests that wait for changes to spread.
void SyncRound(const std::vector<std::string>& words) {
  if (words.size() != 1) {
    Say("usage: sync");
    return;
  }
  Say("sync round (code %d)", TreeNetworkSyncRound());
}

// How often the local agent's counted interface slots were called, for
// tests that look for a call a tool made or did not make.
void SlotCalls(const std::vector<std::string>& words) {
  uint32_t slot = 0;
  if (words.size() != 2 || !Number(words[1], &slot)) {
    Say("usage: calls SLOT");
    return;
  }
  Say("slot %u called %llu", slot, static_cast<unsigned long long>(DDSTestSlotCalls(slot)));
}

// The line goes to the module whole, its name first, as its command line.
void LoadWithCommand(const std::string& name, const std::string& line) {
  ModuleInfoRecord record;
  if (!Query(name, &record)) {
    Say("unknown command or module; type help");
    return;
  }
  const bool running = record.handle != 0;
  LMHandle handle = nullptr;
  int rc = LMLoadModule(nullptr, 0, name.c_str(), line.c_str(), &handle);
  if (rc == DS_OK) {
    Say(running ? "command given to %s" : "%s loaded", name.c_str());
  } else {
    Say(running ? "%s refused the command (code %d)" : "%s not loaded (code %d)", name.c_str(), rc);
  }
}

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  void (*run)(const std::vector<std::string>& words);
};

const Command kCommands[] = {
    {"modules", "modules", "list the loaded modules", Modules},
    {"unload", "unload NAME", "release one use of a loaded module", Unload},
    {"server", "server NAME on|off", "switch a simulated server on or off", ServerKnob},
    {"server", "server NAME clock S", "set its clock S seconds (+/-) off this process's", nullptr},
    {"server", "server NAME db open|close", "open or close its database", nullptr},
    {"server", "server NAME verb N", "count the requests of verb N it received", nullptr},
    {"server", "server NAME hold N", "hold its requests of verb N until released", nullptr},
    {"server", "server NAME held N C", "wait until C requests of verb N are held", nullptr},
    {"server", "server NAME release N", "let the held requests of verb N go on", nullptr},
    {"sync", "sync", "one synchronisation round of the simulated servers", SyncRound},
    {"calls", "calls SLOT", "calls of the local agent's slot 60 or 87 so far", SlotCalls},
    {"help", "help", "this list", Help},
};

void Help(const std::vector<std::string>&) {
  Say("console commands:");
  std::printf("  %-22s %s\n", "NAME [COMMAND ...]",
              "load module NAME (or reach it when it runs) with the line as its command line");
  for (const Command& c : kCommands) std::printf("  %-22s %s\n", c.usage, c.help);
  std::fflush(stdout);
}

// Console lines may hold passwords: their copies are cleared, not just
// dropped (the words' when they go).
void Execute(const std::string& line) {
  const ConsoleWords split(line);
  const std::vector<std::string>& words = split.list();
  if (words.empty()) return;
  for (const Command& c : kCommands) {
    if (words[0] == c.name && c.run) {
      c.run(words);
      return;
    }
  }
  size_t start = line.find_first_not_of(" \t");
  size_t end = line.find_last_not_of(" \t");
  std::string command = line.substr(start, end - start + 1);
  LoadWithCommand(words[0], command);
  Wipe(command);
}

}  // namespace

bool Console::start(std::string* error) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("console: ") + std::strerror(errno);
    return false;
  }
  reader_ = std::thread([this] { run(); });
  Say("console: type help for the commands");
  return true;
}

void Console::stop() {
  if (reader_.joinable()) {
    char stop = 1;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void Console::run() {
  std::string pending;
  pending.reserve(kMaxLine + 1);  // never moved, so no stray copy is left behind
  bool discarding = false;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {input_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;  // stop
    ssize_t got = (fds[1].revents & POLLNVAL) ? 0 : ::read(input_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      if (!discarding) Execute(pending);
      Say("console input ended; serving goes on");
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (!discarding) Execute(pending);
        discarding = false;
        Wipe(pending);
      } else if (!discarding) {
        if (pending.size() < kMaxLine) {
          pending.push_back(c);
        } else {
          Say("console line too long (at most %zu characters); ignored", kMaxLine);
          discarding = true;
          Wipe(pending);
        }
      }
    }
    explicit_bzero(buffer, sizeof buffer);
  }
  Wipe(pending);
}

}  // namespace arbolithd

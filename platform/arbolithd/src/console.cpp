#include "console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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
#include "tree/tkc.h"
#include "webspine/webspine.h"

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

// A whole signed number within [low, high] ("+75", "-3600", "0").
bool Signed(const std::string& text, long low, long high, int32_t* out) {
  if (text.empty() || text.size() > 12) return false;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || value < low || value > high) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// A whole signed number of seconds within a year.
bool Seconds(const std::string& text, int32_t* seconds) {
  constexpr long kYear = 366L * 24 * 3600;
  return Signed(text, -kYear, kYear, seconds);
}

// A whole number 0..0xFFFFFFFF, decimal ("92") or with `hex` also
// hexadecimal ("0x6").
bool Number(const std::string& text, uint32_t* out, bool hex = false) {
  const bool isHex = hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = isHex ? text.substr(2) : text;
  const char* allowed = isHex ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.size() > (isHex ? 8u : 10u) ||
      digits.find_first_not_of(allowed) != std::string::npos)
    return false;
  unsigned long long v = std::strtoull(digits.c_str(), nullptr, isHex ? 16 : 10);
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// An address as the name service answers it: "tcp:A.B.C.D:PORT" or
// "udp:A.B.C.D:PORT" (the port in network order, then the host), or
// "qtx:NETWORK:NODE:SOCKET" in hexadecimal (8, 12 and 4 digits).
bool Address(const std::string& text, uint32_t* type, std::string* bytes) {
  bytes->clear();
  if (text.rfind("qtx:", 0) == 0) {
    const std::string digits = text.substr(4);
    const size_t widths[] = {8, 12, 4};
    size_t at = 0;
    for (size_t width : widths) {
      if (at + width > digits.size()) return false;
      for (size_t i = 0; i < width; i += 2) {
        uint32_t byte = 0;
        if (!Number("0x" + digits.substr(at + i, 2), &byte, true)) return false;
        bytes->push_back(static_cast<char>(byte));
      }
      at += width;
      if (at < digits.size() && digits[at++] != ':') return false;
    }
    *type = TKC_ADDRESS_QTX;
    return at == digits.size() && digits.back() != ':';
  }
  const bool tcp = text.rfind("tcp:", 0) == 0;
  if (!tcp && text.rfind("udp:", 0) != 0) return false;
  const std::string rest = text.substr(4);
  const size_t colon = rest.rfind(':');
  uint32_t port = 0;
  if (colon == std::string::npos || !Number(rest.substr(colon + 1), &port) || port > 0xFFFF)
    return false;
  in_addr host{};
  if (::inet_pton(AF_INET, rest.substr(0, colon).c_str(), &host) != 1) return false;
  bytes->push_back(static_cast<char>(port >> 8));
  bytes->push_back(static_cast<char>(port & 0xFF));
  bytes->append(reinterpret_cast<const char*>(&host.s_addr), 4);
  *type = tcp ? TKC_ADDRESS_TCP : TKC_ADDRESS_UDP;
  return true;
}

// How many requests of a verb the server's log holds, and the last
// kSizesShown of them (their sizes and the reply rooms their callers gave).
constexpr size_t kSizesShown = 16;
int CountVerb(int32_t server, uint32_t verb, uint64_t* count,
              std::vector<TreeServerLogItem>* last) {
  *count = 0;
  last->clear();
  TreeServerLogItem items[256];
  for (uint32_t first = 0;; first += std::size(items)) {
    uint32_t got = 0;
    int rc = TreeServerGetLog(server, first, std::size(items), items, &got);
    if (rc != DS_OK) return rc;
    for (uint32_t i = 0; i < got; ++i) {
      if (items[i].verb != verb) continue;
      ++*count;
      last->push_back(items[i]);
      if (last->size() > kSizesShown) last->erase(last->begin());
    }
    if (got < std::size(items)) return DS_OK;
  }
}

// What `server NAME ...` asks for, parsed before any server is looked up.
struct Knob {
  enum Kind {
    kOn, kOff, kClock, kDbOpen, kDbClose, kVerb, kHold, kHeld, kRelease, kNext,
    kVersion, kNameService, kAddress, kTimeSync, kAnswer, kTree, kNone
  } kind = kNone;
  int32_t signedValue = 0;         // clock seconds, forced answer
  uint32_t first = 0, second = 0;  // verb, version, time source, address type; count, letter, flags
  std::string text;                // address bytes or tree name (empty: forget)
};

// The words after "server NAME"; kNone when they are no knob's.
Knob ParseKnob(const std::vector<std::string>& words) {
  Knob k;
  const size_t n = words.size();
  const std::string& what = n > 2 ? words[2] : std::string();
  auto is = [&](const char* word, size_t args) { return what == word && n == 3 + args; };
  auto set = [&k](Knob::Kind kind, bool ok) {
    if (ok) k.kind = kind;
  };
  if (is("on", 0)) set(Knob::kOn, true);
  if (is("off", 0)) set(Knob::kOff, true);
  if (is("clock", 1)) set(Knob::kClock, Seconds(words[3], &k.signedValue));
  if (is("db", 1) && words[3] == "open") set(Knob::kDbOpen, true);
  if (is("db", 1) && words[3] == "close") set(Knob::kDbClose, true);
  if (is("verb", 1)) set(Knob::kVerb, Number(words[3], &k.first));
  if (is("hold", 1)) set(Knob::kHold, Number(words[3], &k.first));
  if (is("held", 2)) set(Knob::kHeld, Number(words[3], &k.first) && Number(words[4], &k.second));
  if (is("release", 1)) set(Knob::kRelease, Number(words[3], &k.first));
  if (is("next", 1)) set(Knob::kNext, Number(words[3], &k.first));
  if (is("version", 1)) set(Knob::kVersion, Number(words[3], &k.first));
  // The revision letter: "a" is the first.
  if (is("version", 2) && words[4].size() == 1 && words[4][0] >= 'a' && words[4][0] <= 'z') {
    k.second = static_cast<uint32_t>(words[4][0] - 'a' + 1);
    set(Knob::kVersion, Number(words[3], &k.first));
  }
  if (is("ns", 1)) set(Knob::kNameService, words[3] == "-" || Address(words[3], &k.first, &k.text));
  if (is("address", 1)) set(Knob::kAddress, Address(words[3], &k.first, &k.text));
  // Time source 1..15 in bits 8 to 11 of the time word, the flags in the rest.
  if (is("timesync", 2))
    set(Knob::kTimeSync, Number(words[3], &k.first) && k.first >= 1 && k.first <= 15 &&
                             Number(words[4], &k.second, true) && (k.second & 0xF00u) == 0);
  if (is("answer", 3))
    set(Knob::kAnswer, Number(words[3], &k.first) &&
                           Signed(words[4], INT32_MIN, INT32_MAX, &k.signedValue) &&
                           Number(words[5], &k.second));
  if (is("tree", 1)) {
    k.text = words[3] == "-" ? std::string() : words[3];
    set(Knob::kTree, true);
  }
  return k;
}

int ApplyKnob(int32_t server, const Knob& k) {
  switch (k.kind) {
    case Knob::kOn: return TreeServerSetOnline(server, 1);
    case Knob::kOff: return TreeServerSetOnline(server, 0);
    case Knob::kClock: return TreeServerSetClockOffset(server, k.signedValue);
    case Knob::kDbOpen: return TreeServerSetDatabaseOpen(server, 1);
    case Knob::kDbClose: return TreeServerSetDatabaseOpen(server, 0);
    case Knob::kHold: return TreeServerHoldVerb(server, k.first);
    // Waits inside the server until the requests are there (or 30 s pass).
    case Knob::kHeld: return TreeServerWaitHeld(server, k.first, k.second, 30000);
    case Knob::kRelease: return TreeServerReleaseVerb(server, k.first);
    case Knob::kNext: return TreeServerReleaseHeld(server, k.first);
    case Knob::kVersion: return TreeServerSetVersion(server, k.first, k.second);
    case Knob::kNameService:
      return TreeServerSetNameServiceAddress(server, k.first, static_cast<uint32_t>(k.text.size()),
                                             k.text.data());
    case Knob::kAddress:
      return TreeServerAddAddress(server, k.first, static_cast<uint32_t>(k.text.size()),
                                  k.text.data());
    case Knob::kTimeSync: return TreeServerSetTimeSync(server, k.first, k.second);
    case Knob::kAnswer: return TreeServerAnswerNext(server, k.first, k.signedValue, k.second);
    case Knob::kTree: return TreeServerSetReportedTree(server, k.text.c_str());
    case Knob::kVerb:
    case Knob::kNone: break;
  }
  return DS_ERR_BAD_ARGUMENT;
}

// Steers a simulated server of this process, for tests of the network (the
// commands' list is in kCommands): switch it off or on, set its clock, close
// or open its database (for the local server, the directory's close and
// open), set what it reports or answers, or read its log of a verb's
// requests (their count, and the sizes and reply rooms of the last ones).
void ServerKnob(const std::vector<std::string>& words) {
  const Knob k = ParseKnob(words);
  if (k.kind == Knob::kNone) {
    Say("usage: server NAME on|off|clock SECONDS|db open|close|verb N|hold N|held N COUNT|"
        "release N|next N|version V [LETTER]|ns ADDRESS|-|address ADDRESS|timesync SOURCE FLAGS|"
        "answer VERB CODE COUNT|tree TREE|-");
    return;
  }
  int32_t server = -1;
  if (TreeServerFind(words[1].c_str(), &server) != DS_OK) {
    Say("no simulated server of that name");
    return;
  }
  if (k.kind == Knob::kVerb) {
    uint64_t count = 0;
    std::vector<TreeServerLogItem> last;
    int rc = CountVerb(server, k.first, &count, &last);
    // A request sent again with a larger buffer shows in its reply room
    // ("-": it took no reply).
    std::string shown, rooms;
    for (const TreeServerLogItem& item : last) {
      shown += " " + std::to_string(item.size);
      rooms += " " + (item.replyRoom == UINT32_MAX ? std::string("-")
                                                  : std::to_string(item.replyRoom));
    }
    if (!shown.empty()) shown = ", the last of" + shown + " bytes, reply room" + rooms;
    Say("server %s verb %u received %llu%s (code %d)", words[1].c_str(), k.first,
        static_cast<unsigned long long>(count), shown.c_str(), rc);
    return;
  }
  const int rc = ApplyKnob(server, k);
  std::string done = words[2];
  for (size_t i = 3; i < words.size(); ++i) done += " " + words[i];
  // The server's own checks (a tree name) refuse what the words could not tell.
  Say("server %s %s%s (code %d)", words[1].c_str(), done.c_str(),
      rc == DS_ERR_BAD_ARGUMENT ? ": refused, not a value it takes" : "", rc);
}

// The words of a line from `from` on, where a word may be a name in double
// quotes that holds blanks ("CN=Tulvane Roles.O=Org.T=T0": one blank
// between its parts). False for a quote left open.
bool QuotedWords(const std::vector<std::string>& words, size_t from, std::vector<std::string>* out) {
  out->clear();
  bool open = false;
  for (size_t i = from; i < words.size(); ++i) {
    std::string word = words[i];
    if (!open && word.front() == '"') {
      open = true;
      word.erase(0, 1);
      out->emplace_back();
    } else if (!open) {
      out->push_back(word);
      continue;
    } else {
      out->back() += ' ';
    }
    if (!word.empty() && word.back() == '"') {
      open = false;
      word.pop_back();
    }
    if (word.find('"') != std::string::npos) return false;
    out->back() += word;
  }
  return !open;
}

// The simulated server a command names; false when none has the name
// (the answer says so).
bool NamedServer(const std::string& name, int32_t* server) {
  if (TreeServerFind(name.c_str(), server) == DS_OK) return true;
  Say("no simulated server of that name");
  return false;
}

// Plants one fault of a kind (dirclient/servers.h, TreeDamageKind) in a
// simulated server's store, for tests of the repair tools.
void Damage(const std::vector<std::string>& words) {
  std::vector<std::string> names;
  uint32_t kind = 0;
  if (words.size() < 4 || !Number(words[2], &kind) || !QuotedWords(words, 3, &names) ||
      names.empty() || names.size() > 2 || names[0].empty() ||
      (names.size() == 2 && names[1].empty())) {
    Say("usage: damage SERVER KIND TARGET [OTHER] (a name with blanks in double quotes)");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  const int rc = TreeServerDamage(server, kind, names[0].c_str(),
                                  names.size() == 2 ? names[1].c_str() : nullptr);
  Say("damage %s %u %s%s%s (code %d)", words[1].c_str(), kind, names[0].c_str(),
      names.size() == 2 ? " " : "", names.size() == 2 ? names[1].c_str() : "", rc);
}

// A creation stamp as the console writes it: SECONDS.REPLICA.EVENT.
bool Stamp(const std::string& text, uint32_t* cts) {
  const size_t first = text.find('.'), second = text.find('.', first + 1);
  return first != std::string::npos && second != std::string::npos &&
         Number(text.substr(0, first), &cts[0]) &&
         Number(text.substr(first + 1, second - first - 1), &cts[1]) &&
         Number(text.substr(second + 1), &cts[2]);
}

// Plants a child with the name, class and creation stamp a test chooses in
// a simulated server's store, for the graft's name and stamp clashes.
void Plant(const std::vector<std::string>& words) {
  std::vector<std::string> args;
  uint32_t cts[3] = {0, 0, 0};
  if (words.size() < 5 || !QuotedWords(words, 2, &args) || args.size() < 3 || args.size() > 4 ||
      (args.size() == 4 && !Stamp(args[3], cts))) {
    Say("usage: plant SERVER PARENT RDN CLASS [SECONDS.REPLICA.EVENT] (a name with blanks in "
        "double quotes)");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  const int rc = TreeServerPlantEntry(server, args[0].c_str(), args[1].c_str(), args[2].c_str(),
                                      args.size() == 4 ? cts : nullptr);
  Say("plant %s %s below %s (code %d)", words[1].c_str(), args[1].c_str(), args[0].c_str(), rc);
}

// The creation stamp of an entry of a simulated server's store, in the form
// plant takes.
void EntryStamp(const std::vector<std::string>& words) {
  std::vector<std::string> names;
  if (words.size() < 3 || !QuotedWords(words, 2, &names) || names.size() != 1) {
    Say("usage: stamp SERVER NAME (a name with blanks in double quotes)");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  uint32_t cts[3] = {0, 0, 0};
  const int rc = TreeServerEntryStamp(server, names[0].c_str(), cts);
  Say("stamp %s %s %u.%u.%u (code %d)", words[1].c_str(), names[0].c_str(), cts[0], cts[1], cts[2],
      rc);
}

// Keeps a copy of a simulated server's store, for tests that show an
// operation changed nothing (same compares with it).
void KeepStore(const std::vector<std::string>& words) {
  if (words.size() != 2) {
    Say("usage: keep SERVER");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  Say("keep %s (code %d)", words[1].c_str(), TreeServerKeepStore(server));
}

// Whether a simulated server's store holds what its kept copy holds; the
// first differences when not.
void SameAsKept(const std::vector<std::string>& words) {
  if (words.size() != 2) {
    Say("usage: same SERVER");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  std::string text(16384, '\0');
  uint32_t count = 0;
  const int rc = TreeServerCompareKept(server, text.data(), static_cast<uint32_t>(text.size()),
                                       &count);
  text.resize(std::strlen(text.c_str()));
  if (rc != DS_OK || count == 0) {
    Say("same %s: %s (code %d)", words[1].c_str(), rc == DS_OK ? "as kept" : "not compared", rc);
    return;
  }
  // The first three on the answer's one line, each cut short: a row may
  // hold a long value.
  std::string first;
  size_t at = 0;
  for (int shown = 0; shown < 3 && at < text.size(); ++shown) {
    const size_t end = std::min(text.find('\n', at), text.size());
    first += (shown ? "; " : "") + text.substr(at, std::min<size_t>(end - at, 400));
    at = end + 1;
  }
  Say("same %s: %u changed since kept, first %s (code %d)", words[1].c_str(), count,
      first.c_str(), rc);
}

// Lets one class of a simulated server's schema be held by another class,
// or no longer: a schema that differs from the other tree's.
void ContainRule(const std::vector<std::string>& words) {
  std::vector<std::string> args;
  if (words.size() < 5 || !QuotedWords(words, 2, &args) || args.size() != 3 ||
      (args[2] != "on" && args[2] != "off") || args[0].empty() || args[1].empty()) {
    Say("usage: contain SERVER CLASS HOLDER on|off (a name with blanks in double quotes)");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  const int rc = TreeServerSetContainment(server, args[0].c_str(), args[1].c_str(),
                                          args[2] == "on" ? 1 : 0);
  Say("contain %s %s in %s %s (code %d)", words[1].c_str(), args[0].c_str(), args[1].c_str(),
      args[2].c_str(), rc);
}

// A simulated server's class definitions as text that is the same on every
// server that holds the same definitions: one class, or a digest of all.
void DescribeSchema(const std::vector<std::string>& words) {
  std::vector<std::string> args;
  if (words.size() < 2 || !QuotedWords(words, 2, &args) || args.size() > 1) {
    Say("usage: schema SERVER [CLASS] (a name with blanks in double quotes)");
    return;
  }
  int32_t server = -1;
  if (!NamedServer(words[1], &server)) return;
  std::string text(8192, '\0');
  const int rc = TreeServerDescribeSchema(server, args.empty() ? nullptr : args[0].c_str(),
                                          text.data(), static_cast<uint32_t>(text.size()));
  text.resize(std::strlen(text.c_str()));
  Say("schema %s: %s (code %d)", words[1].c_str(), text.c_str(), rc);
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

// Waits (30 s at most) until at least C requests wait for news on the HTTP
// stack's handler threads, then says how many do: a test sees its long polls
// wait before it relies on them waiting.
void WaitingRequests(const std::vector<std::string>& words) {
  uint32_t count = 0;
  if (words.size() != 2 || !Number(words[1], &count)) {
    Say("usage: waits C");
    return;
  }
  Say("%d requests wait", WS_WaitingRequests(count, 30000));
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
  // A command of the tests (the simulated servers and their stores), listed
  // apart from the operator's.
  bool knob = false;
};

const Command kCommands[] = {
    {"modules", "modules", "list the loaded modules", Modules},
    {"unload", "unload NAME", "release one use of a loaded module", Unload},
    {"server", "server NAME on|off", "switch a simulated server on or off", ServerKnob, true},
    {"server", "server NAME clock S", "set its clock S seconds (+/-) off this process's",
     nullptr, true},
    {"server", "server NAME db open|close", "open or close its database", nullptr, true},
    {"server", "server NAME verb N",
     "count the requests of verb N it received (the last ones' sizes and reply rooms)",
     nullptr, true},
    {"server", "server NAME hold N", "hold its requests of verb N until released", nullptr, true},
    {"server", "server NAME held N C", "wait until C requests of verb N are held", nullptr, true},
    {"server", "server NAME release N", "let the held requests of verb N go on", nullptr, true},
    {"server", "server NAME next N",
     "let the held requests of verb N go on and hold its next ones", nullptr, true},
    {"server", "server NAME version V [L]", "the directory version (and letter a-z) it reports",
     nullptr, true},
    {"server", "server NAME ns ADDRESS|-",
     "what the name service answers for it (tcp:|udp:A.B.C.D:PORT, qtx:NET:NODE:SOCKET; - none)",
     nullptr, true},
    {"server", "server NAME address ADDRESS", "one more address it answers on (as for ns)",
     nullptr, true},
    {"server", "server NAME timesync S F", "its time source S (1-15) and synchronisation flags F",
     nullptr, true},
    {"server", "server NAME answer V C N", "answer its next N requests of verb V with code C",
     nullptr, true},
    {"server", "server NAME tree TREE|-", "the tree it names in pings (- its own)", nullptr, true},
    {"damage", "damage S KIND T [O]",
     "plant a fault of KIND in server S's store at entry T (O: another server's object)",
     Damage, true},
    {"sync", "sync", "one synchronisation round of the simulated servers", SyncRound, true},
    {"schema", "schema S [CLASS]", "server S's class definitions (one, or a digest of all)",
     DescribeSchema, true},
    {"calls", "calls SLOT", "calls of the local agent's slot 60 or 87 so far", SlotCalls, true},
    {"waits", "waits C", "wait until C requests wait for news (long polls); how many do",
     WaitingRequests, true},
    {"help", "help", "this list", Help},
    {"plant", "plant S P RDN CLASS [STAMP]",
     "plant a child RDN of CLASS below entry P in server S's store (STAMP: its creation stamp, "
     "SECONDS.REPLICA.EVENT)", Plant, true},
    {"stamp", "stamp S NAME", "the creation stamp of entry NAME in server S's store",
     EntryStamp, true},
    {"keep", "keep S", "keep a copy of server S's store (same compares with it)", KeepStore, true},
    {"same", "same S", "whether server S's store holds what its kept copy holds", SameAsKept, true},
    {"contain", "contain S CLASS HOLDER on|off",
     "in server S's schema, let class HOLDER hold CLASS (on) or no longer (off)",
     ContainRule, true},
};

void Help(const std::vector<std::string>&) {
  Say("console commands:");
  std::printf("  %-26s %s\n", "NAME [COMMAND ...]",
              "load module NAME (or reach it when it runs) with the line as its command line");
  for (const Command& c : kCommands) {
    if (!c.knob) std::printf("  %-26s %s\n", c.usage, c.help);
  }
  std::printf("test knobs (the simulated servers and their stores):\n");
  for (const Command& c : kCommands) {
    if (c.knob) std::printf("  %-26s %s\n", c.usage, c.help);
  }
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

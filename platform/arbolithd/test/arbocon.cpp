// A module that the console tests drive through command lines. Each load
// with a command line prints "arbocon: command line: LINE" (unless the line
// holds "quiet"), then does what its words ask:
//   selfunload            pool work that asks the loader to unload the module
//   referral              prints the URL addresses of the server's referral
//   flags NAME SET CLEAR  sets and clears start-up flags of a module
//   ping SERVER           connects to the simulated server of that name and
//                         pings it: "ping SERVER code N version V"
//   describe TEXT         as the local server, overwrites its own object's
//                         "Description" with TEXT (one word)
//   encrypt ROOT FLAGS    as the local server, overwrites the
//                         "dsEncryptedReplicationConfig" of the partition root
//                         ROOT (typed full name) it holds with FLAGS (a
//                         32-bit number): "encrypt code N"
//   addresses ENTRY off   as the local server, clears the "Network Address"
//                         values of the server object ENTRY (typed full
//                         name) it holds: "addresses ENTRY off code N:
//                         HEX ...", each value it held in hexadecimal
//   addresses ENTRY on HEX ...
//                         gives them back: "addresses ENTRY on code N"
//   described SERVER      reads that "Description" on the server SERVER:
//                         "described SERVER code N: TEXT", every value it
//                         holds, separated by spaces
//   values SERVER ENTRY ATTRIBUTE
//                         as the local server, reads the attribute's values
//                         of ENTRY (typed full name) on SERVER: "values
//                         SERVER code N count C"
//   status SERVER         what SERVER reports of itself: "status SERVER code
//                         N version V letter L tree T source S flags 0xF"
//   ns SERVER             what the name service answers for SERVER: "ns
//                         SERVER code N type T bytes HEX"
//   request SERVER VERB BYTES
//                         sends verb VERB with BYTES zero bytes to SERVER:
//                         "request SERVER VERB code N"
// A name with blanks goes in double quotes.
// Its exit asks for its own unload once more, as a module does that cannot
// tell whether its work already did.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dirclient/servers.h"
#include "tree/codes.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"
#include "tree/modules.h"
#include "tree/protocol.h"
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

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
const uint16_t* U(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

std::string Narrow(const uint16_t* units, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && units[i]; ++i) out += units[i] < 128 ? char(units[i]) : '?';
  return out;
}

// A context of this module, freed when it goes.
struct Context {
  int32_t id = TKC_NO_CONTEXT;
  Context() { TKCCreateContext(nullptr, &id); }
  ~Context() { TKCFreeContext(id); }
};

// A context connected to the simulated server of that name.
int ConnectTo(Context& c, const std::string& server) {
  std::u16string name = Wide(server);
  int rc = TKCSetContextBaseDN(c.id, nullptr, nullptr);
  return rc ? rc : TKCConnectToServerByName(c.id, 0, U(name));
}

void Ping(const std::string& server) {
  Context c;
  uint32_t version = 0;
  int rc = ConnectTo(c, server);
  if (!rc) rc = TKCPing(c.id, &version, nullptr, 0, 0, nullptr);
  Say("ping " + server + " code " + std::to_string(rc) + " version " + std::to_string(version));
}

// A context logged in as the local server, on its own object; *name gets
// the object's full name. 0 or the failing call's code.
int OnOwnObject(Context& c, std::u16string* name) {
  uint16_t own[257] = {};
  int rc = TKCSetContextBaseDN(c.id, nullptr, nullptr);
  if (!rc) rc = TKCConnectToReferral(c.id, 0, nullptr);
  if (!rc) rc = DDSLoginAsServer(c.id);
  if (!rc) rc = TKCGetServerName(c.id, own, sizeof own, nullptr, nullptr);
  if (!rc) *name = std::u16string(reinterpret_cast<const char16_t*>(own));
  return rc;
}

// As the local server, applies `changes` to `entry` (its own object when
// empty) on the local server. 0 or the failing call's code.
int ModifyOwn(std::u16string entry, const std::vector<TKCValueRecord>& changes) {
  Context c;
  std::u16string own;
  int rc = OnOwnObject(c, &own);
  if (entry.empty()) entry = own;
  if (!rc) rc = TKCResolveName(c.id, 0, U(entry));
  if (!rc) rc = TKCAuthenticateConnection(c.id);
  if (!rc) rc = TKCModifyEntry(c.id, uint32_t(changes.size()), changes.data());
  return rc;
}

// A change of `attribute`, whose text must outlive the request.
TKCValueRecord Change(uint32_t operation, const char16_t* attribute, uint32_t syntax,
                      uint32_t length, const void* value) {
  TKCValueRecord change{};
  change.operation = operation;
  change.syntax = syntax;
  change.length = length;
  change.attribute = reinterpret_cast<const uint16_t*>(attribute);
  change.value = value;
  return change;
}

// As the local server, overwrites `attribute` of `entry` (its own object
// when empty) on the local server with one value. 0 or the failing call's code.
int OverwriteOwn(std::u16string entry, const std::u16string& attribute, uint32_t syntax,
                 uint32_t length, const void* value) {
  return ModifyOwn(std::move(entry),
                   {Change(TKC_MODIFY_OVERWRITE, attribute.c_str(), syntax, length, value)});
}

void Describe(const std::string& text) {
  std::u16string value = Wide(text);
  int rc = OverwriteOwn({}, u"Description", TKC_SYNTAX_STRING,
                        uint32_t((value.size() + 1) * 2), value.c_str());
  Say("describe code " + std::to_string(rc));
}

// Encrypted replication configured on a partition root (what a merge
// refuses): the flags as the root's "dsEncryptedReplicationConfig".
void Encrypt(const std::string& root, uint32_t flags) {
  constexpr uint32_t kSyntaxInteger = 8;
  int rc = OverwriteOwn(Wide(root), u"dsEncryptedReplicationConfig", kSyntaxInteger,
                        sizeof flags, &flags);
  Say("encrypt code " + std::to_string(rc));
}

std::string Text(const TKCValueRecord* v) {
  return Narrow(static_cast<const uint16_t*>(v->value), v->length / 2);
}

std::string Hex(const TKCValueRecord* v) {
  std::string out;
  for (uint32_t i = 0; i < v->length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(v->value)[i]);
    out += two;
  }
  return out;
}

// As the local server, reads the values of `attribute` of `entry` (its own
// object when empty) on `server` (the local one when empty), each as `as`
// gives it. 0 or the failing call's code.
int ReadOn(const std::string& server, std::u16string entry, const std::u16string& attribute,
           std::vector<std::string>* values, std::string (*as)(const TKCValueRecord*) = Text) {
  Context c;
  std::u16string own;
  int rc = OnOwnObject(c, &own);
  if (entry.empty()) entry = own;
  const std::u16string name = server.empty() ? own : Wide(server);
  // The login's credential holds on every server of the tree.
  if (!rc) rc = TKCConnectToServerByName(c.id, 0, U(name));
  if (!rc) rc = TKCAuthenticateConnection(c.id);
  if (!rc) rc = TKCResolveName(c.id, 0, U(entry));
  if (rc) return rc;
  const uint16_t* names[] = {U(attribute), nullptr};
  TKCReadCBRequest request{0, names, 0, 0};
  struct Into {
    std::vector<std::string>* values;
    std::string (*as)(const TKCValueRecord*);
  } into{values, as};
  return TKCReadToCB(c.id, &request, TKC_READ_VALUES, 4096,
                     [](int32_t, const TKCValueRecord* v, void* user) {
                       Into* to = static_cast<Into*>(user);
                       to->values->push_back(to->as(v));
                       return 0;
                     },
                     &into);
}

constexpr uint32_t kSyntaxNetAddress = 12;

// A server object without addresses (what a tree operation must name before
// it changes anything), and the values given back after.
void AddressesOff(const std::string& entry) {
  std::vector<std::string> held;
  int rc = ReadOn({}, Wide(entry), u"Network Address", &held, Hex);
  if (!rc) rc = ModifyOwn(Wide(entry), {Change(TKC_MODIFY_CLEAR_ATTRIBUTE, u"Network Address",
                                               kSyntaxNetAddress, 0, nullptr)});
  std::string text;
  for (const std::string& v : held) text += " " + v;
  Say("addresses " + entry + " off code " + std::to_string(rc) + ":" + (rc ? "" : text));
}

void AddressesOn(const std::string& entry, const std::vector<std::string>& hex) {
  std::vector<std::string> bytes;
  int rc = hex.empty() ? DS_ERR_INVALID : 0;
  for (const std::string& h : hex) {
    std::string b;
    for (size_t i = 0; !rc && i < h.size(); i += 2) {
      char* end = nullptr;
      const std::string two = h.substr(i, 2);
      b += char(std::strtoul(two.c_str(), &end, 16));
      if (two.size() != 2 || *end) rc = DS_ERR_INVALID;
    }
    bytes.push_back(b);
  }
  std::vector<TKCValueRecord> changes;
  for (const std::string& b : bytes)
    changes.push_back(Change(TKC_MODIFY_ADD_VALUE, u"Network Address", kSyntaxNetAddress,
                             uint32_t(b.size()), b.data()));
  if (!rc) rc = ModifyOwn(Wide(entry), changes);
  Say("addresses " + entry + " on code " + std::to_string(rc));
}

void Described(const std::string& server) {
  std::vector<std::string> values;
  int rc = ReadOn(server, {}, u"Description", &values);
  std::string text;
  for (const std::string& v : values) text += (text.empty() ? "" : " ") + v;
  Say("described " + server + " code " + std::to_string(rc) + ": " + text);
}

void Values(const std::string& server, const std::string& entry, const std::string& attribute) {
  std::vector<std::string> values;
  int rc = ReadOn(server, Wide(entry), Wide(attribute), &values);
  Say("values " + server + " code " + std::to_string(rc) + " count " +
      std::to_string(values.size()));
}

void Status(const std::string& server) {
  Context c;
  TKCPingExReply reply{};
  uint32_t time[3] = {};
  uint32_t length = 0;
  const uint8_t ask[3] = {0, 1, 1};  // version 0, one item: the clock
  int rc = ConnectTo(c, server);
  if (!rc) rc = TKCPingEx(c.id, 0x3002F, sizeof reply, &reply);
  if (!rc) rc = TKCRequest(c.id, TREE_VERB_TIME, sizeof ask, ask, sizeof time, &length, time);
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", time[2] & ~0xF00u);
  Say("status " + server + " code " + std::to_string(rc) + " version " +
      std::to_string(reply.version) + " letter " + std::to_string(reply.letter) + " tree " +
      Narrow(reply.treeName, 33) + " source " + std::to_string((time[2] >> 8) & 0xF) +
      " flags " + flags);
}

void NameService(const std::string& server) {
  int32_t handle = -1;
  uint32_t type = 0, length = 0;
  unsigned char bytes[64] = {};
  int rc = TreeServerFind(server.c_str(), &handle);
  if (!rc) rc = TreeServerGetNameServiceAddress(handle, &type, sizeof bytes, &length, bytes);
  std::string hex;
  for (uint32_t i = 0; i < length && i < sizeof bytes; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    hex += two;
  }
  Say("ns " + server + " code " + std::to_string(rc) + " type " + std::to_string(type) +
      " bytes " + hex);
}

void Request(const std::string& server, uint32_t verb, uint32_t size) {
  Context c;
  std::vector<char> zeros(size);
  int rc = ConnectTo(c, server);
  if (!rc) rc = TKCRequest(c.id, verb, size, zeros.data(), 0, nullptr, nullptr);
  Say("request " + server + " " + std::to_string(verb) + " code " + std::to_string(rc));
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
  // A name with blanks ("Public Key") goes in double quotes: one word.
  bool quoted = false;
  for (std::string w; in >> w;) {
    const bool opens = !quoted && w.front() == '"';
    if (opens) w.erase(0, 1);
    const bool closes = (quoted || opens) && !w.empty() && w.back() == '"';
    if (closes) w.pop_back();
    if (quoted) words.back() += " " + w;
    else words.push_back(w);
    quoted = (quoted || opens) && !closes;
  }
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
    } else if (words[i] == "ping" && i + 1 < words.size()) {
      Ping(words[++i]);
    } else if (words[i] == "describe" && i + 1 < words.size()) {
      Describe(words[++i]);
    } else if (words[i] == "encrypt" && i + 2 < words.size()) {
      Encrypt(words[i + 1], uint32_t(std::strtoul(words[i + 2].c_str(), nullptr, 0)));
      i += 2;
    } else if (words[i] == "addresses" && i + 2 < words.size() && words[i + 2] == "off") {
      AddressesOff(words[i + 1]);
      i += 2;
    } else if (words[i] == "addresses" && i + 2 < words.size() && words[i + 2] == "on") {
      AddressesOn(words[i + 1], std::vector<std::string>(words.begin() + i + 3, words.end()));
      i = words.size();
    } else if (words[i] == "described" && i + 1 < words.size()) {
      Described(words[++i]);
    } else if (words[i] == "values" && i + 3 < words.size()) {
      Values(words[i + 1], words[i + 2], words[i + 3]);
      i += 3;
    } else if (words[i] == "status" && i + 1 < words.size()) {
      Status(words[++i]);
    } else if (words[i] == "ns" && i + 1 < words.size()) {
      NameService(words[++i]);
    } else if (words[i] == "request" && i + 3 < words.size()) {
      Request(words[i + 1], uint32_t(std::strtoul(words[i + 2].c_str(), nullptr, 10)),
              uint32_t(std::strtoul(words[i + 3].c_str(), nullptr, 10)));
      i += 3;
    }
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DHModuleExit(void) {
  Say("exit");
  Say("exit asked (code " + std::to_string(LMUnloadModuleByHandle(self, 0)) + ")");
}

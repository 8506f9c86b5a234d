// Request bytes for the handlers of a simulated server. The first byte of an
// input picks one of the verbs and session requests the server answers; when
// the second is odd, the fuzzer's own connection (logged in as the tree's
// administrator) goes in front of the rest, so that most inputs get past the
// connection check. The server is B of the sample network, built once in a
// temporary folder; after every input that wrote to B's store (its change
// count moved: a write, or a rollback of one) the store must pass its record
// checks, and after every input B must still answer a ping, else the target
// aborts. An input that only reads cannot break the store, so it costs no
// check: the run gets through thousands of inputs instead of a handful.
//
// At its start the target writes seeds of write requests (changes of values,
// partition and replica operations, on entries of B by their IDs, which are
// known only once the network stands) and, when given no corpus of its own,
// runs from its corpus folder and those seeds.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec.h"
#include "dirclient/servers.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "treestore/check.h"
#include "treestore/store.h"
#include "verbs.h"

namespace {

using dirclient::Bytes;
using dirclient::DirServer;
using dirclient::FindServer;
using dirclient::kAbortOperation;
using dirclient::kAddReplica;
using dirclient::kAuthenticate;
using dirclient::kChangeReplicaType;
using dirclient::kCloseIteration;
using dirclient::kConnect;
using dirclient::kConsole;
using dirclient::kControl;
using dirclient::kDisconnect;
using dirclient::kEntryInfo;
using dirclient::kList;
using dirclient::kListPartitions;
using dirclient::kLogin;
using dirclient::kModify;
using dirclient::kPing;
using dirclient::kPrivileges;
using dirclient::kReadAttributeDefs;
using dirclient::kReadClassDefs;
using dirclient::kReadEntryInfo;
using dirclient::kReadValues;
using dirclient::kRemoveReplica;
using dirclient::kRepairTimeStamps;
using dirclient::kReplicas;
using dirclient::kRequestSchema;
using dirclient::kResolve;
using dirclient::kSchemaEpoch;
using dirclient::kSearch;
using dirclient::kServerInfo;
using dirclient::kSplitPartition;
using dirclient::kSyncUpTo;
using dirclient::kSyncWith;
using dirclient::kTime;
using dirclient::kTreeName;
using dirclient::kTreeOperation;
using dirclient::Reader;
using dirclient::Writer;

const uint32_t kVerbs[] = {
    kReadEntryInfo,    kReadValues,     kList,          kAddReplica,     kChangeReplicaType,
    kReadAttributeDefs, kReadClassDefs, kRequestSchema, kControl,        kCloseIteration,
    kTreeName,         kTreeOperation,  kRepairTimeStamps, kSyncUpTo,    kSchemaEpoch,
    kConsole,          kTime,           kConnect,       kDisconnect,     kPing,
    kResolve,          kLogin,          kAuthenticate,  kModify,         kListPartitions,
    kServerInfo,       kEntryInfo,      kReplicas,      kSearch,         kPrivileges,
    kRemoveReplica,    kSplitPartition, kAbortOperation, kSyncWith,
};

// Drawn once per run: the network's administrator password is no constant.
std::string Password() {
  unsigned char bytes[12];
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (!f || std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) std::abort();
  std::fclose(f);
  std::string out = "Fz-";
  for (unsigned char b : bytes) out += "0123456789abcdef"[b & 15];
  return out;
}

std::shared_ptr<DirServer> server;
uint32_t connection = 0;
TreeSampleNetwork network{-1, -1, -1, -1, -1, -1, 0};
std::string folder;

// At the end of the run: the servers closed, their folders gone.
void Stop() {
  server.reset();
  TreeNetworkCloseSample(&network);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The body of a reply that says 0, or false.
bool Ask(uint32_t verb, const Bytes& request, Reader* body, Bytes* keep) {
  if (server->handle(verb, request, keep) != DS_OK) return false;
  *body = Reader(*keep);
  uint32_t status = 1;
  return body->u32(&status) == DS_OK && status == 0;
}

bool Start() {
  folder = (std::filesystem::temp_directory_path() / "verbs-fuzz-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return false;
  static std::string local = folder + "/a", others = folder + "/net";
  static std::string password = Password(), t1 = Password(), t2 = Password();
  TreeSampleConfig c{};
  c.localDir = local.c_str();
  c.othersDir = others.c_str();
  c.adminPassword = password.c_str();
  c.t1AdminPassword = t1.c_str();
  c.t2AdminPassword = t2.c_str();
  c.passwordIterations = 1000;
  c.adminName = "admin.org";
  int built = TreeNetworkBuildSample(&c, &network);
  // Registered after the servers' tables exist, so it runs before they go.
  std::atexit(Stop);
  if (built != DS_OK) return false;
  server = FindServer(network.b);
  if (!server) return false;
  Bytes keep;
  Reader r(keep);
  uint32_t entry = 0;
  std::string credential;
  std::u16string name;
  return Ask(kConnect, {}, &r, &keep) && r.u32(&connection) == DS_OK &&
         Ask(kResolve, Writer().u32(connection).text(u"CN=admin.O=Org.T=TULVANE_TREE").take(),
             &r, &keep) &&
         r.u32(&entry) == DS_OK &&
         Ask(kLogin, Writer().u32(entry).data(password.data(), password.size()).take(), &r,
             &keep) &&
         r.data(&credential) == DS_OK && r.text(&name) == DS_OK &&
         Ask(kAuthenticate,
             Writer().u32(connection).text(name).data(credential.data(), credential.size()).take(),
             &r, &keep);
}


// An input as LLVMFuzzerTestOneInput reads it: the verb's place in kVerbs,
// the fuzzer's connection in front, then the request's own bytes.
Bytes Input(uint32_t verb, const Bytes& request) {
  size_t place = 0;
  while (kVerbs[place] != verb) ++place;
  Bytes input{static_cast<char>(place), 1};
  input.insert(input.end(), request.begin(), request.end());
  return input;
}

// B's ID of the entry of a typed full name; 0 when it has none.
uint32_t Id(const char16_t* name) {
  Bytes keep;
  Reader r(keep);
  uint32_t entry = 0;
  if (!Ask(kResolve, Writer().u32(connection).text(name).take(), &r, &keep) ||
      r.u32(&entry) != DS_OK)
    return 0;
  return entry;
}

// False when an entry the seeds name is missing: seeds of unknown IDs would
// only ever reach the handlers' first refusal.
bool WriteSeeds(const std::filesystem::path& folder) {
  const uint32_t user = Id(u"CN=user.O=Org.T=TULVANE_TREE");
  const uint32_t org = Id(u"O=Org.T=TULVANE_TREE");
  const uint32_t sales = Id(u"OU=Sales.O=Org.T=TULVANE_TREE");
  const uint32_t depot = Id(u"O=Depot.T=TULVANE_TREE");
  if (user == 0 || org == 0 || sales == 0 || depot == 0) return false;
  const std::u16string server_a = u"CN=A.O=Org.T=TULVANE_TREE";
  const std::u16string server_c = u"CN=C.O=Org.T=TULVANE_TREE";
  const std::u16string description = u"Description";
  constexpr uint32_t kCIString = 3, kInteger = 8, kOctets = 9;
  constexpr uint32_t kReplyRoom = 4096, kReadWrite = 1, kReadOnly = 2;
  const auto change = [](Writer& w, uint32_t op, uint32_t syntax, const std::u16string& name,
                         const std::string& data) {
    w.u32(op).u32(syntax).text(name).data(data.data(), data.size());
  };
  const std::u16string text = u"seed";
  const std::string value(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);

  std::vector<Bytes> seeds;
  for (uint32_t entry : {user, org, sales}) {
    Writer w;
    w.u32(entry).u32(1);
    change(w, TKC_MODIFY_OVERWRITE, kCIString, description, value);
    seeds.push_back(Input(kModify, w.take()));
  }
  {
    Writer w;  // several changes at once
    w.u32(user).u32(3);
    change(w, TKC_MODIFY_ADD_VALUE, kCIString, description, value);
    change(w, TKC_MODIFY_ADD_VALUE, kCIString, description, std::string(value).replace(0, 1, "t"));
    change(w, TKC_MODIFY_CLEAR_ATTRIBUTE, kCIString, description, "");
    seeds.push_back(Input(kModify, w.take()));
  }
  {
    Writer w;  // an integer and an octet string
    w.u32(org).u32(2);
    change(w, TKC_MODIFY_OVERWRITE, kInteger, u"Status", std::string("\x02\0\0\0", 4));
    change(w, TKC_MODIFY_OVERWRITE, kOctets, u"Partition Status", std::string(8, '\x01'));
    seeds.push_back(Input(kModify, w.take()));
  }
  seeds.push_back(Input(kSplitPartition, Writer().u32(depot).take()));
  seeds.push_back(Input(kSplitPartition, Writer().u32(user).take()));
  seeds.push_back(Input(kAbortOperation, Writer().u32(org).u32(0).take()));
  seeds.push_back(Input(kRemoveReplica, Writer().u32(sales).u32(0).text(server_a).take()));
  seeds.push_back(Input(kSyncWith, Writer().u32(org).u32(1).text(server_a).take()));
  seeds.push_back(Input(
      kAddReplica,
      Writer().u32(kReplyRoom).u32(0).u32(0).u32(sales).u32(kReadOnly).text(server_a).take()));
  seeds.push_back(Input(
      kChangeReplicaType,
      Writer().u32(kReplyRoom).u32(0).u32(0).u32(org).u32(kReadWrite).text(server_c).take()));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(folder / ("write-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!out.flush()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (!Start()) {
    std::fprintf(stderr, "verbs_fuzz: the sample network did not start\n");
    std::abort();
  }
#if defined(VERBS_FUZZ_SEEDS) && defined(VERBS_FUZZ_CORPUS)
  if (!WriteSeeds(VERBS_FUZZ_SEEDS)) {
    std::fprintf(stderr, "verbs_fuzz: the seeds cannot be written to %s\n", VERBS_FUZZ_SEEDS);
    std::abort();
  }
  for (int i = 1; i < *argc; ++i) {
    if ((*argv)[i][0] != '-') return 0;  // a corpus of the caller's
  }
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(const_cast<char*>(VERBS_FUZZ_CORPUS));
  args.push_back(const_cast<char*>(VERBS_FUZZ_SEEDS));
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
#else
  (void)argc;
  (void)argv;
#endif
  return 0;
}

namespace {

// What B's store has taken so far: the store object and its change count,
// or why it could not be read. A store opened anew (another object) counts
// as changed.
struct StoreMark {
  int status = DS_OK;
  const treestore::Store* store = nullptr;
  uint64_t changes = 0;
  bool operator==(const StoreMark&) const = default;
};

StoreMark Mark() {
  StoreMark mark;
  mark.status = server->withStore(false, [&mark](treestore::Store& s) {
    mark.store = &s;
    mark.changes = s.changeCount();
    return DS_OK;
  });
  return mark;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t verb = kVerbs[data[0] % (sizeof kVerbs / sizeof kVerbs[0])];
  Bytes request;
  if (data[1] & 1) request = Writer().u32(connection).take();
  const char* bytes = reinterpret_cast<const char*>(data);
  request.insert(request.end(), bytes + 2, bytes + size);
  Bytes reply;
  const StoreMark before = Mark();
  server->handle(verb, request, &reply);
  // Whatever the request did, the store stays sound (an input that did not
  // write to it cannot have broken it) and the server answers.
  const StoreMark after = Mark();
  if (after.status != DS_OK || !(after == before)) {
    int found = 0;
    int st = server->withStore(false, [&found](treestore::Store& s) {
      return treestore::CheckStore(s, [](const treestore::Problem&) { return 0; }, &found,
                                   treestore::CheckPasses::kRecords);
    });
    if (st != DS_OK || found != 0) {
      std::fprintf(stderr, "verbs_fuzz: record check %d, %d problems after verb %u\n", st, found,
                   verb);
      std::abort();
    }
  }
  if (server->handle(kPing, {}, &reply) != DS_OK) std::abort();
  return 0;
}

// The kept sample networks of a test run (src/sample_cache.h): a copy is the
// network its entry was built as, with the passwords asked for; a damaged
// entry is built again, never used.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "sample_cache.h"
#include "sample_copy.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/users.h"
#include "treestore/values.h"

namespace {

namespace fs = std::filesystem;
using treestore::DataDir;
using treestore::Entries;
using treestore::EntryCursor;
using treestore::EntryRecord;
using treestore::kOk;
using treestore::Store;
using treestore::StoreOptions;
using treestore::ValueRecord;
using treestore::Values;

constexpr char kCacheVariable[] = "TREE_SAMPLE_CACHE_DIR";
// Every server's folder below a network's directory.
const char* const kServerFolders[] = {"a", "net/b", "net/c", "net/e", "net/f", "net/g"};

std::unique_ptr<Store> OpenStore(const std::string& path, std::unique_ptr<DataDir>* dir) {
  std::unique_ptr<Store> store;
  StoreOptions o;
  o.readOnly = true;
  EXPECT_EQ(DataDir::open(path, false, dir), kOk) << path;
  if (*dir) EXPECT_EQ(Store::open(**dir, "", o, &store), kOk) << path;
  return store;
}

// An entry and its values as a test compares them; the password hashes'
// bytes apart.
struct Record {
  EntryRecord entry;
  std::vector<ValueRecord> values;
};

std::vector<Record> Records(Store& s) {
  uint32_t hash = 0;
  EXPECT_EQ(treestore::Schema(s).findByName(false, treestore::kPasswordHashAttribute, &hash), kOk);
  std::vector<Record> out;
  EntryCursor all(s, EntryCursor::Order::kStorage);
  Record r;
  for (int st = all.first(&r.entry); st == kOk; st = all.next(&r.entry)) {
    r.values.clear();
    ValueRecord v, w;
    int vs = Values(s).first(r.entry.id, &v);
    while (vs == kOk) {
      r.values.push_back(v);
      if (v.attr == hash) r.values.back().data.clear();
      if (Values(s).next(v, &w) == kOk) {
        v = w;
      } else {
        vs = Values(s).nextAttribute(v, &v);
      }
    }
    out.push_back(r);
  }
  return out;
}

bool Same(const ValueRecord& a, const ValueRecord& b) {
  return a.attr == b.attr && a.order == b.order && a.flags == b.flags && a.data == b.data &&
         a.cts.packed() == b.cts.packed() && a.mts.packed() == b.mts.packed();
}

// The public key of A's server object: drawn at random by every build.
std::vector<uint8_t> PublicKeyOfA(const std::string& network) {
  std::unique_ptr<DataDir> dir;
  std::unique_ptr<Store> s = OpenStore(network + "/a", &dir);
  uint32_t a = 0, attr = 0;
  ValueRecord v;
  if (!s) return {};
  EXPECT_EQ(Entries(*s).resolve(u"CN=A.O=Org.T=TULVANE_TREE", &a), kOk);
  EXPECT_EQ(treestore::Schema(*s).findByName(false, u"Public Key", &attr), kOk);
  EXPECT_EQ(Values(*s).firstOf(a, attr, &v), kOk);
  return v.data;
}

class SampleCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* was = std::getenv(kCacheVariable)) saved_ = was;
    setenv(kCacheVariable, cache().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv(kCacheVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kCacheVariable);
    }
  }

  std::string cache() const { return dir_.path() + "/cache"; }
  std::string network(int n) const { return dir_.path() + "/n" + std::to_string(n); }

  // Opens and closes the sample network of `passwords` in network(n):
  // whether it was made new.
  int Open(int n, const std::vector<std::string>& passwords) {
    const std::string local = network(n) + "/a", others = network(n) + "/net";
    TreeSampleConfig c = SampleTestConfig(local, others);
    c.adminPassword = passwords[0].c_str();
    c.t1AdminPassword = passwords[1].c_str();
    c.t2AdminPassword = passwords[2].c_str();
    c.userPassword = passwords[3].c_str();
    TreeSampleNetwork net{-1, -1, -1, -1, -1, -1, 0};
    EXPECT_EQ(TreeNetworkBuildSample(&c, &net), DS_OK);
    EXPECT_EQ(TreeNetworkCloseSample(&net), DS_OK);
    return net.built;
  }

  // The servers' folders of a network in `into`, by host (A to G; D has none).
  static std::vector<std::string> Dirs(const std::string& into) {
    return {into + "/a",     into + "/net/b", into + "/net/c", "",
            into + "/net/e", into + "/net/f", into + "/net/g"};
  }
  // The users with passwords (first_'s order) of the default layout.
  static std::vector<sample_cache::UserPassword> Users(const std::vector<std::string>& passwords) {
    return {{u"CN=admin.O=Org.T=TULVANE_TREE", passwords[0]},
            {u"CN=admin.O=TOrg.T=SRCTREE", passwords[1]},
            {u"CN=admin.O=GOrg.T=GTREE", passwords[2]},
            {u"CN=user.O=Org.T=TULVANE_TREE", passwords[3]}};
  }

  // The folder of the one entry the cache holds.
  fs::path Entry() const {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(cache(), ec))
      if (e.path().filename().string()[0] != '.') entries.push_back(e.path());
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : entries[0];
  }

  TempDir dir_;
  std::optional<std::string> saved_;
  const std::vector<std::string> first_{kAdminPassword, kT1AdminPassword, kT2AdminPassword,
                                        kUserPassword};
};

// A copy of a configuration's entry is the stores that build left, entry
// for entry and value for value, stamps and drawn keys included; only the
// password hashes are new: the copy's passwords open it, the build's and a
// wrong one do not. The network that copy opens is new to its server, as a
// built one; a network built without the cache holds the same entries and
// values, but for what each build draws and each open writes.
TEST_F(SampleCacheTest, ACopyIsTheBuiltNetworkWithItsOwnPasswords) {
  // What a server keeps beside its store before the network is made (its
  // lock, its log folder) is no part of the copy, and stays.
  for (int n : {1, 2}) {
    fs::create_directories(network(n) + "/a/rfl");
    std::ofstream(network(n) + "/a/server.lock") << n;
  }
  ASSERT_EQ(Open(1, first_), 1);
  const std::vector<std::string> second{"adm1n-Other", "t1-adm1n-Other", "t2-adm1n-Other",
                                        "us3r-Other"};
  const fs::path entry = Entry();
  ASSERT_FALSE(entry.empty());
  // Copied as the build would open it, and by itself, never opened.
  const std::string taken = network(0);
  const std::vector<std::string> dirs = Dirs(taken);
  ASSERT_TRUE(sample_cache::Take(entry.string(), dirs, Users(second), 1000));
  ASSERT_EQ(Open(2, second), 1);
  EXPECT_EQ(PublicKeyOfA(network(2)), PublicKeyOfA(network(1)));
  std::ifstream lock(network(2) + "/a/server.lock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), "2");
  unsetenv(kCacheVariable);
  ASSERT_EQ(Open(3, first_), 1);
  ASSERT_NE(PublicKeyOfA(network(3)), PublicKeyOfA(network(1)));

  for (int h = 0; h < int(dirs.size()); ++h) {
    if (dirs[h].empty()) continue;
    const std::string folder = dirs[h].substr(taken.size() + 1);
    SCOPED_TRACE(folder);
    std::unique_ptr<DataDir> d0, d1, d2, d3;
    std::unique_ptr<Store> built = OpenStore((entry / ("h" + std::to_string(h))).string(), &d0);
    std::unique_ptr<Store> copy = OpenStore(dirs[h], &d1);
    std::unique_ptr<Store> opened = OpenStore(network(2) + "/" + folder, &d2);
    std::unique_ptr<Store> fresh = OpenStore(network(3) + "/" + folder, &d3);
    ASSERT_TRUE(built && copy && opened && fresh);
    const std::vector<Record> b = Records(*built), c = Records(*copy), o = Records(*opened),
                              f = Records(*fresh);
    ASSERT_EQ(b.size(), c.size());
    ASSERT_EQ(o.size(), f.size());
    ASSERT_EQ(o.size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      const EntryRecord &x = b[i].entry, &y = c[i].entry, &z = f[i].entry;
      const std::string name(y.rdn.begin(), y.rdn.end());
      SCOPED_TRACE(name);
      EXPECT_TRUE(x.id == y.id && x.rdn == y.rdn && x.parent == y.parent &&
                  x.classId == y.classId && x.partition == y.partition && x.flags == y.flags &&
                  x.cts.packed() == y.cts.packed() && x.mts.packed() == y.mts.packed());
      EXPECT_TRUE(z.id == y.id && z.rdn == y.rdn && z.parent == y.parent &&
                  z.classId == y.classId && z.partition == y.partition);
      ASSERT_EQ(b[i].values.size(), c[i].values.size());
      ASSERT_EQ(f[i].values.size(), o[i].values.size());
      for (size_t k = 0; k < c[i].values.size(); ++k)
        EXPECT_TRUE(Same(b[i].values[k], c[i].values[k])) << "value " << k;
      for (size_t k = 0; k < o[i].values.size(); ++k)
        EXPECT_EQ(f[i].values[k].attr, o[i].values[k].attr) << "value " << k;
    }
  }

  // Each user's password, on every server holding him.
  struct Login {
    const char* folder;
    const char16_t* user;
    size_t password;  // in first_ and second
  } logins[] = {
      {"net/b", u"CN=admin.O=Org.T=TULVANE_TREE", 0}, {"a", u"CN=admin.O=Org.T=TULVANE_TREE", 0},
      {"net/b", u"CN=user.O=Org.T=TULVANE_TREE", 3},  {"a", u"CN=user.O=Org.T=TULVANE_TREE", 3},
      {"net/e", u"CN=admin.O=TOrg.T=SRCTREE", 1},     {"net/g", u"CN=admin.O=GOrg.T=GTREE", 2},
  };
  for (const Login& l : logins) {
    SCOPED_TRACE(std::string(l.folder) + " " + std::string(second[l.password]));
    std::unique_ptr<DataDir> d;
    for (const std::string& net : {network(0), network(2)}) {
      std::unique_ptr<Store> s = OpenStore(net + "/" + l.folder, &d);
      ASSERT_TRUE(s);
      uint32_t user = 0;
      ASSERT_EQ(Entries(*s).resolve(l.user, &user), kOk);
      treestore::Users passwords(*s);
      EXPECT_EQ(passwords.verifyPassword(user, second[l.password]), kOk);
      EXPECT_EQ(passwords.verifyPassword(user, first_[l.password]),
                treestore::kFailedAuthentication);
      EXPECT_EQ(passwords.verifyPassword(user, "wrong"), treestore::kFailedAuthentication);
    }
  }
  // The kept entry holds no password, neither as it was given nor in the
  // names.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(cache())) {
    for (const std::vector<std::string>* set : {&first_, &second})
      for (const std::string& password : *set) {
        EXPECT_EQ(e.path().string().find(password), std::string::npos);
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(bytes.find(password), std::string::npos) << e.path();
      }
  }
}

// An entry that is damaged, not whole or too old is removed and not copied:
// the directories are left as they were, and the network is built anew,
// which is kept in its place and serves the next network.
TEST_F(SampleCacheTest, ADamagedOrStaleEntryIsBuiltAgain) {
  ASSERT_EQ(Open(0, first_), 1);
  const fs::path entry = Entry(), pristine = dir_.path() + "/pristine";
  ASSERT_FALSE(entry.empty());
  fs::copy(entry, pristine, fs::copy_options::recursive);
  auto largest = [](const fs::path& folder) {
    fs::path out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && (out.empty() || e.file_size() > fs::file_size(out)))
        out = e.path();
    return out;
  };
  struct Case {
    const char* what;
    void (*damage)(const fs::path& entry, const fs::path& largest);
  } cases[] = {
      {"a byte of a store changed",
       [](const fs::path&, const fs::path& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(std::streamoff(fs::file_size(file) / 2));
         const char c = char(f.get() ^ 0x20);
         f.seekp(std::streamoff(fs::file_size(file) / 2));
         f.put(c);
       }},
      {"a store's file gone", [](const fs::path&, const fs::path& file) { fs::remove(file); }},
      {"a manifest cut short",
       [](const fs::path& entry, const fs::path&) {
         fs::resize_file(entry / "MANIFEST", fs::file_size(entry / "MANIFEST") - 4);
       }},
      {"no manifest", [](const fs::path& entry, const fs::path&) { fs::remove(entry / "MANIFEST"); }},
      {"built eleven minutes ago",
       [](const fs::path& entry, const fs::path&) {
         std::ifstream in(entry / "MANIFEST");
         std::string head, built, rest;
         std::getline(in, head);
         std::getline(in, built);
         rest.assign(std::istreambuf_iterator<char>(in), {});
         in.close();
         std::ofstream(entry / "MANIFEST", std::ios::trunc)
             << head << "\nbuilt " << std::time(nullptr) - 660 << "\n" << rest;
       }},
  };
  const std::string into = network(1);
  const std::vector<std::string> dirs = Dirs(into);
  const std::vector<sample_cache::UserPassword> users = Users(first_);
  auto damaged = [&](const Case& k) {
    fs::remove_all(entry);
    fs::copy(pristine, entry, fs::copy_options::recursive);
    k.damage(entry, largest(entry / "h1"));
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    damaged(k);
    EXPECT_FALSE(sample_cache::Take(entry.string(), dirs, users, 1000));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(into));
  }
  // As the pristine entry, it is copied.
  fs::copy(pristine, entry, fs::copy_options::recursive);
  EXPECT_TRUE(sample_cache::Take(entry.string(), dirs, users, 1000));

  // A network wanted from a damaged entry is built, and its build kept.
  damaged(cases[0]);
  ASSERT_EQ(Open(2, first_), 1);
  const std::vector<uint8_t> built = PublicKeyOfA(network(2));
  EXPECT_NE(built, PublicKeyOfA(network(0)));
  ASSERT_EQ(Open(3, first_), 1);
  EXPECT_EQ(PublicKeyOfA(network(3)), built);
}

// Processes that want one configuration at once wait for one build: every
// one of them gets that build's network (its drawn key), and the folder
// holds that one entry and no leftover of a copy in the making.
TEST_F(SampleCacheTest, ProcessesWantingOneNetworkAtOnceShareOneBuild) {
  constexpr int kProcesses = 3;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string local = network(i) + "/a", others = network(i) + "/net";
      TreeSampleConfig c = SampleTestConfig(local, others);
      TreeSampleNetwork net{-1, -1, -1, -1, -1, -1, 0};
      const int rc = TreeNetworkBuildSample(&c, &net);
      TreeNetworkCloseSample(&net);
      ::_exit(rc == DS_OK && net.built == 1 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<uint8_t> key = PublicKeyOfA(network(0));
  for (int i = 1; i < kProcesses; ++i) EXPECT_EQ(PublicKeyOfA(network(i)), key) << i;
  EXPECT_FALSE(Entry().empty());
  for (const fs::directory_entry& e : fs::directory_iterator(cache()))
    EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
}

}  // namespace

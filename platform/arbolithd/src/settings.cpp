/*
 * Turns the process's key=value parameters into a checked Settings record and reports the keys
 * nothing reads. LoadSettings first loads the file into the parameter store, then reads each value
 * back through Param, which supplies a fallback when the read fails. Numeric values also go
 * through Number, which checks their range. Resolved directories and the default interval are
 * written back to the store, so code that calls GetParam sees the same values as the record. The
 * first bad value ends the load with its reason in *error.
 */
#include "settings.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dirclient/servers.h"
#include "tree/params.h"
#include "tree/passwordchecks.h"
#include "tree/paramstore.h"

namespace arbolithd {

namespace {

// The build tree (and an install) keeps the libraries in lib/ beside bin/.
std::string LibDirBesideExecutable() {
  // An empty result means the link could not be read; LoadSettings then stores no library
  // directory. Otherwise two path steps are dropped: /opt/x/bin/server gives /opt/x/lib.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path().parent_path() / "lib").string();
}

// A whole number from `least` (at least 0) to `most`, or the fallback itself
// (a setting's default is always a value it may take); `what` names it in the
// error.
bool Number(const char* name, long fallback, long least, long most, const char* what, long* out,
            std::string* error) {
  // The fallback takes the same path as a configured value, as text, so both meet the same checks
  // below.
  std::string text = Param(name, std::to_string(fallback));
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it on success, so an old error would reject a
  // good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // The fallback may lie below the range and still pass: with fallback 0 and least 1000, "0" and
  // "1000" are accepted and "999" is refused. Trailing characters, as in "12x", leave *end
  // non-zero and fail too.
  if (text.empty() || *end || errno || v > most || (v < least && v != fallback) || v < 0) {
    *error = std::string("setting ") + name + " is not " + what + ": \"" + text + "\"";
    return false;
  }
  *out = v;
  return true;
}

// Port 0 is within the accepted range. *out keeps its old value when the check fails.
bool Port(const char* name, int fallback, int* out, std::string* error) {
  long v = 0;
  if (!Number(name, fallback, 0, 65535, "a port number", &v, error)) return false;
  *out = int(v);
  return true;
}

// Every "q7r." key some part of the server reads, whatever module reads it.
constexpr std::string_view kKnownSettings[] = {
    "q7r.admin.password", "q7r.agent.ciaversion", "q7r.agent.datadir",
    "q7r.backup.dir",     "q7r.clock.virtual",    "q7r.host.module",
    "q7r.http.port",      "q7r.http.request.deadline", "q7r.http.sessions",
    "q7r.https.port",
    "q7r.network",        "q7r.password.checks",  "q7r.server.libdir",
    "q7r.server.vardir",  "q7r.sync.interval",    "q7r.user.password",
    "q7r.vesk.cfgfile",
};

bool KnownSetting(std::string_view key) {
  for (std::string_view known : kKnownSettings)
    if (key == known) return true;
  if (key.starts_with("q7r.test.")) return true;
  constexpr std::string_view kTree = "q7r.network.", kPassword = ".password";
  // The length test requires at least one character between prefix and suffix. Without it
  // "q7r.network.password" would match, because its one dot would count for both.
  return key.size() > kTree.size() + kPassword.size() && key.starts_with(kTree) &&
         key.ends_with(kPassword);
}

}  // namespace

std::vector<std::string> UnknownSettings() {
  std::vector<std::string> unknown;
  // The lambda captures nothing, so that it can be passed as a plain callback; the result vector
  // travels through the context pointer.
  TreeParamFileKeys(
      [](const char* key, void* context) {
        const std::string_view name(key);
        if (name.starts_with("q7r.") && !KnownSetting(name))
          static_cast<std::vector<std::string>*>(context)->emplace_back(name);
      },
      &unknown);
  return unknown;
}

std::string Param(const char* name, const std::string& fallback) {
  std::vector<char> value(PATH_MAX + 1);
  for (;;) {
    int rc = GetParam(name, value.data(), value.size());
    if (rc == 0) return value.data();
    // Code -2 is taken as a buffer too small, and the read is repeated with four times the room;
    // other failures give the fallback. Growth ends once the buffer exceeds 1 MiB: 4097 bytes
    // become 16388, and so on up to 1048832.
    if (rc != -2 || value.size() > (1u << 20)) return fallback;
    value.resize(value.size() * 4);
  }
}

// *out is filled step by step, so after a false return it may be partly written.
bool LoadSettings(const std::string& file, Settings* out, std::string* error) {
  if (!file.empty()) {
    int line = 0;
    // The line number stays 0 unless the loader sets it, which is how a bad line is told from an
    // unreadable file.
    int rc = TreeParamLoadFile(file.c_str(), &line);
    if (rc) {
      *error = line ? "configuration file " + file + ": bad line " + std::to_string(line)
                    : "configuration file " + file + " cannot be read";
      return false;
    }
  }
  // Defaults go in as code values, so modules read them through GetParam too.
  std::error_code ec;
  std::string var = Param("q7r.server.vardir", "");
  // An empty value counts as unset here. Started in /srv, the default becomes /srv/var.
  if (var.empty()) var = "./var";
  out->varDir = std::filesystem::absolute(var, ec).lexically_normal().string();
  if (ec) {
    *error = "data directory " + var + ": " + ec.message();
    return false;
  }
  std::string backup = Param("q7r.backup.dir", "");
  // Needs varDir already resolved, since the default backup directory is built from it.
  // Normalising keeps a trailing slash, so the loop below strips it but leaves a lone "/" alone.
  out->backupDir = backup.empty() ? out->varDir + "/backup"
                                  : std::filesystem::absolute(backup, ec).lexically_normal().string();
  if (ec) {
    *error = "backup directory " + backup + ": " + ec.message();
    return false;
  }
  while (out->backupDir.size() > 1 && out->backupDir.back() == '/') out->backupDir.pop_back();
  out->libDir = Param("q7r.server.libdir", "");
  if (out->libDir.empty()) out->libDir = LibDirBesideExecutable();
  if (TreeParamSet("q7r.server.vardir", out->varDir.c_str()) ||
      TreeParamSet("q7r.backup.dir", out->backupDir.c_str()) ||
      (!out->libDir.empty() && TreeParamSet("q7r.server.libdir", out->libDir.c_str()))) {
    *error = "settings cannot be stored";
    return false;
  }
  out->hostModule = Param("q7r.host.module", "tulvane");
  // A directory replicates by itself: the simulated servers run their rounds
  // every kSyncIntervalSeconds unless the file sets another interval (0 or
  // an empty value: only the rounds something asks for).
  char interval[2];
  // Only the return code matters, so two bytes are enough: a longer value fails with a code other
  // than -1 and still counts as set.
  if (GetParam("q7r.sync.interval", interval, sizeof interval) == -1 &&
      TreeParamSet("q7r.sync.interval", std::to_string(kSyncIntervalSeconds).c_str())) {
    *error = "settings cannot be stored";
    return false;
  }
  std::string network = Param("q7r.network", "");
  static const struct {
    const char* name;
    uint32_t layout;
  } kLayouts[] = {{"sample", TREE_SAMPLE_LAYOUT_DEFAULT},
                  {"sample-rw", TREE_SAMPLE_LAYOUT_ROOT_ON_B},
                  {"sample-merge", TREE_SAMPLE_LAYOUT_MERGE},
                  {"sample-graft", TREE_SAMPLE_LAYOUT_GRAFT}};
  out->sampleNetwork = false;
  for (const auto& l : kLayouts)
    if (network == l.name) {
      out->sampleNetwork = true;
      out->sampleLayout = l.layout;
    }
  // An empty name means no sample network; a name outside the table is an error rather than a
  // silent fallback.
  if (!network.empty() && !out->sampleNetwork) {
    *error = "q7r.network: unknown network \"" + network +
             "\" (\"sample\", \"sample-rw\", \"sample-merge\" or \"sample-graft\")";
    return false;
  }
  static const struct {
    const char* name;
    uint32_t fixture;
  } kFixtures[] = {{"", TREE_SAMPLE_SCHEMA_PLAIN},
                   {"old-level", TREE_SAMPLE_SCHEMA_OLD_LEVEL},
                   {"containment", TREE_SAMPLE_SCHEMA_CONTAINMENT},
                   {"import", TREE_SAMPLE_SCHEMA_IMPORT}};
  const std::string fixture = Param("q7r.test.schema", "");
  bool known = false;
  for (const auto& f : kFixtures) {
    if (fixture != f.name) continue;
    out->schemaFixture = f.fixture;
    known = true;
  }
  // Must come after the network is decided: "old-level" is a valid fixture but is refused when no
  // sample network was chosen. The empty name matches the plain entry and always passes.
  if (!known || (!fixture.empty() && !out->sampleNetwork)) {
    *error = "q7r.test.schema: \"" + fixture +
             "\" is no schema fixture of the sample network (old-level, containment, import)";
    return false;
  }
  long iterations = 0;
  // The default 0 lies below the minimum of 1000 and passes only as the fallback, leaving the cost
  // to the store.
  if (!Number("q7r.test.password.iterations", 0, 1000, 10000000,
              "a count of hash iterations (1000 to 10000000)", &iterations, error))
    return false;
  out->seedPasswordIterations = uint32_t(iterations);
  long checks = 0;
  // The error text spells out the upper bound, so it has to change together with the constant.
  if (!Number("q7r.password.checks", 0, 0, TREE_PASSWORD_CHECKS_MAX,
              "a count of password checks (0 to 1024)", &checks, error))
    return false;
  out->passwordChecks = unsigned(checks);
  long hold = 0;
  if (!Number("q7r.test.password.hold", 0, 0, 1, "0 or 1", &hold, error)) return false;
  out->holdFailedPasswordChecks = hold != 0;
  long deadline = 0;
  if (!Number("q7r.http.request.deadline", 30, 1, 3600, "a number of seconds (1 to 3600)",
              &deadline, error))
    return false;
  out->requestDeadline = unsigned(deadline);
  long sessions = 0;
  if (!Number("q7r.http.sessions", 10000, 2, 1000000, "a count of sessions (2 to 1000000)",
              &sessions, error))
    return false;
  out->maxSessions = unsigned(sessions);
  // The HTTPS port is read only if the HTTP port was good, so *error keeps the first failure.
  return Port("q7r.http.port", 8028, &out->httpPort, error) &&
         Port("q7r.https.port", 8029, &out->httpsPort, error);
}

}  // namespace arbolithd

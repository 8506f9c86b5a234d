// The server process's settings: an optional key=value file behind GetParam,
// with the embedded defaults filled in for the keys the file leaves out.
//
// Defaults: "q7r.server.vardir" ./var (made absolute), "q7r.server.libdir"
// the build tree's lib/ beside the executable's bin/, "q7r.http.port" 8028,
// "q7r.https.port" 8029, "q7r.host.module" "tulvane", "q7r.backup.dir"
// <vardir>/backup (made absolute; where remote clients may have backup sets,
// their logs and restores read and written), "q7r.network" none ("sample":
// the local server is A of the sample network of dirclient/servers.h, the
// other servers' directories under <vardir>/network; "sample-rw": the same
// with B the master of the tree root and A a read/write replica of it;
// "sample-merge": the merge layout, T1 stamped after T0; "sample-graft": the
// graft layout, G the local server, its store in <vardir>/dib and A's under
// <vardir>/network/a).
// "q7r.sync.interval" kSyncIntervalSeconds (the simulated servers'
// synchronisation rounds; 0 turns them off).
// "q7r.password.checks" 0 (the most logins' password checks that run at
// once; 0: half the cores, tree/passwordchecks.h). "q7r.http.request.deadline"
// 30 (seconds, 1 to 3600: how long after its request line an HTTP(S)
// request's head and body may take to arrive before its connection is
// closed; WsConfig::request_deadline_s). "q7r.http.sessions" 10000 (2 to
// 1,000,000: the most HTTP sessions live at once; WsConfig::max_sessions).
// For tests, "q7r.test.schema" (sample networks only, applied when the
// network is built): "old-level", "containment" or "import", the schema
// fixture of that name (servers.h, TREE_SAMPLE_SCHEMA_*); and
// "q7r.test.password.iterations" (1,000 to 10,000,000; none: the store's
// default), the hashing cost of the passwords a new directory or sample
// network is seeded with, so that test servers that check no password's cost
// spend their CPU on what they test; and "q7r.test.password.hold" (0 or 1):
// 1 holds each login that fails in its password check's slot until the
// server stops, so that a test fills the password gate for as long as it
// likes. Used by the main thread before anything
// else starts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace arbolithd {

// Seconds between the simulated servers' own synchronisation rounds when
// the settings name no interval.
inline constexpr unsigned kSyncIntervalSeconds = 10;

struct Settings {
  std::string varDir;
  std::string backupDir;
  std::string libDir;
  std::string hostModule;
  int httpPort = 8028;
  int httpsPort = 8029;
  bool sampleNetwork = false;
  uint32_t sampleLayout = 0;   // TREE_SAMPLE_LAYOUT_* (dirclient/servers.h)
  uint32_t schemaFixture = 0;  // TREE_SAMPLE_SCHEMA_*
  uint32_t seedPasswordIterations = 0;  // 0: the store's default
  unsigned passwordChecks = 0;  // 0: the default bound
  bool holdFailedPasswordChecks = false;
  unsigned requestDeadline = 30;  // seconds
  unsigned maxSessions = 10000;
};

// Reads the file (when not empty) and the values; false with the reason in
// *error when the file or a value is bad.
bool LoadSettings(const std::string& file, Settings* out, std::string* error);

// The file's "q7r." keys that no part of the server reads: a misspelt key
// would otherwise be ignored in silence. Test hooks ("q7r.test.") and the
// other trees' passwords ("q7r.network.<tree>.password") are known by form.
std::vector<std::string> UnknownSettings();

// A setting's value, or `fallback` when it is not set.
std::string Param(const char* name, const std::string& fallback);

}  // namespace arbolithd

// A server process started by the benchmark: the directory server or the
// small static server, each run in a working directory of its own with its
// output going to files there. The process announces its ports with the line
// "serving http://127.0.0.1:H/ and https://127.0.0.1:S/"; Start waits for it
// (bounded). The child is told to stop (SIGTERM) when the benchmark ends, and
// also by the kernel should the benchmark die first.
//
// Thread-safety: none; the benchmark's main thread owns these objects.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace httpsoap {

class ChildServer {
 public:
  ChildServer() = default;
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() { Stop(); }

  // Runs `argv` in `dir` (which must exist). False with *error set (and the
  // child's last words appended) when it does not announce its ports in time.
  bool Start(const std::vector<std::string>& argv, const std::string& dir, std::string* error);
  // SIGTERM, then SIGKILL if it has not exited after a few seconds.
  void Stop();

  bool running() const { return pid_ > 0; }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  // Resident set of the child in KiB (VmRSS), -1 when unreadable.
  long RssKiB() const;
  // CPU time the child has used so far (user and system, all threads), in
  // microseconds; -1 when unreadable.
  double CpuMicros() const;

 private:
  std::string Output() const;
  pid_t pid_ = -1;
  std::string dir_;
  int http_port_ = 0;
  int https_port_ = 0;
};

// mkdtemp under $TMPDIR (or /tmp); empty on failure.
std::string MakeTempDir(const char* prefix);
// A copy of the server library directory `lib` at `copy`, made of symbolic
// links, in which the module file "axd-modules/tulvane/<module>" is the file
// `replacement` instead. False with *error set on failure.
bool LinkLibraryLayout(const std::string& lib, const std::string& copy, const std::string& module,
                       const std::string& replacement, std::string* error);

}  // namespace httpsoap

// Pieces the backup suites share: the result that a console command of the
// backup module hands on through "vaultrun.pipe", the administrator's
// "Description" written and read through the `netprobe` console module (the
// directory client, as any client of the server sees the data), and the
// backup tool's method names and run lines.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "server.h"
#include "tool_client.h"

#define VAULTINE(name) "kastrin.tulvane.vaultine." name

namespace e2e {

// The line that ends a run of the backup tool.
inline const std::string kEnd = "M:*** END *** END";
// The entry whose "Description" marks the directory's state in a set.
inline constexpr const char* kEntry = "CN=admin.O=org";

// True when any of a run's lines is a status ("S:").
bool AnyStatus(const std::vector<std::string>& lines);

// A restore started with `params` and run to its end, every question for an
// incremental set answered with none. False, with the reason in `why`, when
// the request was refused or the run did not end.
bool RestoreToEnd(ToolClient& client, const std::string& params, std::vector<std::string>* lines,
                  std::string* why);

// The FIFO "vaultrun.pipe" in a server's working directory with a reader
// that is there before any command, and a writer of the test's own that
// keeps the pipe from reporting a hang-up between commands.
class ResultPipe {
 public:
  ResultPipe() = default;
  ~ResultPipe();
  ResultPipe(const ResultPipe&) = delete;
  ResultPipe& operator=(const ResultPipe&) = delete;

  // Makes the FIFO in `work` (it must not exist) and opens both ends.
  bool Open(const std::filesystem::path& work);
  // The next 4-byte result a command wrote, or kNone when none came within
  // the bound (waited on with poll, never a sleep).
  int Next();
  // True when a result waits to be read (does not wait).
  bool Ready();

  static constexpr int kNone = 9999;

 private:
  int reader_ = -1;
  int keeper_ = -1;
};

// "netprobe write local ENTRY Description TEXT": the console's answer line,
// "netprobe: write (code 0)" when the write went through.
std::string ProbeDescribe(Server& server, const std::string& entry, const std::string& text,
                          const std::string& password);
// "netprobe read local ENTRY Description": what follows "netprobe: " in its
// answer ("read TEXT (code 0)"), or "?" without an answer.
std::string ProbeDescribed(Server& server, const std::string& entry, const std::string& password);

}  // namespace e2e

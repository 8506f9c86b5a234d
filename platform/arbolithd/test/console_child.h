// arbolithd run as a child with -console, for tests that talk to its
// console: standard input is a pipe that takes console lines, standard
// output a pipe read line by line (a wait reads until a line appears or a
// time bound passes; it never sleeps), standard error a file. The child
// gets AXD_MODULES_DIR unset, so the configuration's library directories
// decide where modules are found. One thread uses an instance at a time.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace arbotest {

class ConsoleChild {
 public:
  // Starts `arbolithd -c config -console` in `dir` (its working directory),
  // with `env` added to the environment.
  ConsoleChild(const std::filesystem::path& dir, const std::filesystem::path& config,
               const std::map<std::string, std::string>& env);
  ~ConsoleChild();  // kills a child that is still running
  ConsoleChild(const ConsoleChild&) = delete;
  ConsoleChild& operator=(const ConsoleChild&) = delete;

  // Writes one console line. False when the child no longer reads.
  bool send(const std::string& line);
  // Ends the console's input.
  void closeInput();
  // Reads until a line after the last one found holds `text`; true when it
  // came within the bound. The lines read stay in lines().
  bool waitFor(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(120));
  // Sends a signal, reads the output to its end and reaps the child; its
  // exit status, or -1 when it did not end normally within the bound.
  int stop(int signal);

  const std::vector<std::string>& lines() const { return lines_; }
  // Position after the last line found by waitFor.
  size_t position() const { return next_; }
  std::string err() const;
  // The whole output read so far, one line after the other.
  std::string out() const;

 private:
  // Reads what is there within `deadline`; false at the end of the output or the bound.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path errFile_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool ended_ = false;
};

// The lines of a console "modules" answer that starts at or after `from`.
std::vector<std::string> ModulesListing(const std::vector<std::string>& lines, size_t from);

}  // namespace arbotest

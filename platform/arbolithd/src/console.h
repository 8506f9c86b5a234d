// The server's console: lines read from the operator's input while the
// server serves, on a thread of its own.
//
// A line that starts with a module name loads that module through the
// module loader with the whole line as its command line (so a module that
// runs already hears the command); "modules" lists the loaded modules,
// "unload NAME" releases one use of one, "server NAME ..." steers a
// simulated server (on, off, clock offset, database open or close), "help"
// lists the commands. The
// answers and whatever the modules print go to the server's standard
// output. The lines themselves are never written anywhere: they may hold a
// password. The end of the input ends the console, not the server.
//
// start() and stop() belong to the main thread; stop() wakes the reader and
// waits for the command it runs to finish.
#pragma once
#include <string>
#include <thread>

namespace arbolithd {

class Console {
 public:
  explicit Console(int input) : input_(input) {}
  ~Console() { stop(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // False with the reason when the reader cannot be started.
  bool start(std::string* error);
  void stop();

 private:
  void run();

  int input_;
  int wake_[2] = {-1, -1};  // stop() writes to wake_[1]
  std::thread reader_;
};

}  // namespace arbolithd

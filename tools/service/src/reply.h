// One request's answer: the text binary that goes under the request's
// parameters as "DSService:Message", the reply list, and the message replies
// published on the method's progress name. Lines are published when the
// answer is finished, the last one with the end mark, so that a client that
// polls knows when the request is done.
//
// Thread-safety: one request, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "tvregistration/refusal.h"

namespace svckit {

// A message session of the tool's module for a connection, closed with it.
class Session {
 public:
  explicit Session(int connection);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  bool ok() const { return handle_ != nullptr; }
  int code() const { return code_; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  int code_ = 0;
};

class Reply {
 public:
  Reply(KelEvent& request, int connection, void* session, const char* progress);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Message `id` of the tool's table with a text and, for "sd", a number:
  // appended to the text and kept for publication. False when it cannot be
  // formatted (nothing is added then).
  bool Message(unsigned id, const std::string& text);
  bool Message(unsigned id, const std::string& text, int code);
  // A line shown as it stands (message 16), e.g. a list row.
  bool Line(const std::string& line);
  // A text outside the table (the configuration error), in English.
  void Plain(const std::string& text);

  // Marks the request refused -702 for one of its items, the description
  // the "common" catalogue's text in the client's language, as every tool
  // refuses an item; the lines so far stay as they are.
  void RefuseItem(const tvreg::ItemRefusal& refusal);

  // The reply list, made on first use.
  KelList& List();

  // Puts the text (and the list, when one was made) under the parameters and
  // publishes the lines, the last with the end mark.
  void Finish();

 private:
  bool Add(std::string text);

  KelEvent& request_;
  int connection_;
  void* session_;
  const char* progress_;
  std::string text_;
  std::vector<std::string> lines_;
  KelList list_;
  bool haveList_ = false;
};

// "%-20s %-45s %s\r\n" of a module, cut to 199 bytes.
std::string ServiceLine(const char* name, const char* description, uint64_t handle);

// The module name of a request: "DSService:moduleName", else the text of the
// event object.
std::string RequestModuleName(KelEvent& request);

// The connection number of a request, when it has one.
bool RequestConnection(KelEvent& request, int* connection);

}  // namespace svckit

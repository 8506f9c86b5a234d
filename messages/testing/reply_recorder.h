// The client side in tests: subscribes to reply actions, records each reply's
// parameters as DumpXml text in arrival order, and answers questions by
// adding an "Answer" with "Item" children to the question's parameters.
//
// Thread-safety: records under a lock; replies may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kelobj/classes.h"

namespace tvmsgtest {

class ReplyRecorder : public KelObject {
 public:
  struct Reply {
    std::string action;
    std::string xml;
  };

  explicit ReplyRecorder(std::vector<std::string> actions);
  ~ReplyRecorder() override;

  // Items that the next questions are answered with; none: no "Answer".
  void AnswerWith(std::vector<std::string> items);
  std::vector<Reply> Take();

  void eventHandler(KelEvent& event) override;

 private:
  std::mutex mu_;
  std::vector<std::string> actions_;
  std::vector<std::string> answer_;
  std::vector<Reply> replies_;
};

}  // namespace tvmsgtest

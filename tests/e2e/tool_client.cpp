/*
 * Drives one tool run over SOAP and turns the XML that comes back into short text lines a test can
 * compare. Call starts a run; Collect then polls repeatedly, passing each body through ReadPoll,
 * which cuts out the replies and has ReplyLine classify them. Lines pile up in the client until
 * Take empties them, while the pending question, the end flag and the raw bodies stay in members
 * shared by the collecting and answering methods. A run that asks something needs
 * CollectUntilQuestion, then an answer, then another collection.
 */
#include "tool_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>

#include "arbolithd_child.h"

namespace e2e {

namespace {

// Each poll waits this long at most, well within the client's read time-out.
constexpr int kPollSeconds = 10;

// Decodes in a single pass from left to right, so text produced by one entity is never decoded
// again: "&amp;lt;" becomes "&lt;", not "<". An ampersand that starts none of the five listed
// entities is copied unchanged.
std::string Unescape(const std::string& s) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& e : kEntities) {
        if (s.compare(i, std::char_traits<char>::length(e.entity), e.entity) == 0) {
          out += e.c;
          // Stops on the entity's last character, because the loop's own increment then steps past
          // it.
          i += std::char_traits<char>::length(e.entity) - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i];
  }
  return out;
}

// The value of attribute `name` in the open tag `tag`, or "".
std::string Attribute(const std::string& tag, const std::string& name) {
  // The leading blank makes the whole attribute name match, not just the tail of a longer one.
  const std::string mark = " " + name + "=\"";
  size_t at = tag.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  size_t end = tag.find('"', at);
  return end == std::string::npos ? "" : tag.substr(at, end - at);
}

// The text of the first element whose name ends with ":Message" (a tool's
// message element, whatever its prefix); "" when it is empty or missing.
std::string MessageText(const std::string& xml) {
  for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    // The slash among the delimiters gives a closing tag an empty name, so "</x:Message>" fails
    // the size test below and is skipped.
    size_t nameEnd = xml.find_first_of(" />", at + 1);
    if (nameEnd == std::string::npos) return "";
    std::string name = xml.substr(at + 1, nameEnd - at - 1);
    const std::string suffix = ":Message";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return Unescape(ElementText(xml.substr(at), name));
    }
  }
  return "";
}

// One "Reply" as a line; sets *question for a question.
std::string ReplyLine(const std::string& replyTag, const std::string& inner, uint64_t* question) {
  // The order of the tests matters: the declared type decides first, then an error element, and
  // whatever is left counts as a message. Without a "<params" tag the type is empty, so only the
  // last two cases remain.
  size_t paramsAt = inner.find("<params");
  size_t paramsEnd = paramsAt == std::string::npos ? std::string::npos : inner.find('>', paramsAt);
  const std::string params =
      paramsEnd == std::string::npos ? "" : inner.substr(paramsAt, paramsEnd - paramsAt);
  std::string line;
  if (Attribute(params, "type") == "Question") {
    *question = std::strtoull(Attribute(replyTag, "question").c_str(), nullptr, 10);
    line = "Q:" + Unescape(ElementText(inner, "QuestionMessage"));
  } else if (Attribute(params, "type") == "Progress") {
    // The trailing blank keeps this from matching "<ProgressMessage".
    const size_t at = inner.find("<Progress ");
    const std::string tag =
        at == std::string::npos ? "" : inner.substr(at, inner.find('>', at) - at);
    line = "P:" + Attribute(tag, "current") + ":" +
           Unescape(ElementText(inner, "ProgressMessage"));
  } else if (inner.find("<TVX:XError") != std::string::npos) {
    line = "S:" + std::to_string(ErrorCode(inner)) + ":" +
           Unescape(ElementText(inner, "TVX:ErrorDescription"));
  } else {
    line = "M:" + MessageText(inner);
  }
  // EndsRun recognises the end of a run by this suffix, so it has to be the last thing added to
  // the line.
  if (Attribute(params, "EventEnd") == "true") line += " END";
  return line;
}

bool EndsRun(const std::string& line) {
  return line.size() >= 4 && line.compare(line.size() - 4, 4, " END") == 0;
}

}  // namespace

Polled ReadPoll(const std::string& body) {
  Polled p;
  if (body.find("<Action>envelix.poll</Action>") == std::string::npos) return p;
  p.ok = true;
  p.dropped = std::strtol(ElementText(body, "Dropped").c_str(), nullptr, 10);
  const std::string open = "<Reply ";
  const std::string close = "</Reply>";
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    size_t tagEnd = body.find('>', at);
    size_t end = tagEnd == std::string::npos ? std::string::npos : body.find(close, tagEnd);
    // A reply cut off before its closing tag makes the whole answer count as failed; Collect then
    // returns before it stores any of the lines read so far.
    if (end == std::string::npos) {
      p.ok = false;
      break;
    }
    uint64_t question = 0;
    p.lines.push_back(ReplyLine(body.substr(at, tagEnd - at), body.substr(tagEnd + 1, end - tagEnd - 1),
                                &question));
    // Zero means the reply asked nothing, so a later plain reply does not wipe out an earlier
    // question's number.
    if (question != 0) p.question = question;
  }
  return p;
}

bool IsStatus(const std::string& line, long code) {
  // The closing colon makes the code match in full: asking for -60 does not accept "S:-601:...".
  return line.rfind("S:" + std::to_string(code) + ":", 0) == 0;
}

Immediate ToolClient::Call(const std::string& method, const std::string& params) {
  Response r = soap_.Call(method, params);
  Immediate out;
  out.status = r.status;
  out.body = r.body;
  out.hasCode = r.body.find("TVX:ErrorCode=\"") != std::string::npos;
  out.code = ErrorCode(r.body);
  // A new run begins, so only the end flag is reset. Lines not yet taken, the dropped count and
  // the raw bodies carry over from earlier calls.
  ended_ = false;
  return out;
}

bool ToolClient::Collect(Until until) {
  const auto deadline = std::chrono::steady_clock::now() + tvtest::ArbolithdChild::kBound;
  // The bound is checked between polls only, so a poll begun just before the deadline can still
  // finish after it.
  while (std::chrono::steady_clock::now() < deadline) {
    Response r = soap_.Call("envelix.poll", "<Wait>" + std::to_string(kPollSeconds) + "</Wait>");
    // Stored before any check, so that ExpectNoSecretIn also sees the bodies of failed polls.
    polled_ += r.body;
    Polled p = ReadPoll(r.body);
    if (r.status != 200 || !p.ok) {
      failure_ = "poll answered " + std::to_string(r.status) + ": " + r.body;
      return false;
    }
    dropped_ += p.dropped;
    bool end = false;
    for (std::string& line : p.lines) {
      end = end || EndsRun(line);
      lines_.push_back(std::move(line));
    }
    if (p.question != 0) {
      question_ = p.question;
      asking_ = true;
    }
    // The end outranks a question from the same poll, since nobody is left to take an answer. A
    // caller waiting for a question gets false here with failure_ unchanged, unlike the other
    // false returns.
    if (end) {
      ended_ = true;
      asking_ = false;
      return until == Until::kEnd;
    }
    if (asking_ && until == Until::kQuestion) return true;
  }
  failure_ = "nothing ended the run in time";
  return false;
}

bool ToolClient::CollectUntilEnd() { return Collect(Until::kEnd); }

bool ToolClient::CollectUntilQuestion() {
  // A question picked up by an earlier CollectUntilEnd is still pending, and polling again could
  // wait for one that has already arrived.
  if (asking_) return true;
  return Collect(Until::kQuestion);
}

bool ToolClient::Answer(bool yes) { return AnswerText(yes ? "Yes" : "No"); }

bool ToolClient::AnswerText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    // Escaping character by character leaves the ampersands of the inserted entities alone:
    // "a<b&c" becomes "a&lt;b&amp;c".
    if (c == '<') escaped += "&lt;";
    else if (c == '>') escaped += "&gt;";
    else if (c == '&') escaped += "&amp;";
    else escaped += c;
  }
  Response r = soap_.Call("envelix.answer", "<Question>" + std::to_string(question_) +
                                                "</Question><Answer><Item>" + escaped +
                                                "</Item></Answer>");
  polled_ += r.body;
  // Cleared even when the answer is refused, so the next CollectUntilQuestion polls for a new
  // question.
  asking_ = false;
  if (ElementText(r.body, "Answered") != "true") {
    failure_ = "answer refused: " + r.body;
    return false;
  }
  return true;
}

std::vector<std::string> ToolClient::Take() {
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

std::string MessageLine(const std::map<int, std::string>& texts, int number,
                        const std::vector<std::string>& args) {
  // An unknown number throws std::out_of_range, which shows up as a test failure instead of an
  // empty expectation.
  const std::string& text = texts.at(number);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t open = text[i] == '%' ? text.find('[', i) : std::string::npos;
    size_t close = open == std::string::npos ? std::string::npos : text.find(']', open);
    if (close == std::string::npos) {
      out += text[i];
      continue;
    }
    // For "%s[2]" with the arguments "a" and "b", n is 2 and "b" is written; setting i to the
    // bracket's position drops everything from the percent sign on. Anything but a number at the
    // start of the brackets makes std::stoul throw.
    size_t n = std::stoul(text.substr(open + 1, close - open - 1));
    out += n >= 1 && n <= args.size() ? args[n - 1] : "?";
    i = close;
  }
  return "M:" + out;
}

std::string WithSecret(std::string items, const std::string& secret) {
  // The items must contain an "@", otherwise replace throws std::out_of_range.
  items.replace(items.find('@'), 1, secret);
  return items;
}

void ExpectNoSecretIn(const Immediate& now, const ToolClient& c, const std::string& secret,
                      const std::string& element, const std::string& what) {
  // The immediate body is checked separately because Call does not add it to polled().
  for (const std::string* body : {&now.body, &c.polled()}) {
    EXPECT_EQ(body->find(secret), std::string::npos) << what << ": " << *body;
    EXPECT_EQ(body->find(element), std::string::npos) << what << ": " << *body;
  }
}

}  // namespace e2e

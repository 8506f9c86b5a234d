/*
 * Collects a handler's answer in memory and delivers it in one go at the end. Texts formatted
 * through the session go both into one joined text and into a list of separate lines; Finish
 * writes the first under the request's parameters and publishes the second. RefuseItem is the
 * exception, as it marks the request at once. Reply keeps only a reference to the request and the
 * bare session handle, so both must outlive it.
 */
#include "reply.h"

#include <cstdio>

#include "kelobj/utf8.h"
#include "tool.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/plugin.h"

namespace svckit {

namespace {

constexpr int kClassBinary = 0x40001;
constexpr int kClassList = 0x40023;
constexpr int kClassElement = 0x40010;
constexpr size_t kLineBytes = 200;

// The request's parameters, made when it came without them.
KelDOMElement Parameters(KelEvent& request) {
  KelDOMElement params = request.getParameters();
  if (params != nullptr) return params;
  params = KelDOMElement(KelGetObject(kClassElement, 0));
  // With null, Finish skips the parameters but still publishes the lines.
  if (params == nullptr) return params;
  params.setNodeName(KelString("params"));
  request.setParameters(params);
  return params;
}

std::string Take(tVBBuffer* buffer) {
  std::string text(buffer->data != nullptr ? buffer->data : "",
                   buffer->data != nullptr ? static_cast<size_t>(buffer->length) : 0);
  Pmx_free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
  return text;
}

}  // namespace

Session::Session(int connection) {
  code_ = openSession(connection, kModuleName, &handle_);
  // Whatever a failed open left in the handle is dropped, so ok() is false and the destructor
  // closes nothing.
  if (code_ != 0) handle_ = nullptr;
}

Session::~Session() {
  if (handle_ != nullptr) closeSession(handle_);
}

Reply::Reply(KelEvent& request, int connection, void* session, const char* progress)
    : request_(request), connection_(connection), session_(session), progress_(progress) {}

bool Reply::Add(std::string text) {
  // The append has to come before the move below, which gives the string's contents away.
  text_ += text;
  lines_.push_back(std::move(text));
  return true;
}

bool Reply::Message(unsigned id, const std::string& text) {
  tVBBuffer buffer{0, nullptr};
  if (formatMessageBufferWithID(session_, &buffer, false, "s", id, text.c_str()) != 0) return false;
  return Add(Take(&buffer));
}

bool Reply::Message(unsigned id, const std::string& text, int code) {
  tVBBuffer buffer{0, nullptr};
  // The letters of "sd" stand for the text and the number passed after the id, in that order.
  if (formatMessageBufferWithID(session_, &buffer, false, "sd", id, text.c_str(), code) != 0) {
    return false;
  }
  return Add(Take(&buffer));
}

bool Reply::Line(const std::string& line) { return Message(kMsgLine, line); }

void Reply::Plain(const std::string& text) { Add(text); }

void Reply::RefuseItem(const tvreg::ItemRefusal& refusal) {
  KelDOMElement error = tvreg::ErrorElement(request_);
  if (error == nullptr) return;
  error.setAttribute(KelString("TVX:ErrorCode"), KelString("-702"));
  // Removes each earlier description, so that none stays beside the one set below.
  for (KelDOMElement old = error.get(KelString("TVX:ErrorDescription")); old != nullptr;
       old = error.get(KelString("TVX:ErrorDescription"))) {
    error.removeChild(old);
  }
  tvreg::SetRefusalDescription(error, connection_, refusal);
}

KelList& Reply::List() {
  if (!haveList_) {
    list_ = KelList(KelGetObject(kClassList, 0));
    // Set even when the list came back null: creation is tried once, and Finish therefore checks
    // the list as well as this flag.
    haveList_ = true;
  }
  return list_;
}

void Reply::Finish() {
  KelDOMElement params = Parameters(request_);
  if (params != nullptr) {
    if (haveList_ && list_ != nullptr) params.set(kClassList, list_);
    KelBinary binary(KelGetObject(kClassBinary, 0));
    if (binary != nullptr) {
      if (!text_.empty()) {
        binary.write(reinterpret_cast<signed char*>(text_.data()), 0,
                     static_cast<int>(text_.size()));
      }
      binary.close();
      binary.setNodeName(KelString(kMessageTag));
      params.set(binary);
    }
    params.setAttribute(KelString("xmlns:DSService"), KelString("service.dtd"));
  }
  // An answer without lines still ends the client's exchange.
  if (lines_.empty()) lines_.emplace_back();
  for (size_t i = 0; i < lines_.size(); ++i) {
    // The last argument is the end mark: for three lines it is false, false, true.
    publishMessageString(progress_, connection_, lines_[i].c_str(), kMessageTag,
                         i + 1 == lines_.size());
  }
  lines_.clear();
}

std::string ServiceLine(const char* name, const char* description, uint64_t handle) {
  char line[kLineBytes];
  // The widths are minimums, so a longer name pushes the rest to the right. A name within 20 bytes
  // and a description within 45 give at most 20+1+45+1+11+2 = 80 bytes.
  std::snprintf(line, sizeof line, "%-20s %-45s %s\r\n", name, description,
                handle != 0 ? "Running" : "Not Running");
  return line;
}

std::string RequestModuleName(KelEvent& request) {
  KelDOMElement params = request.getParameters();
  if (params != nullptr) {
    KelDOMElement name = params.get(KelString("DSService:moduleName"));
    // An element that is present but empty still wins over the event object.
    if (name != nullptr) return KelUtf8(name.getString());
  }
  KelDOMElement object = request.getEventObject();
  if (object != nullptr) return KelUtf8(object.getString());
  return {};
}

// On false the caller's number is left untouched, so callers set it to 0 first.
bool RequestConnection(KelEvent& request, int* connection) {
  KelDOMElement params = request.getParameters();
  if (params == nullptr) return false;
  KelDOMElement element = params.get(KelString("Connection"));
  if (element == nullptr) return false;
  *connection = static_cast<int>(element.getInteger());
  return true;
}

}  // namespace svckit

// The request handlers: six operation handlers (one pattern, read from the
// method table) that fill a block and start its worker, and the cancel. The
// answer is what a handler writes into the request's parameters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelobj/utf8.h"
#include "tool.h"
#include "tree/codes.h"
#include "tvregistration/caller.h"
#include "tvregistration/plugin.h"
#include "tvregistration/refusal.h"

namespace graftkit {

namespace {

void Log(const char* method, const char* text) {
  std::string line = std::string(method) + ": " + text;
  KelProcess::logDebugString(line.c_str());
}

// The longest prefix of a UTF-8 text within `limit` bytes that ends on a
// character boundary.
size_t CutUtf8(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Reads the method's parameters into the block; the missing mandatory
// one, or null when all are there.
const Parameter* ReadParameters(const Method& method, KelDOMElement& params, THLSData& block) {
  for (const Parameter& p : method.parameters) {
    KelDOMElement element = params.get(KelString(p.element));
    const bool present = element != nullptr;
    if (!present) {
      if (p.mandatory) return &p;
      continue;
    }
    if (std::strcmp(p.element, "Connection") == 0) {
      block.connID = static_cast<uint32_t>(element.getInteger());
    } else if (p.size == 0) {
      block.xcludeFlag = 1;  // whatever its value
    } else {
      std::string text = KelUtf8(element.getString());
      char* field = reinterpret_cast<char*>(&block) + p.offset;
      const size_t n = CutUtf8(text, p.size - 1);
      std::memcpy(field, text.data(), n);
      field[n] = '\0';
      // The text may be a password: no copy of it stays behind.
      explicit_bzero(text.data(), text.size());
    }
  }
  return nullptr;
}

}  // namespace

void kelSetTVXError(int code, KelEvent& request, const tvreg::ItemRefusal& why,
                    int connection) {
  KelDOMElement error = tvreg::ErrorElement(request);
  if (error == nullptr) return;
  error.setAttribute(KelString("TVX:ErrorCode"), KelString(std::to_string(code).c_str()));
  if (code != 0 && !why.empty()) {
    tvreg::SetRefusalDescription(error, connection, why);
    return;
  }
  const std::string text = code == 0 ? "Merge operation executed successfully"
                           : code == kErrConnectionBusy
                               ? "Merge error: a merge operation of this connection is running"
                           : code == tvreg::kErrNotStarter
                               ? "Merge error: no operation that this connection started runs"
                               : "Merge error: cannot process request";
  error.set(KelString("TVX:ErrorDescription"), KelString(text.c_str()));
}

int HandleOperation(const Method& method, KelEvent& request) {
  int code = 0;
  tvreg::ItemRefusal why;
  int connection = -1;
  KelDOMElement params = request.getParameters();
  THLSData* block = nullptr;
  if (params == nullptr) {
    Log(method.name, "failed to get the parameters.");
    code = DS_ERR_BAD_ARGUMENT;
  } else if ((block = static_cast<THLSData*>(std::calloc(1, sizeof(THLSData)))) == nullptr) {
    code = DS_ERR_NO_MEMORY;
  } else {
    block->progressName = method.progress;
    block->sourceContext = -1;
    if (const Parameter* missing = ReadParameters(method, params, *block)) {
      Log(method.name, missing->missing);
      why = {tvreg::Refusal::kMergeMissing, missing->element, {}};
      // Read here: the missing item may come before it in the method's list.
      if (KelDOMElement c = params.get(KelString("Connection")); c != nullptr)
        connection = static_cast<int>(c.getInteger());
      code = DS_ERR_BAD_ARGUMENT;
    } else {
      Log(method.name, "got connID");
      const uint32_t connection = block->connID;
      if (!ClaimConnection(connection)) {
        code = kErrConnectionBusy;
      } else if ((code = StartWorker(block, method)) == 0) {
        block = nullptr;  // the worker owns it now
        Log(method.name, "thread exec succeeded");
      } else {
        ReleaseConnection(connection);
        Log(method.name, "thread exec failed");
      }
    }
  }
  if (block != nullptr) {
    // Wiped before it goes: it may hold passwords.
    std::memset(block, 0, sizeof *block);
    std::free(block);
  }
  // The answer is written into the request's parameters: the passwords
  // the client sent go first, read or not.
  if (params != nullptr) {
    for (const Parameter& p : method.parameters) {
      if (p.secret) tvreg::RemoveParameter(params, p.element);
    }
  }
  kelSetTVXError(code, request, why, connection);
  return code;
}

int kelCallCancel(KelEvent& request) {
  KelDOMElement params = request.getParameters();
  if (params == nullptr) {
    KelProcess::logDebugString("Merge tvTool Cancel Operation: failed to get the parameters.");
    kelSetTVXError(DS_ERR_BAD_ARGUMENT, request);
    return DS_ERR_BAD_ARGUMENT;
  }
  KelDOMElement connection = params.get(KelString("Connection"));
  int code = 0;
  if (connection != nullptr) {
    KelProcess::logDebugString("Graftor Cancel: received connID");
    code = CancelRunningOperation(static_cast<uint32_t>(connection.getInteger()));
    if (code != 0) tvreg::LogRefusal("Graftor cancelOperation", connection.getInteger(), code);
    if (code == 0) {
      // A question the operation waits on ends without answer; the
      // operation ends as cancelled.
      tvreg::EndWaitingQuestions(kMethodPrefix, static_cast<int>(connection.getInteger()));
      KelProcess::logDebugString("Cancelling running process");
      KelBinary text(KelGetObject(0x40001, 0));
      if (text != nullptr) {
        char line[] = "Cancelling running process";
        text.write(reinterpret_cast<signed char*>(line), 0, static_cast<int>(sizeof line - 1));
        text.close();
        text.setNodeName(KelString(kMessageTag));
        request.set(text);
        request.setAttribute(KelString("xmlns:GRAFTOR"), KelString("graftor.dtd"));
      }
    }
  }
  kelSetTVXError(code, request);
  return code;
}

}  // namespace graftkit

// The formatMessages handler: arguments by type letter, then formatting in a
// buffer that grows until the text fits.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "glossar/glossar.h"
#include "handlers.h"
#include "params.h"

namespace {

// Serves a formatting event: it reads a session handle, a format text and a list of typed
// arguments, formats them, and writes the message and its length back through the event's
// parameters. `handleFormatMessages` has `ReadArgument` turn an argument element into storage plus
// an untyped pointer, then passes pointers and type letters side by side to the formatter.
// Arguments that name a message or an error code are resolved to text first. Buffers start at 1000
// bytes and grow when a call reports a shortage, so a call may run more than once for one result.
constexpr uint64_t kStep = 1000;
// No formatted message comes near this; it stops a runaway retry.
constexpr uint64_t kLargestOutput = 16u << 20;

// Storage of one argument; `value` points into it.
struct Argument {
  std::string text;
  std::vector<uint16_t> units;
  int32_t integer = 0;
  int64_t wide = 0;
  double real = 0;
  // Set only after the field it points to is filled; the Argument must then stay where it is,
  // because a move or copy would leave this pointing at the old object.
  const void* value = nullptr;
};

// Fetches a text with a function that reports GLS_ERR_BUFFER_TOO_SMALL,
// growing the buffer by 1000 bytes (or to the size reported) until it fits.
template <class Fetch>
int FetchGrowing(Fetch fetch, std::string* out) {
  std::vector<char> buffer(kStep);
  for (;;) {
    // Reset on every round, because the fetch replaces it with the length delivered or needed.
    uint64_t size = buffer.size();
    int rc = fetch(&size, buffer.data());
    if (rc == GLS_OK) {
      out->assign(buffer.data(), size);
      return GLS_OK;
    }
    if (rc != GLS_ERR_BUFFER_TOO_SMALL) return rc;
    uint64_t grown = buffer.size() + kStep;
    // A reported need of 5000 bytes gives 5002 at once; a need of 1200 gives 2000, since 1202 is
    // below 1000 + 1000. The 2 spare bytes match the length + 2 that TVBdeliverUtf8 demands.
    buffer.assign(size + 2 > grown ? size + 2 : grown, 0);
  }
}

// Takes the text from the module "common" rather than from the caller's own module. A second
// session with the same language and charset is opened and closed again within one fetch, so a
// retry opens a new one.
int ErrorText(TVBLMSession session, int code, std::string* out) {
  LanguageID id;
  char charset[36];
  int rc = TVBLMGetSessionLangID(session, &id);
  if (rc == GLS_OK) rc = TVBLMGetSessionCharSet(session, charset, sizeof charset);
  if (rc != GLS_OK) return rc;
  return FetchGrowing(
      [&](uint64_t* size, char* buffer) {
        TVBLMSession common = 0;
        int opened = TVBLMOpenSessionWithLangID(&id, charset, "common", &common);
        if (opened != GLS_OK) return opened;
        int got = TVBLMRequestUTF8ErrorMessage(common, code, size, buffer);
        TVBLMCloseSession(common);
        return got;
      },
      out);
}

int ReadArgument(KelDOMElement element, TVBLMSession session, char* type, Argument* arg) {
  std::string letter = Utf8Of(element.getAttribute(KelString("type")));
  if (letter.size() != 1) return GLS_ERR_MISSING_PARAMETER;
  *type = letter[0];
  switch (letter[0]) {
    case 'U': {
      std::string bytes;
      if (!ReadBinary(element, &bytes)) return GLS_ERR_MISSING_PARAMETER;
      // The extra unit stays zero and ends the text. With 7 bytes, 4 units are set aside, 6 bytes
      // are copied into three of them, and the odd last byte is dropped.
      arg->units.assign(bytes.size() / 2 + 1, 0);
      std::memcpy(arg->units.data(), bytes.data(), bytes.size() / 2 * 2);
      arg->value = arg->units.data();
      return GLS_OK;
    }
    case 's':
    case 'c':
      arg->text = Utf8Of(element.getString());
      arg->value = arg->text.c_str();
      return GLS_OK;
    case 'd':
      arg->integer = static_cast<int32_t>(element.getLong());
      arg->value = &arg->integer;
      return GLS_OK;
    case 'l':
      arg->wide = element.getLong();
      arg->value = &arg->wide;
      return GLS_OK;
    case 'f':
      arg->real = asciiToDouble(Utf8Of(element.getString()).c_str());
      arg->value = &arg->real;
      return GLS_OK;
    case 'm': {
      long number = element.getLong();
      // Number 0 requests nothing and yields an empty text instead of an error.
      if (number != 0) {
        int rc = FetchGrowing(
            [&](uint64_t* size, char* buffer) {
              return TVBLMRequestUTF8Message(session, static_cast<int>(number), size, buffer);
            },
            &arg->text);
        if (rc != GLS_OK) return rc;
      }
      arg->value = arg->text.c_str();
      return GLS_OK;
    }
    case 'e': {
      int rc = ErrorText(session, static_cast<int>(element.getLong()), &arg->text);
      if (rc != GLS_OK) return rc;
      arg->value = arg->text.c_str();
      return GLS_OK;
    }
    default:
      // An unknown letter leaves its slot empty; no placeholder may use it.
      return GLS_OK;
  }
}

}  // namespace

// Reads an optional minus, digits, and a '.' with more digits, whatever the process locale is. It
// stops at the first other character, so "-12.5" gives 12 + 5 * 0.1, negated, while "1e5" gives 1
// and an empty text 0.
double asciiToDouble(const char* text) {
  bool negative = *text == '-';
  if (negative) ++text;
  double value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  if (*text == '.') {
    double scale = 0.1;
    for (++text; *text >= '0' && *text <= '9'; ++text, scale /= 10) value += (*text - '0') * scale;
  }
  return negative ? -value : value;
}

int handleFormatMessages(KelEvent event) {
  KelDOMElement element = event.getParameters();
  Params params(element);
  long handle = 0;
  KelDOMElement xmlTags = params.child("GLSMGR:AddXMLTags");
  KelDOMElement format = params.child("GLSMGR:Format");
  if (!params.integer("GLSMGR:LMSessionH", &handle) || xmlTags == nullptr || format == nullptr) {
    return GLS_ERR_MISSING_PARAMETER;
  }
  TVBLMSession session = static_cast<TVBLMSession>(handle);
  int addXMLTags = xmlTags.getBool() ? 1 : 0;
  bool toUCS2 = params.has("GLSMGR:OutputUCS2");
  std::string formatText = Utf8Of(format.getString());
  if (formatText.empty()) return GLS_ERR_NO_FORMAT;

  KelDOMNodeList nodes = element.getElementsByTagName(KelString("GLSMGR:Argument"));
  int count = nodes == nullptr ? 0 : nodes.getLength();
  // Sized once and never resized, since `values` receives pointers into these elements.
  std::vector<Argument> args(static_cast<size_t>(count));
  // The extra null entry keeps `values.data()` a real array even when there are no arguments.
  std::vector<const void*> values(static_cast<size_t>(count) + 1, nullptr);
  std::string types(static_cast<size_t>(count), ' ');
  for (int i = 0; i < count; ++i) {
    int rc = ReadArgument(KelDOMElement(nodes.item(i)), session, &types[i], &args[i]);
    if (rc != GLS_OK) return rc;
    values[i] = args[i].value;
  }

  std::vector<char> output(kStep);
  for (;;) {
    uint64_t size = output.size();
    int rc = toUCS2 ? vpFormatMessagesToUCS2(session, addXMLTags, &size,
                                             reinterpret_cast<uint16_t*>(output.data()),
                                             formatText.c_str(), count, types.c_str(), values.data())
                    : vpFormatMessages(session, addXMLTags, &size, output.data(), formatText.c_str(),
                                       count, types.c_str(), values.data());
    if (rc == GLS_OK) {
      rc = params.writeBinary("GLSMGR:Message", output.data(), size);
      if (rc == GLS_OK) params.writeLong("GLSMGR:Length", static_cast<long>(size));
      return rc;
    }
    // Either code means that the text did not fit; any other failure ends the request.
    if (rc != GLS_ERR_FORMAT_TOO_SMALL && rc != GLS_ERR_BUFFER_TOO_SMALL) return rc;
    uint64_t grown = output.size() + kStep;
    // A need of 5000 bytes gives 5004 rather than 2000, leaving room for a UCS-2 terminator.
    // Growth is by at least 1000 bytes, so the limit below is reached after finitely many rounds.
    if (size + 4 > grown) grown = size + 4;
    if (grown > kLargestOutput) return GLS_ERR_NO_MEMORY;
    output.assign(grown, 0);
  }
}

/*
 * Turns one typed line into a call on the backup engine and returns its status, with all text for
 * the user going through an Output. RunCommand answers help requests first, then binds the engine,
 * echoes the line with the password masked and passes the text to VLTprocessCmdLine. That
 * allocates the text buffers of a Request, and Dispatch picks the command while ParseOptions fills
 * the request from that command's option table. The engine reports back through WriteTofile, which
 * receives the same Output as its user pointer. The buffers live only for the one command, and the
 * engine is released last.
 */
#include "command.h"

#include <errno.h>
#include <string.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vaultrun {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// A line feed or carriage return ends the command just as the terminator does; whatever follows it
// is not parsed.
bool EndsLine(char c) { return c == '\0' || c == '\n' || c == '\r'; }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

// The text is passed on as it is, not as a format, so a percent sign in it is harmless.
void Say(const Output& out, const char* text) { out.write(out.context, text); }

void SyntaxHint(const Output& out) {
  Say(out, "Command line error!\n");
  Say(out, "Run \"VAULTRUN help\" to get command line help.\n");
}

// ---- option grammar -------------------------------------------------------

enum class Kind { kFlag, kToggle, kText, kPassword, kSize, kNumber };

// The buffers and values one command line fills.
enum Slot {
  kNoSlot,
  kBackupFile,
  kLogFile,
  kIncludeFile,
  kIncrementalList,
  kDirectory,
  kPassword,
  // The slots before this one index Request::text and each get a buffer. A new text slot has to go
  // above it, and the numeric slots below have no buffer.
  kSlotCount,
  kSizeValue,
  kMinimumValue,
  kMaximumValue,
};

// Letters are matched case-sensitively. The flags are ORed in, or XORed for a toggle, and the slot
// matters only to kinds that take a value.
struct Option {
  char letter;
  Kind kind;
  uint32_t flags;
  Slot slot;
};

struct Grammar {
  uint32_t startFlags;
  const Option* options;
  size_t count;
};

// b sets no bit: it is accepted, but the flags stay as they were. The limit given with s likewise
// travels in sizeMB alone.
constexpr Option kBackupOptions[] = {
    {'f', Kind::kText, 0, kBackupFile},      {'l', Kind::kText, 0, kLogFile},
    {'u', Kind::kText, 0x20, kIncludeFile},  {'s', Kind::kSize, 0, kSizeValue},
    {'e', Kind::kPassword, 0x200, kPassword}, {'b', Kind::kFlag, 0, kNoSlot},
    {'c', Kind::kFlag, 0x1, kNoSlot},        {'o', Kind::kFlag, 0x2, kNoSlot},
    {'d', Kind::kFlag, 0x4, kNoSlot},        {'i', Kind::kFlag, 0x8, kNoSlot},
    {'t', Kind::kFlag, 0x40, kNoSlot},       {'w', Kind::kFlag, 0x80, kNoSlot},
    {'S', Kind::kFlag, 0x100, kNoSlot},      {'a', Kind::kFlag, 0x400, kNoSlot},
};

constexpr Option kRestoreOptions[] = {
    {'f', Kind::kText, 0, kBackupFile},        {'l', Kind::kText, 0, kLogFile},
    {'d', Kind::kText, 0, kDirectory},         {'i', Kind::kText, 0, kIncrementalList},
    {'e', Kind::kPassword, 0x2000, kPassword}, {'u', Kind::kFlag, 0x1, kNoSlot},
    {'o', Kind::kToggle, 0x10, kNoSlot},       {'n', Kind::kToggle, 0x20, kNoSlot},
    {'v', Kind::kFlag, 0x40, kNoSlot},         {'r', Kind::kFlag, 0x80, kNoSlot},
    {'a', Kind::kFlag, 0x100, kNoSlot},        {'k', Kind::kFlag, 0x400, kNoSlot},
    {'s', Kind::kFlag, 0x1000, kNoSlot},
};

constexpr Option kRestadvOptions[] = {
    {'l', Kind::kText, 0, kLogFile},     {'o', Kind::kToggle, 0x10, kNoSlot},
    {'n', Kind::kFlag, 0x2, kNoSlot},    {'v', Kind::kFlag, 0x40, kNoSlot},
    {'m', Kind::kFlag, 0x200, kNoSlot},  {'k', Kind::kFlag, 0x400, kNoSlot},
};

// L and l share 0x1, T and t share 0x2; the extra 0x40 or 0x80 of the capital letter tells start
// from stop. n and m share 0x8, so giving just one of them passes 0 for the other.
constexpr Option kSetconfigOptions[] = {
    {'L', Kind::kFlag, 0x41, kNoSlot},        {'l', Kind::kFlag, 0x1, kNoSlot},
    {'T', Kind::kFlag, 0x82, kNoSlot},        {'t', Kind::kFlag, 0x2, kNoSlot},
    {'r', Kind::kText, 0x4, kDirectory},      {'n', Kind::kNumber, 0x8, kMinimumValue},
    {'m', Kind::kNumber, 0x8, kMaximumValue}, {'s', Kind::kFlag, 0x10, kNoSlot},
};

// The size is deduced from the array, so the count follows when an option is added to a table.
template <size_t N>
constexpr Grammar MakeGrammar(uint32_t start, const Option (&options)[N]) {
  return Grammar{start, options, N};
}

constexpr Grammar kBackupGrammar = MakeGrammar(0, kBackupOptions);
// Both toggle bits start set, so an option clears its bit: with -o alone the flags go from 0x30 to
// 0x20, and a second -o brings 0x30 back.
constexpr Grammar kRestoreGrammar = MakeGrammar(0x30, kRestoreOptions);
constexpr Grammar kRestadvGrammar = MakeGrammar(0x10, kRestadvOptions);
constexpr Grammar kSetconfigGrammar = MakeGrammar(0, kSetconfigOptions);

// What one command line asks for. The buffers belong to the command's tag.
struct Request {
  uint32_t flags = 0;
  // The entry for kNoSlot stays null; VLTprocessCmdLine fills the rest before parsing.
  char* text[kSlotCount] = {};
  uint64_t sizeMB = 0;
  int minimum = 0;
  int maximum = 0;
};

// The allocation goes by these sizes and StoreText checks against the same two, so they have to
// change together.
size_t SlotSize(int slot) { return slot == kPassword ? kPasswordSize : kLineSize; }

bool Absolute(const char* name) { return name[0] == '/'; }

// Copies one name into a buffer of kLineSize, under `base` when it is
// relative; false when it does not fit (it is never cut).
bool PlaceName(std::string* into, const char* begin, size_t length, const char* base) {
  std::string name(begin, length);
  // An empty name stays empty instead of turning into the base directory, and a null or empty base
  // leaves relative names alone.
  if (base && *base && !name.empty() && !Absolute(name.c_str())) {
    std::string joined = base;
    if (joined.back() != '/') joined += '/';
    name = joined + name;
  }
  // Counts what is already in the buffer, so a list is bounded as a whole, and >= keeps one byte
  // for the terminator.
  if (into->size() + name.size() >= kLineSize) return false;
  *into += name;
  return true;
}

// Stores a value in its buffer; false when it does not fit.
bool StoreText(Request* r, Slot slot, const char* begin, size_t length, const Settings& s) {
  char* buffer = r->text[slot];
  // A password is stored as typed: it is no path, so the base directory does not apply, and its
  // buffer has a limit of its own.
  if (slot == kPassword) {
    if (length >= kPasswordSize) return false;
    memcpy(buffer, begin, length);
    buffer[length] = '\0';
    return true;
  }
  std::string placed;
  if (slot == kIncrementalList) {
    // Each name of the comma-separated list is placed on its own.
    const char* end = begin + length;
    // With base "/b" the list "x,/y" becomes "/b/x,/y". The bound is <= so that a trailing comma
    // still gives an empty last name, and the check in PlaceName then covers that comma too.
    for (const char* at = begin; at <= end;) {
      const char* comma = static_cast<const char*>(memchr(at, ',', static_cast<size_t>(end - at)));
      const char* stop = comma ? comma : end;
      if (!PlaceName(&placed, at, static_cast<size_t>(stop - at), s.baseDirectory)) return false;
      if (!comma) break;
      placed += ',';
      at = comma + 1;
    }
  } else if (!PlaceName(&placed, begin, length, s.baseDirectory)) {
    return false;
  }
  memcpy(buffer, placed.c_str(), placed.size() + 1);
  explicit_bzero(placed.data(), placed.size());
  return true;
}

// A number as "%lld" reads it: leading blanks, a sign, digits; text that is
// no number gives 0, and a number out of range its nearest bound.
long long ReadNumber(const char* begin, size_t length) {
  char digits[32] = {};
  // At most 31 characters are taken, which leaves the zeroed last byte as the terminator strtoll
  // needs; the input itself has none at this point.
  memcpy(digits, begin, length < sizeof digits - 1 ? length : sizeof digits - 1);
  errno = 0;
  return strtoll(digits, nullptr, 10);
}

// Walks the text once, option by option, and returns 0 at the end of the line or an error at the
// first problem. Options already read stay in the request, and a repeated option with a value
// overwrites the earlier value.
int ParseOptions(const char* p, const Grammar& g, Request* r, const Output& out,
                 const Settings& s) {
  r->flags = g.startFlags;
  for (;;) {
    p = SkipBlanks(p);
    if (EndsLine(*p)) return 0;
    // Flags cannot be bundled: after the c of "-co" the o is a stray token. "-c-o" works, since no
    // blank is needed between options.
    if (*p != '-') return kSyntaxError;  // a stray token
    ++p;
    if (*p == '\0') return 0;  // a "-" that ends the text
    const char letter = *p++;
    const Option* option = nullptr;
    for (size_t i = 0; i < g.count && !option; ++i)
      if (g.options[i].letter == letter) option = &g.options[i];
    if (!option) return kSyntaxError;
    if (option->kind == Kind::kFlag) {
      r->flags |= option->flags;
      continue;
    }
    if (option->kind == Kind::kToggle) {
      r->flags ^= option->flags;
      continue;
    }
    // The value may follow the letter directly or after blanks, so "-fx" and "-f x" mean the same.
    const char* value = SkipBlanks(p);
    // A word that starts with "-" counts as the next option, so "-f -l x" reports a missing value
    // instead of taking "-l" as the file. It also means that no negative number gets through: "-n
    // -5" ends here.
    if (EndsLine(*value) || *value == '-') {
      if (option->kind == Kind::kPassword) Say(out, "Enter Password along with the (-e) option!\n");
      return option->kind == Kind::kSize || option->kind == Kind::kNumber ? kMissingNumber
                                                                           : kMissingValue;
    }
    // The value runs to the next blank and there is no quoting, so in "-f a b" the b becomes a
    // stray token.
    const char* end = value;
    while (!EndsLine(*end) && !IsBlank(*end)) ++end;
    const size_t length = static_cast<size_t>(end - value);
    switch (option->kind) {
      case Kind::kSize:
        r->sizeMB = static_cast<uint64_t>(ReadNumber(value, length));
        break;
      case Kind::kNumber: {
        long long n = ReadNumber(value, length);
        // Clamped before the cast to int: 3000000000 becomes 2147483647.
        n = n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n;
        (option->slot == kMinimumValue ? r->minimum : r->maximum) = static_cast<int>(n);
        break;
      }
      default:
        if (!StoreText(r, option->slot, value, length, s)) return kSyntaxError;
        break;
    }
    // Set only once the value is stored, so a flag such as 0x20 for -u does not appear without its
    // file name.
    r->flags |= option->flags;
    p = end;
  }
}

// ---- commands -------------------------------------------------------------

enum class Verb { kBackup, kRestore, kRestadv, kGetconfig, kSetconfig, kCancel, kNone };

struct VerbName {
  const char* name;
  Verb verb;
};

// In the order they are tried: a text that begins with a name is that command.
constexpr VerbName kVerbs[] = {
    {"backup", Verb::kBackup},       {"restore", Verb::kRestore},
    {"restadv", Verb::kRestadv},     {"getconfig", Verb::kGetconfig},
    {"setconfig", Verb::kSetconfig}, {"cancel", Verb::kCancel},
};

// The command the text begins with; *rest gets the text after its name.
Verb FindVerb(const char* text, const char** rest) {
  // Only the beginning is compared, so "backup-fx" needs no blank after the name, and "backupx" is
  // taken as backup and then fails on the stray x.
  text = SkipBlanks(text);
  for (const VerbName& v : kVerbs) {
    size_t n = strlen(v.name);
    if (strncmp(text, v.name, n) == 0) {
      *rest = text + n;
      return v.verb;
    }
  }
  *rest = text;
  return Verb::kNone;
}

int GetConfig(const EngineCalls& e, Request* r, const Output& out) {
  int flags = 0;
  uint32_t minimum = 0, maximum = 0, lastNotUsed = 0, current = 0;
  char* directory = r->text[kDirectory];
  // The directory buffer of the request serves as output here, since this command parses no
  // options.
  int rc = e.getConfig(&flags, directory, kLineSize, &minimum, &maximum, &lastNotUsed, &current);
  if (rc != 0) {
    Print(out, "VLTgetConfig err = %d\n", rc);
    return rc;
  }
  // Ends the text even if the engine filled the buffer to its last byte.
  directory[kLineSize - 1] = '\0';
  Print(out, "Roll forward log status %s\n", (flags & VLT_CONFIG_RFL_ON) ? "ON" : "OFF");
  if (flags & VLT_CONFIG_RFL_STOPPED) {
    // The errno sits above the status bits, and the mask keeps 15 bits of it. A 0 means none was
    // recorded, and the message then points to the server's output instead.
    const int sysError = (flags >> VLT_CONFIG_STOP_ERRNO_SHIFT) & 0x7FFF;
    Print(out,
          "Roll forward logging stopped: the log could not be written (%s); writes since are in "
          "no log. Make room in the log directory, then setconfig -L\n",
          sysError ? strerror(sysError) : "see the server's standard error");
  }
  Print(out, "Stream file loggin status %s\n", (flags & VLT_CONFIG_STREAMS_ON) ? "ON" : "OFF");
  Print(out, "Current roll forward log directory %s\n", directory);
  Print(out, "Minimum roll forward log size %u bytes\n", minimum);
  Print(out, "Maximum roll forward log size %u bytes\n", maximum);
  // Logs are named by their number as eight hex digits: 26 gives 0000001a.log.
  Print(out, "Last roll forward log not used %08x.log\n", lastNotUsed);
  Print(out, "Current roll forward log %08x.log\n", current);
  return 0;
}

int Dispatch(const char* text, const EngineCalls& e, Request* r, const Output& out,
             const Settings& s) {
  const char* rest = nullptr;
  // The engine takes a plain void pointer; WriteTofile turns it back into a const Output, so
  // nothing is modified through the cast.
  void* user = const_cast<Output*>(&out);
  int elapsed = 0;
  int rc = 0;
  switch (FindVerb(text, &rest)) {
    case Verb::kBackup:
      rc = ParseOptions(rest, kBackupGrammar, r, out, s);
      // The engine is called only after the whole line has parsed, so a mistake in the last option
      // starts no backup.
      if (rc == 0)
        rc = e.performBackup(1, r->flags, r->sizeMB, &elapsed, r->text[kBackupFile],
                             r->text[kLogFile], r->text[kIncludeFile], r->text[kPassword],
                             WriteTofile, nullptr, user);
      return rc;
    case Verb::kRestore:
      rc = ParseOptions(rest, kRestoreGrammar, r, out, s);
      if (rc == 0)
        rc = e.performRestore(2, r->flags, &elapsed, r->text[kBackupFile], r->text[kLogFile],
                              r->text[kDirectory], nullptr, r->text[kPassword], WriteTofile,
                              nullptr, user, r->text[kIncrementalList]);
      return rc;
    case Verb::kRestadv:
      rc = ParseOptions(rest, kRestadvGrammar, r, out, s);
      if (rc == 0)
        rc = e.performRestore(2, r->flags, &elapsed, nullptr, r->text[kLogFile], nullptr, nullptr,
                              r->text[kPassword], WriteTofile, nullptr, user, nullptr);
      return rc;
    case Verb::kGetconfig:
      return GetConfig(e, r, out);
    case Verb::kSetconfig:
      rc = ParseOptions(rest, kSetconfigGrammar, r, out, s);
      if (rc != 0) return rc;
      // The casts keep the value, because the parser lets no negative number through.
      rc = e.setConfig(r->flags, r->text[kDirectory], static_cast<uint32_t>(r->minimum),
                       static_cast<uint32_t>(r->maximum));
      if (rc != 0) Print(out, "VLTsetConfig err = %d\n", rc);
      Say(out, "Setconfig initiated.\nIt will take some time!!!");
      return rc;
    case Verb::kCancel:
      e.cancel();
      return 0;
    case Verb::kNone:
      break;
  }
  // Printed here because VLTprocessCmdLine adds the hint for kSyntaxError only, not for
  // kUnknownCommand.
  SyntaxHint(out);
  return kUnknownCommand;
}

// ---- help -----------------------------------------------------------------

constexpr const char* kBackupHelp[] = {
    "Perform an Arbolith backup\n",
    " backup -f<file name> -l<file name> [-s<size>][-u<file name>][-t][-b|-i|-c][-o][-d]\n",
    "  -f Backup file name\n",
    "  -l Log file name\n",
    "  -s Backup file size limit (MB)\n",
    "  -u User includes file name\n",
    "  -w Overwrite backup file\n",
    "  -t Backup stream files\n",
    "  -e BACKUP VESK Files\n",
    "  -b Perform a full backup\n",
    "  -i Perform incremental backup\n",
    "  -c Perform a cold backup\n",
    "  -o Leave database closed after cold backup\n",
    "  -d Disable database after a cold backup\n",
    "  -S Stop logging backup progress (status)\n",
    "  -a Delete old roll forward log files in current RFL directory\n",
    nullptr};

constexpr const char* kRestoreHelp[] = {
    "Perform an Arbolith restore\n",
    " restore -f<file name> -l<file name> [-d<directory name>][-i<file list>][-r][-a][-o][-u][-n][-v][-k]\n",
    "  -f Backup file name\n",
    "  -l Log file name\n",
    "  -d Roll forward log directory\n",
    "  -i Comma seperated list of incremental files in order\n",
    "  -e Restore VESK files\n",
    "  -u Restore user included files\n",
    "  -r Restore DIB set\n",
    "  -a Activate DIB after verify\n",
    "  -o Open database when finished\n",
    "  -n Do not verify database after restore\n",
    "  -v Override restore\n",
    "  -k Remove lockout on database\n",
    "  -s Do not reset Roll forward log after restore(to be used for default RFL location)\n",
    nullptr};

constexpr const char* kRestadvHelp[] = {
    "Advanced restore options\n",
    " restadv -l<file name> [-o][-n][-v][-m][-k]\n",
    "  -l Log file name\n",
    "  -o Open database when finished\n",
    "  -n Try to verify a previously failed restore\n",
    "  -v Override restore\n",
    "  -m Remove restored DIB files\n",
    "  -k Remove lockout on database\n",
    nullptr};

constexpr const char* kSetconfigHelp[] = {
    "Set backup configuration\n",
    " setconfig [-L|-l][-T|-t][-r <directory name>][-n <size>][-m <size>][-s]\n",
    "  -L Start keeping roll forward logs\n",
    "  -l Stop keeping roll forward logs\n",
    "  -T Start logging of stream files\n",
    "  -t Stop logging of stream files\n",
    "  -r Set roll forward log directory\n",
    "  -n Set minimum roll forward log size\n",
    "  -m Set maximum roll forward log size\n",
    "  -s Start a new roll forward log\n",
    nullptr};

constexpr const char* kGetconfigHelp[] = {"Retrieve backup configuration\n",
                                          " getconfig No options needed\n", nullptr};

constexpr const char* kCancelHelp[] = {"Cancel running backup or restore operation\n",
                                       " cancel No options needed\n", nullptr};

constexpr const char* kGeneralHelp[] = {
    "VAULTRUN HELP\n",
    "To get help on a specific function type \"help <function name>\"\n",
    " Current functions:\n",
    "  backup\n",
    "  restore\n",
    "  restadv\n",
    "  getconfig\n",
    "  setconfig\n",
    "  cancel\n",
    nullptr};

// The lines end with a null pointer, which is what stops the printing loop; a table without it
// would be read past its end.
struct HelpTopic {
  const char* name;
  const char* const* lines;
};

// In the order they are tried (setconfig before getconfig, as printed).
constexpr HelpTopic kHelpTopics[] = {
    {"backup", kBackupHelp},       {"restore", kRestoreHelp},     {"restadv", kRestadvHelp},
    {"setconfig", kSetconfigHelp}, {"getconfig", kGetconfigHelp}, {"cancel", kCancelHelp},
};

void VLTdisplayHelp(const char* rest, const Output& out) {
  rest = SkipBlanks(rest);
  // Stays in place when the topic is absent or unknown, so "help" alone lists the functions.
  const char* const* lines = kGeneralHelp;
  for (const HelpTopic& t : kHelpTopics) {
    if (strncmp(rest, t.name, strlen(t.name)) == 0) {
      lines = t.lines;
      break;
    }
  }
  for (; *lines; ++lines) Say(out, *lines);
}

// ---- masking --------------------------------------------------------------

// After a "-e" (at `p`, just past the letter): the word that follows,
// directly or after blanks, whatever it looks like ("-e -S3cret" is a typed
// password as likely as an option).
char* MaskValue(char* p) {
  // The cast only undoes the const that SkipBlanks adds; p already points into writable text.
  char* value = const_cast<char*>(SkipBlanks(p));
  while (!EndsLine(*value) && !IsBlank(*value)) *value++ = 'X';
  return value;
}

}  // namespace

void Print(const Output& out, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n leaves out the terminator: 511 characters still fit the small buffer, while 512 go to a heap
  // buffer of 513 bytes.
  if (static_cast<size_t>(n) < sizeof small) {
    Say(out, small);
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    Say(out, big.c_str());
  }
  va_end(again);
}

// The callback given to the engine for backup and restore. Log lines get a newline added, debug
// text goes out as it came, and other types are ignored.
int WriteTofile(uint32_t type, void* data, void* userData) {
  const Output* out = static_cast<const Output*>(userData);
  if (!out || !data) return 0;
  if (type == VLT_STATUS_LOG_LINE) {
    const VLTLogLine* line = static_cast<const VLTLogLine*>(data);
    // The length limits how much is printed, so the text need not be terminated.
    if (line->text) Print(*out, "%.*s\n", static_cast<int>(line->length), line->text);
  } else if (type == VLT_STATUS_DEBUG_TEXT) {
    Say(*out, static_cast<const char*>(data));
  }
  // Questions stay unanswered: the engine reads them as "no".
  return 0;
}

// Overwrites the text in place, so callers pass a copy and parse the original. Commands other than
// backup and restore are left as they are.
void MaskVeskPassword(char* text) {
  const char* rest = nullptr;
  Verb verb = FindVerb(text, &rest);
  if (verb != Verb::kBackup && verb != Verb::kRestore) return;
  // Every "-e" of the line is masked, whatever comes before it: the echo
  // must not show a password that the parser never reached.
  char* p = text + (rest - text);
  while (!EndsLine(*p)) {
    // Matches inside a word too: "-fa-east" is echoed as "-fa-eXXX". Only the echo is affected,
    // not the name that gets parsed.
    if (p[0] == '-' && p[1] == 'e') {
      p = MaskValue(p + 2);
    } else {
      ++p;
    }
  }
}

// Returns true when the text was a help request and has been answered, in which case the caller
// has nothing left to run.
bool VLTbackupHelp(const char* text, const Output& out) {
  text = SkipBlanks(text);
  if (strncmp(text, "help", 4) == 0) {
    VLTdisplayHelp(text + 4, out);
    return true;
  }
  if (text[0] == '?') {
    VLTdisplayHelp(text + 1, out);
    return true;
  }
  return false;
}

int VLTprocessCmdLine(const char* text, const EngineCalls& engine, const Output& out,
                       const Settings& settings) {
  Request r;
  bool allocated = true;
  for (int i = kBackupFile; i < kSlotCount; ++i) {
    r.text[i] = static_cast<char*>(Pmx_malloc(SlotSize(i), settings.tag));
    // Each buffer starts as an empty string, so an option that was not given reaches the engine as
    // "" and not as leftover memory.
    if (r.text[i]) r.text[i][0] = '\0';
    // The loop goes on after a failed allocation; the cleanup below skips the null entries and
    // frees the others.
    allocated = allocated && r.text[i];
  }
  int rc = VLT_ERR_NO_MEMORY;
  if (allocated) {
    Say(out, "Processing command line\n");
    rc = Dispatch(text, engine, &r, out, settings);
    if (rc == kSyntaxError) SyntaxHint(out);
  }
  for (int i = kBackupFile; i < kSlotCount; ++i) {
    if (!r.text[i]) continue;
    // Wiped in full before the memory goes back. A plain memset just before a free may be
    // optimised away, explicit_bzero is not.
    if (i == kPassword) explicit_bzero(r.text[i], kPasswordSize);
    Pmx_free(r.text[i]);
  }
  return rc;
}

int RunCommand(const char* text, bool tooLong, const EngineSource& engine, const Output& out,
               const Settings& settings) {
  int result = 0;
  // Text that was too long is neither echoed nor parsed, since acting on a cut line could run
  // something other than what was typed.
  if (tooLong) {
    SyntaxHint(out);
    result = kSyntaxError;
  } else if (!VLTbackupHelp(text, out)) {
    EngineCalls calls;
    // Bound only after the help check, so help also works when the engine cannot be loaded.
    result = engine.bind(engine.context, &calls);
    if (result != 0) {
      Say(out, "Unable to load vaultcore module!\n");
    } else {
      char masked[kLineSize] = {};
      // At most kLineSize - 1 bytes are copied into a zeroed array, so the copy is terminated at
      // any length.
      strncpy(masked, text, kLineSize - 1);
      MaskVeskPassword(masked);
      Print(out, "Command line %s\n", masked);
      result = VLTprocessCmdLine(text, calls, out, settings);
    }
  }
  if (result != 0) Print(out, "VAULTRUN error! %d\n", result);
  // Called for success as well, with a result of 0.
  WriteErrToFile(result, out, settings);
  // Runs on every path, also after help, an overlong line or a failed bind, so release has to
  // accept a source that was not bound. It comes last because the calls obtained from bind are
  // used until then.
  engine.release(engine.context);
  return result;
}

}  // namespace vaultrun

// The service object and its actions (see kelbase.h for the protocol).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "kelbase/kelbase.h"
#include "record_file.h"
#include "record_xml.h"
#include "store_table.h"

namespace {

using kelbase::FileStatus;

constexpr int kElementClass = 0x40010;
constexpr int kDispatcherClass = 0x40006;
constexpr int kGetListAction = 0x40073;

// Built on first use and kept until the process ends. KelbaseDestroy empties it but does not end
// it, so its count of handles goes on if the service is started again.
kelbase::StoreTable& Stores() {
  static kelbase::StoreTable table;
  return table;
}

// Without a current thread there is nowhere to leave the error, and it is dropped.
void Fail(int code, const char* why) {
  if (KelThread* t = KelProcess::getCurrThread()) t->setError(code, why, 0);
}

// kRefused arises only in "Update", when the stored text does not parse, the names differ or the
// merged record cannot be written; the publisher sees it as a bad request. Callers ask only after
// a failure, so kOk does not get here.
int CodeOf(FileStatus s) {
  switch (s) {
    case FileStatus::kMissing: return kKelbaseMissing;
    case FileStatus::kDamaged: return kKelbaseDamaged;
    case FileStatus::kExists: return kKelbaseExists;
    case FileStatus::kNoRecord: return kKelbaseNoSuchRecord;
    case FileStatus::kRefused: return kKelbaseBadRequest;
    default: return kKelbaseIo;
  }
}

KelDOMElement NewElement(const char* name) {
  KelDOMElement e(KelGetObject(kElementClass, 0));
  if (e != nullptr) e.setNodeName(KelString(name));
  return e;
}

// A number written by this service: decimal digits only, greater than 0.
int64_t NumberOf(KelDOMElement& holder, const char* name) {
  if (holder == nullptr) return 0;
  KelDOMElement child = holder.get(KelString(name));
  if (child == nullptr) return 0;
  std::string text = kelbase::Utf8Of(child.getString());
  // Eighteen digits at most: 999999999999999999 still fits in an int64_t, so the sum below cannot
  // overflow. Zero doubles as "no number", as handles and record ids start at 1.
  if (text.empty() || text.size() > 18) return 0;
  int64_t n = 0;
  for (char c : text) {
    // A sign or a blank is no digit, so "-1" ends here with 0, while "42" goes from 4 to 4 * 10 +
    // 2.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The store path of "Create" and "Open": the parameters' text.
bool PathOf(KelEvent& ev, std::string* path) {
  KelDOMElement params = ev.getParameters();
  if (params == nullptr) return false;
  *path = kelbase::Utf8Of(params.getString());
  // The path is handed on as a C string, which would end at an embedded zero byte and name another
  // file.
  return !path->empty() && path->find('\0') == std::string::npos;
}

// Serves store handles and found records alike, since OnFind puts the store's "Handle" on every
// record it answers.
std::shared_ptr<kelbase::RecordFile> StoreOf(KelEvent& ev) {
  KelDOMElement object = ev.getEventObject();
  int64_t handle = NumberOf(object, "Handle");
  return handle == 0 ? nullptr : Stores().Find(handle);
}

// Takes over the file. The element is made first: if that fails, nothing has entered the table,
// and the file closes when `file` goes out of scope.
void AnswerHandle(KelEvent& ev, std::unique_ptr<kelbase::RecordFile> file) {
  KelDOMElement handle = NewElement("KelbaseStore");
  if (handle == nullptr) {
    Fail(kKelbaseIo, "no element for the store handle");
    return;
  }
  // Copied now because `file` is empty once it has been moved into the table.
  std::string path = file->path();
  handle.set(KelString("Handle"), static_cast<long>(Stores().Insert(std::move(file))));
  handle.set(KelString("Path"), KelString(path.c_str()));
  ev.setEventObject(handle);
}

void OnCreate(KelEvent& ev) {
  std::string path;
  if (!PathOf(ev, &path)) return Fail(kKelbaseBadRequest, "Create: no store path");
  // Asked before the file is looked at, because RecordFile::Create may rename a damaged file, and
  // an open handle would then go on with the renamed one.
  if (Stores().IsOpen(path)) return Fail(kKelbaseInUse, "Create: the store is open");
  std::unique_ptr<kelbase::RecordFile> file;
  FileStatus s = kelbase::RecordFile::Create(path, &file);
  if (s != FileStatus::kOk) return Fail(CodeOf(s), "Create: cannot make the store");
  AnswerHandle(ev, std::move(file));
}

// A path may be opened more than once; every opening gets its own connection and its own handle.
void OnOpen(KelEvent& ev) {
  std::string path;
  if (!PathOf(ev, &path)) return Fail(kKelbaseBadRequest, "Open: no store path");
  std::unique_ptr<kelbase::RecordFile> file;
  FileStatus s = kelbase::RecordFile::Open(path, &file);
  if (s != FileStatus::kOk) return Fail(CodeOf(s), "Open: cannot open the store");
  AnswerHandle(ev, std::move(file));
}

void OnClose(KelEvent& ev) {
  KelDOMElement object = ev.getEventObject();
  int64_t handle = NumberOf(object, "Handle");
  if (handle == 0 || !Stores().Remove(handle)) Fail(kKelbaseNoSuchStore, "Close: unknown store");
}

void OnFind(KelEvent& ev) {
  std::shared_ptr<kelbase::RecordFile> store = StoreOf(ev);
  if (store == nullptr) return Fail(kKelbaseNoSuchStore, "Find: unknown store");
  KelDOMElement params = ev.getParameters();
  if (params == nullptr) return Fail(kKelbaseBadRequest, "Find: no parameters");
  KelDOMElement match = params.get(KelString("match"));
  kelxml::Node pattern;
  bool every = match == nullptr;
  if (!every) {
    KelDOMElement p = kelbase::FirstChildElement(match);
    // A "match" without a child element leaves `p` empty, and the conversion fails on it. That is
    // a bad request, not a search for every record.
    if (!kelbase::ElementToTree(p, &pattern)) return Fail(kKelbaseBadRequest, "Find: bad pattern");
  }
  std::vector<kelbase::Record> rows;
  // The root name narrows the rows in SQL already; Matches then settles attributes and children.
  FileStatus s = store->List(every ? std::string() : pattern.name, &rows);
  if (s != FileStatus::kOk) return Fail(CodeOf(s), "Find: cannot read the store");

  KelDOMElement old = params.get(KelString("results"));
  // Parameters used for an earlier "Find" still hold its answer, which must not stand beside the
  // new one.
  if (old != nullptr) params.removeChild(old);
  KelDOMElement results = NewElement("results");
  if (results == nullptr) return Fail(kKelbaseIo, "Find: no element for the results");
  KelDOMElement handle = ev.getEventObject().get(KelString("Handle"));
  long handle_number = handle == nullptr ? 0 : handle.getInteger();
  for (const kelbase::Record& row : rows) {
    kelxml::Node tree;
    if (!kelbase::TextToTree(row.xml, &tree)) continue;  // unreadable rows match nothing
    if (!every && !kelbase::Matches(tree, pattern)) continue;
    KelDOMElement record = NewElement("KelbaseRecord");
    KelDOMElement data = NewElement("data");
    // The kelxml tree serves the match only. The answer needs an element of the object library, so
    // the text is parsed a second time.
    KelDOMElement stored = kelbase::TextToElement(row.xml);
    if (record == nullptr || data == nullptr || stored == nullptr) {
      return Fail(kKelbaseIo, "Find: no element for a record");
    }
    record.set(KelString("Handle"), handle_number);
    record.set(KelString("ID"), static_cast<long>(row.id));
    data.appendChild(stored);
    record.appendChild(data);
    results.appendChild(record);
  }
  // Attached last, so a failure on the way leaves no half-filled "results" in the parameters.
  params.appendChild(results);
}

void OnAdd(KelEvent& ev) {
  std::shared_ptr<kelbase::RecordFile> store = StoreOf(ev);
  if (store == nullptr) return Fail(kKelbaseNoSuchStore, "Add: unknown store");
  KelDOMElement params = ev.getParameters();
  KelDOMElement element = kelbase::FirstChildElement(params);
  kelxml::Node tree;
  std::string text;
  // Missing parameters need no check of their own: they give an empty element, which cannot be
  // converted. The text stored is the tree written out again, so it has been through the parser
  // once.
  if (!kelbase::ElementToTree(element, &tree) || !kelbase::TreeToText(tree, &text)) {
    return Fail(kKelbaseBadRequest, "Add: no record");
  }
  FileStatus s = store->Add(tree.name, text, nullptr);
  if (s != FileStatus::kOk) Fail(CodeOf(s), "Add: cannot write the record");
}

void OnUpdate(KelEvent& ev) {
  std::shared_ptr<kelbase::RecordFile> store = StoreOf(ev);
  if (store == nullptr) return Fail(kKelbaseNoSuchStore, "Update: unknown store");
  KelDOMElement object = ev.getEventObject();
  int64_t id = NumberOf(object, "ID");
  KelDOMElement params = ev.getParameters();
  KelDOMElement element = kelbase::FirstChildElement(params);
  kelxml::Node replacement;
  if (id == 0 || !kelbase::ElementToTree(element, &replacement)) {
    return Fail(kKelbaseBadRequest, "Update: no record or replacement");
  }
  // Runs inside Modify's transaction, where false rolls back. `xml` is overwritten only after it
  // has been parsed. The name column needs no change, because Merge refuses a replacement of
  // another name.
  FileStatus s = store->Modify(id, [&](std::string& xml) {
    kelxml::Node record;
    return kelbase::TextToTree(xml, &record) && kelbase::Merge(&record, replacement) &&
           kelbase::TreeToText(record, &xml);
  });
  if (s != FileStatus::kOk) Fail(CodeOf(s), "Update: cannot change the record");
}

struct Action {
  const char* name;
  void (*handler)(KelEvent&);
};

const Action kActions[] = {
    {"Create", OnCreate}, {"Open", OnOpen}, {"Close", OnClose},
    {"Find", OnFind},     {"Add", OnAdd},   {"Update", OnUpdate},
};

class Service : public KelObject {
 public:
  Service() : KelObject(nullptr, reinterpret_cast<KelDummy*>(kDispatcherClass)) {}
  unsigned long isBridge() const override { return 0; }
  void eventHandler(KelEvent& ev) override {
    // Passed over quietly; otherwise it would reach the end of the method and leave an error on
    // the thread.
    if (ev.getActionID() == kGetListAction) return;
    KelString name = ev.getActionName();
    if (name == nullptr) return;
    // The table is the whole list of answered actions: a new one needs a handler and a row here,
    // or it ends in the error below.
    for (const Action& a : kActions) {
      if (name.equals(KelString(a.name))) return a.handler(ev);
    }
    Fail(kKelbaseUnsupported, "Kelbase: action not supported");
  }
};

Service* g_service = nullptr;
KelObject* g_bridge = nullptr;

}  // namespace

// Answers null for a context of another version. A repeated call gets the bridge that is already
// there instead of a second service.
extern "C" KelObject* KelbaseInit(const KelServiceContext* context) {
  if (context == nullptr || context->version != kKelServiceApiVersion) return nullptr;
  if (g_bridge != nullptr) return g_bridge;
  g_service = new Service;
  g_bridge = new KelObject(*g_service);
  return g_bridge;
}

extern "C" void KelbaseDestroy(void) {
  // The stores go first, then the bridge, then the service object that the bridge was built on.
  // With both pointers cleared, a later KelbaseInit starts afresh.
  Stores().Clear();
  delete g_bridge;
  delete g_service;
  g_bridge = nullptr;
  g_service = nullptr;
}

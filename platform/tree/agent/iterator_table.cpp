// The iterator table (filtered walks over entries) and the result-set table
// (sortable lists of caller items).
//
// An iterator's tokens are parsed into an expression. The parts the store's
// query can say exactly (attribute present, value equal or ordered by bytes,
// flag masks, and/or/not of those) become its filter, compiled by the store
// into parameterised SQL; a partition test at the top becomes the query's
// scope. Every candidate the query returns is then tested against the whole
// expression, so entry-field tests the store's filter cannot express (class,
// parent, partition inside an OR...) are still exact.
#include <algorithm>
#include <cstring>
#include <memory>

#include "agent_internal.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treeagent {
namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Edit refuses a token once the iterator already holds this many, so the 4097th add fails and the
// list stays as it was.
constexpr size_t kMaxTokens = 4096;
constexpr size_t kMaxValueBytes = 65536;
// Groups and NOTs share this one limit. The outermost expression uses the first level, so 63
// nested parentheses parse and a 64th is refused.
constexpr int kMaxDepth = 64;

// One node of the parsed expression. The parser gives kAnd and kOr exactly two kids and kNot
// exactly one, and Compile indexes kids on that basis. kPresent and kCompare are leaves described
// by the fields below kids.
struct Node {
  enum Kind { kAnd, kOr, kNot, kPresent, kCompare } kind = kAnd;
  std::vector<Node> kids;
  uint32_t attr = 0;
  // Set when the operand was written with a bit mask. A separate flag is needed because a mask of
  // 0 is itself a legal operand.
  bool masked = false;
  uint32_t mask = 0;
  // The CIA_OP_ comparison code, meaningful only for kCompare.
  int op = 0;
  std::vector<uint8_t> value;
  // While set, a comparison that follows a closing parenthesis may still attach to this node.
  // compare() clears it, so an operand takes one comparison at most.
  bool bare = false;  // an operand without a comparison of its own
};

Node Make(Node::Kind kind, std::vector<Node> kids = {}) {
  Node n;
  n.kind = kind;
  n.kids = std::move(kids);
  return n;
}

// Attribute numbers in this range name columns of the entry record, read through Field. Every
// other number is looked up among the entry's stored values.
bool IsField(uint32_t attr) { return attr >= SystemAttr(1) && attr <= SystemAttr(6); }

// Reads up to four bytes, lowest first. Missing bytes count as zero and bytes past the fourth are
// ignored: {0x34, 0x12} gives 0x1234, and an empty value gives 0.
uint32_t U32(const std::vector<uint8_t>& v) {
  uint32_t x = 0;
  for (size_t i = 0; i < 4 && i < v.size(); ++i) x |= uint32_t(v[i]) << (8 * i);
  return x;
}

// Recursive descent over the token list: expr handles OR, conj handles AND, unary handles NOT,
// groups and operands. AND therefore binds tighter, and "a OR b AND c" becomes "a OR (b AND c)".
// Token kinds are 0 operator, 1 attribute, 2 value. Each method returns 0 or a status and leaves
// `at` on the first token it did not use.
struct Parser {
  const std::vector<IterToken>& t;
  size_t at = 0;
  int depth = 0;

  // False once the tokens run out, so callers can look for an operator without a bounds check of
  // their own.
  bool isOp(int code) const { return at < t.size() && t[at].kind == 0 && int(t[at].number) == code; }

  int expr(Node* out) {
    // Error returns leave depth raised. That does no harm, because any error ends the whole parse
    // and the Parser is then discarded.
    if (++depth > kMaxDepth) return DS_ERR_BAD_ARGUMENT;
    Node left;
    if (int st = conj(&left)) return st;
    while (isOp(CIA_OP_OR)) {
      ++at;
      Node right;
      if (int st = conj(&right)) return st;
      // Chains group to the left: "a OR b OR c" becomes "(a OR b) OR c", which keeps every OR node
      // at two kids.
      Node n = Make(Node::kOr, {std::move(left), std::move(right)});
      left = std::move(n);
    }
    --depth;
    *out = std::move(left);
    return 0;
  }
  int conj(Node* out) {
    Node left;
    if (int st = unary(&left)) return st;
    while (isOp(CIA_OP_AND)) {
      ++at;
      Node right;
      if (int st = unary(&right)) return st;
      Node n = Make(Node::kAnd, {std::move(left), std::move(right)});
      left = std::move(n);
    }
    *out = std::move(left);
    return 0;
  }
  int unary(Node* out) {
    // The kid is parsed by unary, which also takes a following comparison, so "NOT a = v" means
    // "NOT (a = v)". The negation can recurse without passing through expr, hence its own depth
    // count.
    if (isOp(CIA_OP_NOT)) {
      ++at;
      if (++depth > kMaxDepth) return DS_ERR_BAD_ARGUMENT;
      Node kid;
      if (int st = unary(&kid)) return st;
      --depth;
      *out = Make(Node::kNot, {std::move(kid)});
      return 0;
    }
    if (isOp(CIA_OP_OPEN)) {
      ++at;
      if (int st = expr(out)) return st;
      if (!isOp(CIA_OP_CLOSE)) return DS_ERR_BAD_ARGUMENT;
      ++at;
      // "( field & mask ) = value": a grouped operand compared afterwards.
      if (out->bare) return compare(out);
      return 0;
    }
    // An operand has to start with an attribute; a value on the left of a comparison is rejected.
    if (at >= t.size() || t[at].kind != 1) return DS_ERR_BAD_ARGUMENT;
    Node n = Make(Node::kPresent);
    n.attr = t[at++].number;
    if (isOp(CIA_OP_BIT_AND)) {
      ++at;
      if (at >= t.size() || t[at].kind != 2) return DS_ERR_BAD_ARGUMENT;
      n.masked = true;
      n.mask = U32(t[at++].data);
    }
    // Set before compare() runs, so it stays true only when no comparison follows directly. In "(
    // flags & 6 ) = 2" the inner operand first becomes "!= 0" below with bare still set, and the
    // "= 2" after the group then replaces that test.
    n.bare = true;
    if (int st = compare(&n)) return st;
    // An entry always has its fields, so testing one for presence would say nothing. An unmasked
    // real attribute stays a kPresent test.
    if (n.kind == Node::kPresent && (n.masked || IsField(n.attr))) {
      // A field or masked field alone tests for non-zero.
      n.kind = Node::kCompare;
      n.op = CIA_OP_NOT_EQUAL;
      n.value = {0, 0, 0, 0};
    }
    *out = std::move(n);
    return 0;
  }
  // Applies a following comparison (if any) to a bare operand.
  int compare(Node* n) {
    static const int kCompares[] = {CIA_OP_EQUAL, CIA_OP_NOT_EQUAL, CIA_OP_LESS,
                                    CIA_OP_LESS_OR_EQUAL, CIA_OP_GREATER, CIA_OP_GREATER_OR_EQUAL};
    for (int op : kCompares)
      if (isOp(op)) {
        ++at;
        // The right side must be a value token, so two attributes cannot be compared with each
        // other.
        if (at >= t.size() || t[at].kind != 2) return DS_ERR_BAD_ARGUMENT;
        n->kind = Node::kCompare;
        n->op = op;
        n->value = t[at++].data;
        n->bare = false;
        break;
      }
    return 0;
  }
};

// Leaves *out null for an empty token list, which Prepare and Step read as "no expression". On a
// syntax error *out is null as well, but the status is non-zero.
int Parse(const std::vector<IterToken>& tokens, std::unique_ptr<Node>* out) {
  out->reset();
  if (tokens.empty()) return 0;  // no filter: every entry of the scope
  Parser p{tokens};
  auto n = std::make_unique<Node>();
  if (int st = p.expr(n.get())) return st;
  // Rejects leftovers after a complete expression, such as a stray closing parenthesis or two
  // operands with no operator between them.
  if (p.at != tokens.size()) return DS_ERR_BAD_ARGUMENT;
  *out = std::move(n);
  return 0;
}

// Turns a three-way result into the answer for one comparison operator. The default case is
// greater-or-equal, the only other code that compare() stores.
bool Order(int op, int cmp) {
  switch (op) {
    case CIA_OP_EQUAL: return cmp == 0;
    case CIA_OP_NOT_EQUAL: return cmp != 0;
    case CIA_OP_LESS: return cmp < 0;
    case CIA_OP_LESS_OR_EQUAL: return cmp <= 0;
    case CIA_OP_GREATER: return cmp > 0;
    default: return cmp >= 0;
  }
}

// Byte order as SQLite orders blobs: memcmp, then the shorter first.
int ByteCompare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  // memcmp is skipped for a zero length because data() of an empty vector may be null. With {1, 2}
  // against {1, 2, 0} the common two bytes match and the shorter one sorts first, giving -1.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Expects an attr that passed IsField, which is why the default case can stand for number 6, the
// class.
uint32_t Field(const treestore::EntryRecord& e, uint32_t attr) {
  switch (attr - SystemAttr(0)) {
    case 1: return e.partition;
    case 2: return e.parent;
    case 3: return e.id;
    case 4: return e.flags;
    case 5: return e.subordinateCount;
    default: return e.classId;
  }
}

// Tests one entry against the expression. The return value is a store status and *out holds the
// answer, which is meaningful only when the status is 0.
int Eval(treestore::Store& s, const Node& n, const treestore::EntryRecord& e, bool* out) {
  switch (n.kind) {
    case Node::kAnd:
    case Node::kOr: {
      // One loop serves both kinds: OR stops at the first true kid and AND at the first false one.
      // If no kid stops it, the answer is the opposite of `want`.
      bool want = n.kind == Node::kOr;
      for (const Node& k : n.kids) {
        bool r;
        if (int st = Eval(s, k, e, &r)) return st;
        if (r == want) {
          *out = want;
          return 0;
        }
      }
      *out = !want;
      return 0;
    }
    case Node::kNot: {
      bool r;
      if (int st = Eval(s, n.kids[0], e, &r)) return st;
      *out = !r;
      return 0;
    }
    default:
      break;
  }
  if (IsField(n.attr)) {
    // Fields compare as unsigned numbers, so 256 is greater than 1. Attribute values below compare
    // as bytes, where 256 stored lowest byte first (00 01 00 00) sorts before 1 (01 00 00 00).
    uint32_t v = Field(e, n.attr);
    if (n.masked) v &= n.mask;
    uint32_t w = U32(n.value);
    *out = Order(n.op, v < w ? -1 : v > w ? 1 : 0);
    return 0;
  }
  // A real attribute: true when one of its values passes.
  treestore::Values values(s);
  treestore::ValueRecord r;
  int st = values.firstOf(e.id, n.attr, &r);
  *out = false;
  while (st == 0) {
    if (n.kind == Node::kPresent) {
      *out = true;
      return 0;
    }
    std::vector<uint8_t> d = r.data;
    // The masked value is written back as four bytes, lowest first, to be compared like any other
    // value. An operand of another length therefore never compares equal to it.
    if (n.masked) {
      uint32_t v = U32(d) & n.mask;
      d = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    // One passing value is enough, so an attribute holding both 1 and 2 satisfies "= 1" and "!= 1"
    // alike. An entry without the attribute satisfies neither.
    if (Order(n.op, ByteCompare(d, n.value))) {
      *out = true;
      return 0;
    }
    // The current record marks the position for next(), so the result goes into a separate record
    // and is moved over afterwards.
    treestore::ValueRecord next;
    st = values.next(r, &next);
    r = std::move(next);
  }
  // Running out of values, or having none, is an ordinary "false" and not an error. Any other
  // status is passed up and stops the walk.
  return (st == treestore::kNoSuchValue || st == treestore::kNoSuchAttribute) ? 0 : st;
}

// The store filter for a node: *exact when it matches exactly the node,
// otherwise it matches at least the node's entries (or *ok is false: no
// filter can be given).
void Compile(const Node& n, treestore::Filter* f, bool* ok, bool* exact) {
  *ok = true;
  *exact = true;
  switch (n.kind) {
    case Node::kAnd: {
      // Becomes true once some conjunct has given a filter. Until then acc is only a placeholder,
      // and the first real filter replaces it instead of being combined with it.
      bool any = false;
      treestore::Filter acc = treestore::Filter::all();
      for (const Node& k : n.kids) {
        treestore::Filter kf = treestore::Filter::all();
        bool kok, kexact;
        Compile(k, &kf, &kok, &kexact);
        if (!kok) {
          *exact = false;  // dropping a conjunct widens the match
          continue;
        }
        if (!kexact) *exact = false;
        acc = any ? treestore::Filter::both(acc, kf) : kf;
        any = true;
      }
      *f = acc;
      if (!any) *ok = false;
      return;
    }
    // Both sides need a filter. With one side missing, the other alone would leave out entries
    // that only the missing side accepts, and Eval cannot bring back rows the query never
    // returned.
    case Node::kOr: {
      treestore::Filter a = treestore::Filter::all(), b = treestore::Filter::all();
      bool aok, aex, bok, bex;
      Compile(n.kids[0], &a, &aok, &aex);
      Compile(n.kids[1], &b, &bok, &bex);
      *ok = aok && bok;
      *exact = aex && bex;
      if (*ok) *f = treestore::Filter::either(a, b);
      return;
    }
    // For "NOT (a = 1 AND class = 5)" the kid compiles to just "a = 1". Negating that would lose
    // entries with a = 1 and another class, so no filter is given. *exact can stay true here while
    // *ok is false, so callers have to look at *ok first.
    case Node::kNot: {
      treestore::Filter a = treestore::Filter::all();
      bool aok, aex;
      Compile(n.kids[0], &a, &aok, &aex);
      *ok = aok && aex;  // only the complement of an exact match is safe
      if (*ok) *f = treestore::Filter::negate(a);
      return;
    }
    case Node::kPresent:
      if (IsField(n.attr)) break;
      *f = treestore::Filter::present(n.attr);
      return;
    case Node::kCompare:
      // Two masked flag tests have store filters. With mask 6, "= 6" asks for all masked bits and
      // "= 0" for none of them. "= 2" mixes the two and is left to Eval.
      if (n.attr == SystemAttr(4) && n.masked && n.op == CIA_OP_EQUAL) {
        uint32_t w = U32(n.value);
        if (w == n.mask) {
          *f = treestore::Filter::flagsAll(n.mask);
          return;
        }
        if (w == 0) {
          *f = treestore::Filter::flagsNone(n.mask);
          return;
        }
      }
      if (IsField(n.attr) || n.masked) break;
      if (n.op == CIA_OP_EQUAL) {
        *f = treestore::Filter::equal(n.attr, n.value);
        return;
      }
      if (n.op == CIA_OP_GREATER_OR_EQUAL) {
        *f = treestore::Filter::greaterOrEqual(n.attr, n.value);
        return;
      }
      if (n.op == CIA_OP_LESS_OR_EQUAL) {
        *f = treestore::Filter::lessOrEqual(n.attr, n.value);
        return;
      }
      // Field tests, masked attributes and the operators !=, < and > end here without a filter.
      // With several values per attribute, "!=" is not the complement of "=", so negating the
      // equal filter would give wrong rows.
      break;
  }
  *ok = false;
  *exact = false;
}

// A partition test that every hit must pass (a top-level conjunct) narrows
// the query to that partition.
bool TopPartition(const Node& n, uint32_t* partition) {
  // Looks only through ANDs, since a partition test under OR or NOT does not bind every hit. If
  // two conjuncts name different partitions the first one found sets the scope, and Eval then
  // rejects the rows that fail the other.
  if (n.kind == Node::kCompare && n.attr == SystemAttr(1) && !n.masked && n.op == CIA_OP_EQUAL) {
    *partition = U32(n.value);
    return true;
  }
  if (n.kind == Node::kAnd)
    for (const Node& k : n.kids)
      if (TopPartition(k, partition)) return true;
  return false;
}

// (Re)builds the handle's query for the open store.
int Prepare(treestore::Store& s, HState& h, std::unique_ptr<Node>* expr, bool* fresh) {
  *fresh = false;
  // Parsed on every move, even when the query is reused, because Step needs the expression for
  // Eval. This is also where badly formed tokens first show up as an error, as Edit does not check
  // syntax.
  if (int st = Parse(h.tokens, expr)) return st;
  // A query is tied to the store it was built on. If OpenStore now yields a different one, the old
  // query is replaced and *fresh tells Step to find its place again.
  if (h.query && h.queryStore == &s) return 0;
  treestore::Scope scope;
  switch (h.scopeKind) {
    case CIA_SCOPE_PARTITION: scope.kind = treestore::Scope::Kind::kPartition; break;
    case CIA_SCOPE_CHILDREN: scope.kind = treestore::Scope::Kind::kChildren; break;
    case CIA_SCOPE_SUBTREE: scope.kind = treestore::Scope::Kind::kSubtree; break;
    default: scope.kind = treestore::Scope::Kind::kStore; break;
  }
  scope.base = h.scopeBase;
  treestore::Filter filter = treestore::Filter::all();
  if (*expr) {
    // `exact` is not used here: Step runs Eval on every candidate anyway. It matters only inside
    // Compile, for NOT.
    bool ok, exact;
    Compile(**expr, &filter, &ok, &exact);
    if (!ok) filter = treestore::Filter::all();
    uint32_t partition;
    // Only a store-wide scope is narrowed. A children, subtree or partition scope set by the
    // caller stays, and the partition test is left to Eval.
    if (scope.kind == treestore::Scope::Kind::kStore && TopPartition(**expr, &partition)) {
      scope.kind = treestore::Scope::Kind::kPartition;
      scope.base = partition;
    }
  }
  h.query = std::make_shared<treestore::Query>(s, scope, filter);
  h.queryStore = &s;
  // A query that failed to start is dropped, so a later move builds a new one instead of reusing
  // it.
  if (int st = h.query->status()) {
    h.query.reset();
    return st;
  }
  *fresh = true;
  return 0;
}

// Next hit after the query's position (first when `first`).
int Step(treestore::Store& s, HState& h, bool first, treestore::EntryRecord* out) {
  std::unique_ptr<Node> expr;
  // Starting over drops the cached query as well as the position, so the walk begins on a newly
  // built one.
  if (first) {
    h.query.reset();
    h.iterHave = false;
    h.iterEnd = false;
  }
  bool fresh;
  if (int st = Prepare(s, h, &expr, &fresh)) return st;
  if (h.iterEnd) return treestore::kEndOfIteration;
  treestore::EntryRecord e;
  int st;
  if (first || !h.iterHave) {
    st = h.query->first(&e);
  } else if (fresh) {
    // A rebuilt query re-seeks past the last hit (hits come in ID order).
    st = h.query->first(&e);
    while (st == 0 && e.id <= h.iterAt) st = h.query->next(&e);
  } else {
    // The query still stands on the last row it returned, so no seek is needed.
    st = h.query->next(&e);
  }
  while (st == 0) {
    bool pass = true;
    if (expr)
      if (int est = Eval(s, *expr, e, &pass)) return est;
    if (pass) {
      // Recorded for hits only. iterAt is what a rebuilt query seeks past: with iterAt 40 and hits
      // 10, 40 and 57, the next move lands on 57.
      h.iterHave = true;
      h.iterAt = e.id;
      *out = e;
      return 0;
    }
    st = h.query->next(&e);
  }
  // Remembered so that later moves keep reporting the end without touching the query. iterHave is
  // left set, so code asking for the current hit must test iterEnd too.
  if (st == treestore::kEndOfIteration) h.iterEnd = true;
  return st;
}

// Shared entry for calls that read the store: checks read access, takes the agent lock, resolves
// the handle and opens the store. The lock is held until f returns, and f should not keep the
// references it is given.
template <typename F>
int With(CIAHandle* it, const char* what, F&& f) {
  if (int st = NeedRead(what)) return st;
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  return f(*s, *h);
}

// Appends one token. The query was compiled from the old tokens and the position belongs to the
// old walk, so both are dropped.
int Edit(CIAHandle* it, IterToken t) {
  if (!it) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  if (h->tokens.size() >= kMaxTokens) return DS_ERR_BAD_ARGUMENT;
  h->tokens.push_back(std::move(t));
  h->query.reset();
  h->iterHave = h->iterEnd = false;
  return 0;
}

int Free(CIAHandle* it) {
  Guard g(agent().mu);
  return it ? FreeHandle(&it->handle) : DS_ERR_BAD_ARGUMENT;
}
int Duplicate(CIAHandle* it, const CIAHandle* src) {
  if (!it || !src) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  int st = DuplicateHandle(&it->handle, src->handle, HKind::kIterator);
  // The copy begins before its first hit, wherever the source stands. Its first Next then starts a
  // walk through Step, which builds a query of its own.
  if (st == 0)
    if (HState* h = Get(it, HKind::kIterator, false)) h->iterHave = h->iterEnd = false;
  return st;
}

int AddAttrID(CIAHandle* it, unsigned attr, SYS_IDS sys, unsigned) {
  // The system number counts only when no plain attribute is given; a non-zero attr wins.
  if (attr == 0 && sys != 0) attr = SystemAttr(sys);
  return Edit(it, IterToken{1, attr, {}});
}
int AddAttrIDEx(CIAHandle* it, unsigned attr, SYS_IDS sys, unsigned a, unsigned) {
  return AddAttrID(it, attr, sys, a);
}
int AddOperator(CIAHandle* it, SMOpTypes op) { return Edit(it, IterToken{0, uint32_t(op), {}}); }
int AddValue(CIAHandle* it, unsigned, void* data, int size) {
  // A zero size with a null pointer is accepted and adds an empty value. Otherwise the bytes are
  // copied into the token, so the caller may reuse the buffer.
  if (size < 0 || size_t(size) > kMaxValueBytes || (size && !data)) return DS_ERR_BAD_ARGUMENT;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  return Edit(it, IterToken{2, 0, std::vector<uint8_t>(d, d + size)});
}

int SetDuplicates(CIAHandle* it, bool) {
  // Each entry is one hit: there are never duplicates to keep or drop.
  Guard g(agent().mu);
  return Get(it, HKind::kIterator, true) ? 0 : DS_ERR_INVALID;
}

// Also returns the scope to the whole store. The number kept by SetIndex stays.
int Clear(CIAHandle* it) {
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  h->tokens.clear();
  h->query.reset();
  h->iterHave = h->iterEnd = false;
  h->scopeKind = CIA_SCOPE_STORE;
  h->scopeBase = 0;
  return 0;
}

// 0 not started, 1 on a hit, 2 past the end.
int GetState(CIAHandle* it, int* state) {
  if (!state) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  *state = h->iterEnd ? 2 : h->iterHave ? 1 : 0;
  return 0;
}

// The store chooses its own index; the number is kept for getIndex.
int SetIndex(CIAHandle* it, unsigned index) {
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  h->index = index;
  return 0;
}
int GetIndex(CIAHandle* it, unsigned* a, unsigned* b) {
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  if (a) *a = h->index;
  if (b) *b = 0;
  return 0;
}

int Deliver(CIAHandle* entry, const treestore::EntryRecord& e) {
  // A null entry is allowed: the iterator moves and nothing is handed out.
  if (!entry) return 0;
  HState* eh = Get(entry, HKind::kEntry, true);
  if (!eh) return DS_ERR_INVALID;
  return SetEntry(*eh, e);
}

int First(CIAHandle* it, CIAHandle* entry, int) {
  return With(it, "iterator first", [&](treestore::Store& s, HState& h) {
    treestore::EntryRecord e;
    if (int st = Step(s, h, true, &e)) return st;
    return Deliver(entry, e);
  });
}

int Next(CIAHandle* it, CIAHandle* entry, int, unsigned*) {
  return With(it, "iterator next", [&](treestore::Store& s, HState& h) {
    treestore::EntryRecord e;
    // Starts a walk only if none has begun. Past the end, `first` is false and Step reports the
    // end again instead of wrapping round to the first hit.
    if (int st = Step(s, h, !h.iterHave && !h.iterEnd, &e)) return st;
    return Deliver(entry, e);
  });
}

// Finds the last hit by walking all of them, so the cost grows with the number of candidates.
int Last(CIAHandle* it, CIAHandle* entry, int) {
  return With(it, "iterator last", [&](treestore::Store& s, HState& h) {
    treestore::EntryRecord e, last;
    int st = Step(s, h, true, &e);
    bool any = false;
    while (st == 0) {
      last = e;
      any = true;
      st = Step(s, h, false, &e);
    }
    if (st != treestore::kEndOfIteration) return st;
    if (!any) return st;
    // The walk ran past the end to learn which hit was last, so the state is put back to "on a
    // hit". iterHave is still set from the walk.
    h.iterEnd = false;
    h.iterAt = last.id;
    h.query.reset();  // re-seeks after the last hit on the next move
    return Deliver(entry, last);
  });
}

int Current(CIAHandle* it, CIAHandle* entry) {
  return With(it, "iterator current", [&](treestore::Store& s, HState& h) {
    if (!h.iterHave || h.iterEnd) return int(treestore::kEndOfIteration);
    treestore::EntryRecord e;
    // Read again from the store by ID, so the caller gets the entry as it is now and not as it was
    // when the iterator reached it.
    if (int st = treestore::Entries(s).get(h.iterAt, &e)) return st;
    return Deliver(entry, e);
  });
}

int GetCount(CIAHandle* it, int, int, int* count) {
  if (!count) return DS_ERR_BAD_ARGUMENT;
  return With(it, "iterator count", [&](treestore::Store& s, HState& h) {
    // Counted on a copy, so the handle's own position is kept.
    HState copy;
    // Only the tokens and scope are copied. The copy builds its own query, so counting never
    // advances the one held by the handle.
    copy.kind = HKind::kIterator;
    copy.tokens = h.tokens;
    copy.scopeKind = h.scopeKind;
    copy.scopeBase = h.scopeBase;
    int n = 0;
    treestore::EntryRecord e;
    int st = Step(s, copy, true, &e);
    for (; st == 0; st = Step(s, copy, false, &e)) ++n;
    copy.query.reset();
    if (st != treestore::kEndOfIteration) return st;
    *count = n;
    return 0;
  });
}

int SetQuery(CIAHandle* it, CIAHandle* other) {
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  HState* o = Get(other, HKind::kIterator, false);
  if (!h || !o) return DS_ERR_INVALID;
  // Takes over what the other iterator searches for, not where it stands; this one restarts from
  // the beginning.
  h->tokens = o->tokens;
  h->scopeKind = o->scopeKind;
  h->scopeBase = o->scopeBase;
  h->query.reset();
  h->iterHave = h->iterEnd = false;
  return 0;
}

int SetSubtreeRoot(CIAHandle* it, unsigned id) {
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  h->scopeKind = CIA_SCOPE_SUBTREE;
  h->scopeBase = id;
  h->query.reset();
  h->iterHave = h->iterEnd = false;
  return 0;
}

int SetScope(CIAHandle* it, SmiQueryScope scope, unsigned a, unsigned) {
  // A range test, so it relies on the store code being the lowest scope code and the subtree code
  // the highest.
  if (scope < CIA_SCOPE_STORE || scope > CIA_SCOPE_SUBTREE) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  HState* h = Get(it, HKind::kIterator, true);
  if (!h) return DS_ERR_INVALID;
  h->scopeKind = scope;
  h->scopeBase = a;
  h->query.reset();
  h->iterHave = h->iterEnd = false;
  return 0;
}

int AbsCount(CIAHandle* it, unsigned long* count) {
  if (!count) return DS_ERR_BAD_ARGUMENT;
  int n = 0;
  int st = GetCount(it, 0, 0, &n);
  if (st == 0) *count = unsigned(n);
  return st;
}

// The slot is the zero-based position in the function table, passed on to NotSupported.
#define NS(slot) return NotSupported("iterator", slot)

// ---- result sets ----------------------------------------------------------------------

template <typename F>
int WithSet(CIAHandle* rs, F&& f) {
  if (!rs) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  HState* h = Get(rs, HKind::kResultSet, true);
  if (!h) return DS_ERR_INVALID;
  return f(*h);
}

int RFree(CIAHandle* rs) {
  Guard g(agent().mu);
  return rs ? FreeHandle(&rs->handle) : DS_ERR_BAD_ARGUMENT;
}
int RDuplicate(CIAHandle* rs, const CIAHandle* src) {
  if (!rs || !src) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  return DuplicateHandle(&rs->handle, src->handle, HKind::kResultSet);
}
int RSetup(CIAHandle* rs, char*, CIAItemCompareCallback cb, void* ctx, unsigned long, bool,
           bool) {
  // Starts an empty set. The context pointer is kept and handed to the callback by later sorts and
  // finds, so it must stay valid until then. A null callback means byte order.
  return WithSet(rs, [&](HState& h) {
    h.items.clear();
    h.itemAt = 0;
    h.positioned = false;
    h.compare = cb;
    h.compareContext = ctx;
    return 0;
  });
}
// There is no way to return a status here, so a bad handle reads as an empty set.
unsigned long RTotal(CIAHandle* rs) {
  unsigned long n = 0;
  WithSet(rs, [&](HState& h) {
    n = h.items.size();
    return 0;
  });
  return n;
}
int RAdd(CIAHandle* rs, void* item, unsigned long size) {
  if (size && !item) return DS_ERR_BAD_ARGUMENT;
  return WithSet(rs, [&](HState& h) {
    const uint8_t* d = static_cast<const uint8_t*>(item);
    // Appends a copy of the caller's bytes. Nothing is put in order until RSort is called.
    h.items.emplace_back(d, d + size);
    return 0;
  });
}
int CompareItems(HState& h, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (!h.compare) return ByteCompare(a, b);
  // A callback that leaves the result alone counts as "equal". A negative result puts a before b.
  int out = 0;
  h.compare(a.data(), a.size(), b.data(), b.size(), h.compareContext, &out);
  return out;
}
int RSort(CIAHandle* rs, unsigned long* count) {
  return WithSet(rs, [&](HState& h) {
    // Stable, so items that compare equal keep the order they were added in. The callback has to
    // order items consistently, as std::stable_sort requires. The position is cleared afterwards
    // because indexes now refer to other items.
    std::stable_sort(h.items.begin(), h.items.end(),
                     [&](auto& a, auto& b) { return CompareItems(h, a, b) < 0; });
    h.itemAt = 0;
    h.positioned = false;
    if (count) *count = h.items.size();
    return 0;
  });
}
int CopyItem(HState& h, void* buffer, unsigned long size, unsigned long* used) {
  const auto& item = h.items[h.itemAt];
  // Set before the size check, so a caller whose buffer is too small learns the size it needs.
  if (used) *used = item.size();
  if (item.size() > size || (!buffer && !item.empty())) return DS_ERR_BUFFER_TOO_SMALL;
  if (!item.empty()) std::memcpy(buffer, item.data(), item.size());
  return 0;
}
// Moves: -1 previous, 0 current, 1 next, 2 first, 3 last.
int RMove(CIAHandle* rs, int how, void* buffer, unsigned long size, unsigned long* used) {
  return WithSet(rs, [&](HState& h) {
    if (h.items.empty()) return int(treestore::kEndOfIteration);
    size_t at = h.itemAt;
    switch (how) {
      case 2: at = 0; break;
      case 3: at = h.items.size() - 1; break;
      case 1:
        // Before any move, next means the first item. With three items, a next from index 2
        // reports the end and the position stays at 2.
        if (h.positioned) {
          if (at + 1 >= h.items.size()) return int(treestore::kEndOfIteration);
          ++at;
        } else {
          at = 0;
        }
        break;
      case -1:
        if (!h.positioned || at == 0) return int(treestore::kEndOfIteration);
        --at;
        break;
      default:
        if (!h.positioned) return int(treestore::kEndOfIteration);
    }
    // The position moves before the copy is tried. After a "buffer too small" the caller should
    // repeat with RCurrent, since another RNext would skip the item.
    h.itemAt = at;
    h.positioned = true;
    return CopyItem(h, buffer, size, used);
  });
}
int RCurrent(CIAHandle* rs, void* b, unsigned long n, unsigned long* u) { return RMove(rs, 0, b, n, u); }
int RNext(CIAHandle* rs, void* b, unsigned long n, unsigned long* u) { return RMove(rs, 1, b, n, u); }
int RPrev(CIAHandle* rs, void* b, unsigned long n, unsigned long* u) { return RMove(rs, -1, b, n, u); }
int RFirst(CIAHandle* rs, void* b, unsigned long n, unsigned long* u) { return RMove(rs, 2, b, n, u); }
int RLast(CIAHandle* rs, void* b, unsigned long n, unsigned long* u) { return RMove(rs, 3, b, n, u); }

// Finds the first item the callback calls equal to the key (which the
// callback alone interprets) and positions on it.
int RFind(CIAHandle* rs, void* key, unsigned long keySize, void* buffer, unsigned long size,
          unsigned long* used, CIAItemCompareCallback cb, void* ctx) {
  if (!key) return DS_ERR_BAD_ARGUMENT;
  return WithSet(rs, [&](HState& h) {
    // A callback given by the caller is paired with its own context, never with the one stored in
    // the set. With neither callback, key and item are compared as bytes.
    CIAItemCompareCallback c = cb ? cb : h.compare;
    void* cc = cb ? ctx : h.compareContext;
    for (size_t i = 0; i < h.items.size(); ++i) {
      // Starts as "not equal", so a callback that leaves it alone does not match.
      int out = 1;
      if (c) {
        c(key, keySize, h.items[i].data(), h.items[i].size(), cc, &out);
      } else {
        std::vector<uint8_t> k(static_cast<uint8_t*>(key), static_cast<uint8_t*>(key) + keySize);
        out = ByteCompare(k, h.items[i]);
      }
      if (out == 0) {
        h.itemAt = i;
        h.positioned = true;
        // Without a buffer the find only positions, and *used is not written. RFindItem relies on
        // this.
        return buffer ? CopyItem(h, buffer, size, used) : 0;
      }
    }
    // Reached with the previous position untouched.
    return int(DS_ERR_NO_SUCH_ENTRY);
  });
}
int RFindItem(CIAHandle* rs, void* key, void*, CIAItemCompareCallback cb, void* ctx) {
  if (!cb) return DS_ERR_BAD_ARGUMENT;  // the key's size is known only to the callback
  return RFind(rs, key, 0, nullptr, 0, nullptr, cb, ctx);
}
int RFindItemEx(CIAHandle* rs, void* key, unsigned long size, void* buffer, unsigned long* used,
                CIAItemCompareCallback cb, void* ctx) {
  // *used goes in as the buffer's capacity and comes back as the item's size. Without it the
  // capacity is 0, so only an empty item can be copied.
  return RFind(rs, key, size, buffer, used ? *used : 0, used, cb, ctx);
}

}  // namespace

// Entries are matched by position, so their order must follow the table's declaration. Slots
// without an implementation hold a lambda of the right signature that reports its own slot number.
const CIAIteratorTable kIteratorTable = {
    Free, Duplicate, Duplicate, AddAttrID, AddOperator, AddValue, SetDuplicates, Clear,
    [](CIAHandle*, CIAValidationCallback, void*) -> int { NS(8); },
    GetState, SetIndex,
    [](CIAHandle*, unsigned*, unsigned*) -> int { NS(11); },
    GetIndex, First, Last, Next,
    [](CIAHandle*, CIAHandle*, int, unsigned*) -> int { NS(16); },
    Current, GetCount, SetQuery,
    [](CIAHandle*, int, int) -> int { NS(20); },
    [](CIAHandle*, CIAHandle*) -> int { NS(21); },
    [](CIAHandle*, CIAHandle*) -> int { NS(22); },
    [](CIAHandle*, int*) -> int { NS(23); },
    [](CIAHandle*, int, bool*) -> int { NS(24); },
    [](CIAHandle*, bool*) -> int { NS(25); },
    [](CIAHandle*, CIAHandle*, CIAHandle*, int, int*, bool*, unsigned*) -> int { NS(26); },
    [](CIAHandle*, CIAStatusCallback, void*) -> int { NS(27); },
    SetSubtreeRoot,
    [](CIAHandle*, unsigned long, bool, int, unsigned long*) -> int { NS(29); },
    [](CIAHandle*, unsigned long*) -> int { NS(30); },
    [](CIAHandle*, bool*) -> int { NS(31); },
    AbsCount,
    [](CIAHandle*, CIAPredicateCallback, void*) -> int { NS(33); },
    AddAttrIDEx, SetScope,
};

#undef NS

const CIAResultSetTable kResultSetTable = {
    RFree, RDuplicate, RDuplicate, RSetup,
    [](CIAHandle*, CIASortCallback, void*) -> int { return NotSupported("result set", 4); },
    RTotal, RAdd, RSort, RCurrent, RNext, RPrev, RFirst, RLast, RFindItem, RFindItemEx,
};

}  // namespace treeagent

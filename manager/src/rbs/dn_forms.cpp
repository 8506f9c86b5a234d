/*
 * Converts directory names between their forms by scanning for unescaped dots. IsSeparator decides
 * where a component ends for the splitting functions, so a change to its escape rule changes them
 * together.
 */
#include "dn_forms.h"

#include "tvunistr.h"

namespace tvrbs {

namespace {

const unsigned short* Units(const std::u16string& s) {
  return reinterpret_cast<const unsigned short*>(s.c_str());
}

}  // namespace

bool IsSeparator(const std::u16string& name, size_t pos) {
  if (pos >= name.size() || name[pos] != u'.') return false;
  // With one backslash before the dot, as in a\.b, the dot is part of the value; with two, the
  // pair is an escaped backslash and the dot separates.
  size_t backslashes = 0;
  while (backslashes < pos && name[pos - 1 - backslashes] == u'\\') ++backslashes;
  return backslashes % 2 == 0;
}

std::u16string untypeDN(const std::u16string& typed) {
  std::u16string out;
  size_t i = 0;
  while (i < typed.size()) {
    if (IsSeparator(typed, i)) {
      out.push_back(u'.');
      ++i;
      continue;
    }
    size_t end = i;
    while (end < typed.size() && !IsSeparator(typed, end)) ++end;
    size_t equals = typed.find(u'=', i);
    size_t from = (equals != std::u16string::npos && equals < end) ? equals + 1 : i;
    out.append(typed, from, end - from);
    i = end;
  }
  return out;
}

bool getFullUntypedDN(const std::u16string& name, bool withTree, const std::u16string& tree,
                      std::u16string& full) {
  full = name.find(u'=') != std::u16string::npos ? untypeDN(name) : name;
  if (full.empty() || full[0] != u'.') full.insert(full.begin(), u'.');
  // An escaped dot at the end belongs to the value, so a closing dot is still added. The lone root
  // dot is not doubled: an empty name with tree T gives .T. and not ..T. here.
  if (!(full.size() > 1 && IsSeparator(full, full.size() - 1)) && full != u".") {
    full.push_back(u'.');
  }
  if (withTree && !tree.empty()) {
    full += tree;
    full.push_back(u'.');
  }
  // The output has been written even when this is false, so callers must test the result before
  // using it.
  return full.size() <= kMaxNameUnits;
}

std::u16string FirstComponentValue(const std::u16string& name) {
  size_t end = 0;
  while (end < name.size() && !IsSeparator(name, end)) ++end;
  size_t equals = name.find(u'=');
  size_t from = (equals != std::u16string::npos && equals < end) ? equals + 1 : 0;
  return name.substr(from, end - from);
}

bool ContainerOf(const std::u16string& fullName, std::u16string& container) {
  for (size_t i = 1; i < fullName.size(); ++i) {
    if (IsSeparator(fullName, i)) {
      container = fullName.substr(i);
      return true;
    }
  }
  return false;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  return my_DSuniicmp(Units(a), Units(b)) == 0;
}

}  // namespace tvrbs

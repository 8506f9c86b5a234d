// A directory for tests of the manager's directory logins and access check:
// entries with passwords and attribute values, built through this interface
// so that the same tests run against the in-memory double of the directory
// client (tkc_double.cpp) or, later, against the real store behind it.
//
// Names are UTF-8 here. Entry names and name values are typed and relative
// to the tree root ("CN=admin.O=org"); the tree's name completes them. Not
// thread-safe: tests build the directory before they use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tvtest {

class DirectoryFixture {
 public:
  virtual ~DirectoryFixture() = default;
  // Empties the directory (contexts still open stay counted) and names the
  // tree and the local server ("CN=srv1.O=org").
  virtual void Reset(const std::string& tree, const std::string& server) = 0;
  // An entry; with a password a user can log in as it.
  virtual void AddEntry(const std::string& name, const std::string& password = "") = 0;
  // Attribute values: a name ("Group Membership"), a typed name (the rbs
  // attributes) or a text ("entryFlags").
  virtual void AddName(const std::string& entry, const std::string& attribute,
                       const std::string& value) = 0;
  virtual void AddTyped(const std::string& entry, const std::string& attribute,
                        const std::string& value, uint32_t level, uint32_t interval) = 0;
  virtual void AddText(const std::string& entry, const std::string& attribute,
                       const std::string& value) = 0;
  // Every read of the entry's attributes is refused.
  virtual void DenyReads(const std::string& entry) = 0;
  // Contexts made and not yet freed.
  virtual size_t LiveContexts() = 0;
  // Makes a call of the named client function fail with `code`, after
  // `skip` calls of it succeeded; false when this directory cannot plant
  // faults (tests then skip).
  virtual bool FailNext(const std::string& call, int code, int skip = 0) = 0;
  // Runs `hook` at the start of every login by password, outside the
  // directory's own lock, until it is set back to null; false when this
  // directory cannot (tests then skip).
  virtual bool OnLogin(std::function<void()> hook) = 0;
};

// The directory this test program runs against.
DirectoryFixture& Directory();

// The role-based vocabulary, built on the interface.
void AddUser(const std::string& user, const std::string& password = "secret");
void AddGroup(const std::string& group, const std::string& member);
// A role containing one task (a typed name whose first value is the task).
void AddRole(const std::string& role, const std::string& task);
// Assigns `role` to `object` through "rbsAssignedRoles2" or "rbsAssignedRoles".
void AssignRole(const std::string& object, const std::string& role, bool second = true);
// `member` of `role` with the pairing number; a scope of that pairing.
void AddMember(const std::string& role, const std::string& member, uint32_t pairing);
void AddScope(const std::string& role, const std::string& scope, uint32_t pairing, bool inherit);

// A context logged in as `user` through the directory client, as the HTTP
// stack keeps one for an authenticated client; -1 when the login fails.
int32_t LoginContext(const std::string& user, const std::string& password = "secret");

std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& text);

}  // namespace tvtest

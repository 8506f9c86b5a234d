// What the checker's parts share: names and tags, the facts a check asks for
// (owner, agent state, caller identity), the toolbox manager's answers, the
// refusal reply and the two checks themselves.
//
// Thread-safety: every function may run on any number of threads at once. The
// remembered registry answers are shared behind their own locks; the task
// carried between a method's two checks stays with the checking thread.
#pragma once

#include <cstdint>
#include <string>

#include "kel/kel.h"
#include "tulvaneguard/tulvaneguard.h"

namespace tvguard {

inline constexpr int kActionCheckPublish = 0x40122;
inline constexpr int kActionCheckDeliver = 0x40123;
inline constexpr int kActionGetList = 0x40073;
inline constexpr int kClassEvent = 0x400e4;
inline constexpr int kClassElement = 0x40010;
inline constexpr int kClassBinary = 0x40001;
inline constexpr int kClassList = 0x40023;
inline constexpr int kClassDispatcher = 0x40006;

// Name tags, computed once.
int OwnTag();      // "tulvaneguard": the checker's service and owner tag
int SecureTag();   // "secure": owner of the role check's events
int RemoteTag();   // "Envelix": the SOAP server service, through which clients come
int ClassTag();    // "secureDispatcher": the dispatcher class ID

// --- texts ---
std::string Utf8(KelString const& text);
bool SameIgnoringCase(const std::string& a, const char* b);
// A whole signed decimal number within int32; false for anything else.
bool ParseInt32(const std::string& text, int32_t* value);
void LogTerminating(const char* why, const std::string& method);
// "Refused <method> (<code>) for user "<name>" from <address>": who was
// refused a right, for the operator (see CallerText).
void LogRefusedRight(const std::string& method, int32_t code, int connection);
// Clears the calling thread's error state after a publication that failed.
void ClearThreadErrors();

// --- facts about the event and the server ---
// True for the checker itself and the infrastructure modules whose events
// pass without a check.
bool IsExemptOwner(int ownerTag);
// `user "<name>" from <address>` of a client connection
// (ConnTblDescribeConn).
std::string CallerText(int connection);
// False only for the SOAP server service.
bool isOwnerLocal(int ownerTag);
// True when the local agent answers and is open.
bool isDSOnline();
// The "Connection" child as a whole number, -1 when the parameters are empty,
// hold no such child, or it is not a number.
int GetConnectionID(KelDOMElement parameters);
// The identity bound to the connection; false (and 0) when no identity is
// bound, which is what an unknown connection gives.
bool LookUpIdentity(int connection, uint64_t* identity);

// --- the toolbox manager's answers ---
struct RegistryAnswer {
  bool replied = false;  // the query was published and came back with parameters
  bool known = false;    // the answer held the element (and, for a priority, a text)
  std::string value;     // the answer, or the default when it was not known
};
RegistryAnswer GetEventPriority(const std::string& method);
RegistryAnswer GetEventTask(const std::string& method);

// --- the answers the checks remember (answers.cpp) ---
// True for the manager's actions that change the registry: register,
// deregister, load and unload ("kastrin.tulvane.tvtoolsmgr." + one of them).
bool ChangesRegistry(const std::string& action);
bool ChangesRegistry(KelEvent& event);
// Seen at the check before publication of such an action, whoever publishes
// it: every remembered answer is forgotten, and none is remembered until the
// change is over (every share of `change` but the checker's has ended).
void RegistryChanging(KelEvent& change);
// The priority or task of a method: remembered, or asked (and remembered
// when the registry knows the method and did not change meanwhile).
RegistryAnswer MethodPriority(const std::string& method);
RegistryAnswer MethodTask(const std::string& method);
// At module start and stop.
void ForgetRegistryAnswers();
// What the check before delivery needs of a method's task.
struct DeliveryTask {
  bool replied = false;
  bool known = false;
  bool internal = false;
};
// The task found by the check before publication of `target`, kept on the
// calling thread for the check before delivery of the same event. Never in
// the event's parameters: a client writes those.
void CarryTask(KelEvent& target, const RegistryAnswer& task);
// The carried task of `target` (used once); false when there is none or the
// registry may have changed since.
bool CarriedTask(KelEvent& target, DeliveryTask* task);
// The role check: whether the caller on `connection` may perform `task` on
// this server. On false, *error holds the code of the failure, or the code
// that the access answer carried (0 when it simply denied).
bool isEventAllowed(int connection, const std::string& task, int32_t* error);

// --- verdicts ---
// Terminates the target event and writes "TVX:XError" with the code and its
// description into its parameters. `maker` makes the objects of the reply.
void Refuse(KelEvent& target, int32_t code, KelObject const& maker);
void CheckPublication(KelEvent& target, KelObject const& maker);
void CheckDelivery(KelEvent& target, KelDOMElement checkParameters, KelObject const& maker);

}  // namespace tvguard

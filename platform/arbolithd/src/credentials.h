// What the server makes for itself on first start: the administrator's
// password (unless one is given) and a self-signed certificate for HTTPS.
// Main thread only.
#pragma once
#include <string>

namespace arbolithd {

// The administrator the sample tree is seeded with (relative to the tree).
inline constexpr const char* kAdministrator = "admin.org";
// The local administrator of the sample network's graft layout, where G
// (tree GTREE) is the local server.
inline constexpr const char* kGraftAdministrator = "admin.GOrg";

// The value of the environment variable `name` ("" when unset), removed from
// the environment so that no program the server starts inherits it, its
// bytes cleared where they lay.
std::string TakeEnvironmentPassword(const char* name);

// The administrator password for seeding: the setting "q7r.admin.password",
// else the environment variable ARBOLITH_ADMIN_PASSWORD, else a random one
// (*generated set to true). Empty only when no random bytes are available.
// The variable is taken out of the environment in every case.
std::string AdminPassword(bool* generated);
// The password of the administrator of the sample network's tree `tree`
// other than the local one (the local one's is AdminPassword's): the setting "q7r.network.<tree>.password", else
// a random one (*generated set to true). Empty only when no random bytes
// are available.
std::string NetworkTreePassword(const std::string& tree, bool* generated);

// Makes a self-signed certificate and its private key (PEM, the key readable
// by the owner only) unless both files exist. False with *error otherwise.
bool EnsureCertificate(const std::string& certFile, const std::string& keyFile,
                       std::string* error);

}  // namespace arbolithd

// The HTTP stack's ties to the directory: Basic credentials are checked by a
// directory login, and the connection table follows the users the stack
// binds to its connections. Called on the stack's request threads.
#pragma once

namespace arbolithd {

// Sets the authenticator and the connection hook; false when the stack
// refuses either (nothing stays installed then). `administrator` (relative
// to the tree, "admin.org") is the one the local server's configuration
// names, who logs in while the directory is closed; it must outlive the
// installation.
bool InstallWebLogin(const char* administrator);
void RemoveWebLogin();

}  // namespace arbolithd

// The HTTP stack's ties to the directory: Basic credentials are checked by a
// directory login, and the connection table follows the users the stack
// binds to its connections. Called on the stack's request threads.
#pragma once

namespace arbolithd {

// Sets the authenticator and the connection hook; false when the stack
// refuses either (nothing stays installed then).
bool InstallWebLogin();
void RemoveWebLogin();

}  // namespace arbolithd

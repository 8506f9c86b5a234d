// Reading and checking "Authorization: Basic" credentials and user names.
// Stateless.
#pragma once
#include <string>
#include <string_view>

namespace webspine {

// Longest name and password the stack passes to the authenticator.
constexpr size_t kMaxUserName = 256;
constexpr size_t kMaxPassword = 1024;

// Whether a decoded name and password may reach the authenticator: false for
// an empty or over-long name or password, or one that holds a control
// character.
bool AcceptableCredentials(std::string_view name, std::string_view password);

// The scheme token of an Authorization header value ("Basic" of
// "Basic dXNlcjpwdw=="): what the stack shows of the header to handlers.
std::string_view AuthorizationScheme(std::string_view header);

// Decodes the name and password of a "Basic" Authorization header value,
// keeping every decoded byte (a NUL cuts nothing short, so that the check
// below sees it). False for another scheme, unreadable base64 or no colon;
// the outputs are then empty.
bool DecodeBasicCredentials(std::string_view header, std::string* name, std::string* password);

// Decodes UTF-8 into wide characters. False on malformed, over-long or
// surrogate sequences.
bool Utf8ToWide(std::string_view text, std::wstring* out);

// A digest of name and password under a key made at random per process;
// false when no key or digest can be made.
bool CredentialDigest(const std::string& name, const std::string& password,
                      unsigned char (&digest)[32]);

// Overwrites a secret before its memory is given back.
void Wipe(std::string* secret);

}  // namespace webspine

// The key-store part of a backup set: the key store's files packed into one
// blob under a password (cipher and digests from the crypto client layer),
// carried in the set as the embedded transfer file "dsvesk.bak".
#pragma once
#include <cstddef>
#include <cstdint>

namespace vault {

class ErrorState;
class LogFile;

constexpr const char* kKeystoreTransferName = "dsvesk.bak";

// The running job's key-store password (512 bytes), or null. Wiped and freed
// at the job's end.
extern char* g_keystorePassword;

// Restores the key store from the transfer file at path (written from the
// set), then removes that file. Counts its failures in err as it goes.
int KeystoreRestoreStep(LogFile* log, ErrorState* err, const char* path);

// Path of the key store's configuration file: the server setting
// "q7r.vesk.cfgfile", else /etc/opt/kastrin/vesk64.cfg.
void KeystoreConfigPath(char* out, size_t size);

// The passphrase handed to the cipher: the password cut to 127 characters
// and written twice. out holds 256 bytes.
void MakePassphrase(const char* password, char* out);

// Wipes memory so the compiler cannot drop it.
void Wipe(void* data, size_t length);

}  // namespace vault

extern "C" {
char* TVGetPassword(const char* text, char* out, size_t size);
int VESKBACK_GetBufferSize(const char* user, uint32_t userLength, uint32_t* size);
int VESKBACK_GetBackupData(const char* passphrase, const char* user, uint32_t userLength,
                           uint8_t* blob, uint32_t* blobLength);
int VESKBACK_CheckBackupData(const char* passphrase, const uint8_t* blob, uint32_t blobLength);
int VESKBACK_RestoreBackupData(const char* passphrase, const char* userName,
                               uint32_t userNameLength, const uint8_t* blob, uint32_t blobLength);
int RestoreACLs(const char* userName, const char* directory);
// Path of key-store file index (2..13) for user into out (256 bytes);
// other indexes, or an index the configuration names no file for, leave out
// unchanged and return -1.
int GetCfgFileName(const char* user, int index, char* out);
// The configuration directory followed by "/" and name (out: 256 bytes);
// the caller's numeric user ID as text (out: 32 bytes).
int GetVESKUserDir(const char* name, char* out);
int VESKBACK_GetUserName(char* out);
}

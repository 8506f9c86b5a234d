// VLTLangHandle: formats the engine's numbered messages in one job's
// language. With the server's language library connected, texts come from a
// session of the module "vaultcore"; without it, or when a lookup fails, from
// the built-in English table with the bracketed positions dropped. Belongs
// to one job and its thread.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vault {

class LangHandle {
 public:
  LangHandle();  // the server's system language
  ~LangHandle();
  LangHandle(const LangHandle&) = delete;
  LangHandle& operator=(const LangHandle&) = delete;

  // Ignored unless the library is connected and all three are non-null.
  void setLanguage(const char* language, const char* country, const char* codePage);

  // Message into buffer (size bytes); *length gets the text length. 0, or -3
  // when no scratch memory was to be had.
  int formatMessage(char* buffer, size_t size, uint32_t* length, int number, ...);
  int vformatMessage(char* buffer, size_t size, uint32_t* length, int number, va_list arguments);
  // Text of an engine or directory code; always produces a text unless -3.
  int getErrorMessage(char* buffer, size_t size, uint32_t* length, int code);

 private:
  void openSession();
  void closeSession();

  uint64_t session_ = 0;
  bool opened_ = false;
  char language_[3] = {0};
  char country_[3] = {0};
  char codePage_[50] = {0};
};

// "%s[1] and %02d[2]" -> "%s and %02d": the English fallback's printf text.
void preformatMessage(char* out, size_t size, const char* text);

}  // namespace vault

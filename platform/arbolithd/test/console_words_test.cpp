// The console's words of a line that holds a password: every block of memory
// freed while the words are made and dropped is searched for the password,
// so a copy left behind by a word moved to a new buffer (or not wiped) shows.
// A program of its own: it replaces the program's operator new and delete.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "console_words.h"

namespace {

// What freed blocks are searched for (null: nothing), and whether one held it.
const char* g_watched = nullptr;
bool g_seen = false;

void Free(void* p) noexcept {
  if (p && g_watched && ::memmem(p, ::malloc_usable_size(p), g_watched, ::strlen(g_watched)))
    g_seen = true;
  std::free(p);
}

void* Allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form below pairs with the others through malloc and Free.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace {

using arbolithd::ConsoleWords;

TEST(ConsoleWordsTest, NoCopyOfAPasswordWordIsFreedUnwiped) {
  const std::string longPassword = "S3cret-" + std::string(40, 'p');
  const struct {
    const char* what;
    std::string line;
    std::string password;
    std::vector<std::string> words;
  } cases[] = {
      // More words than a list holds before it first grows, several times.
      {"a short password among many words", "vaultrun backup -f s -l l -e S3cret -S -w -t -b -o -d",
       "S3cret",
       {"vaultrun", "backup", "-f", "s", "-l", "l", "-e", "S3cret", "-S", "-w", "-t", "-b", "-o",
        "-d"}},
      {"the password first, blanks and tabs between", " \tS3cret\ta  b c d e f g h i ", "S3cret",
       {"S3cret", "a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"a password too long for the word's own buffer",
       "vaultrun restore -f s -l l -e " + longPassword + " -r -a -o -u -n", longPassword,
       {"vaultrun", "restore", "-f", "s", "-l", "l", "-e", longPassword, "-r", "-a", "-o", "-u",
        "-n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A short string moved out keeps its text but the first byte, which
    // becomes its end: that is what a left copy looks like.
    const std::string watched = c.password.substr(1);
    bool sameWords = false;
    g_seen = false;
    g_watched = watched.c_str();
    {
      const ConsoleWords words(c.line);
      sameWords = words.list() == c.words;
    }
    g_watched = nullptr;
    EXPECT_TRUE(sameWords);
    EXPECT_FALSE(g_seen) << "a freed block still held the password";
  }
}

TEST(ConsoleWordsTest, ALineOfBlanksHasNoWords) {
  for (const char* line : {"", " ", "\t \t"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(ConsoleWords(line).list().empty());
  }
}

}  // namespace

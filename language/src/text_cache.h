// Message texts already looked up, so that a request for one of them needs
// neither the registry lock nor the catalogue: the UTF-8 text of message
// `number` as a session of a module and a catalogue (language) finds it.
// Only plain texts are kept (formatting with arguments happens later, per
// request); delivery in the session's code page still runs per request.
//
// Every registration or drop of a catalogue or built-in table, the loading of
// a catalogue and the module's start and stop empty it. Those all run with
// the registry lock held, as does every Keep, so no text found before a
// change is kept after it.
//
// Thread-safe: Find shares the cache's own lock, Keep and Clear take it alone.
#pragma once

#include <cstddef>
#include <string>

struct sessionContext;

// The text of `number` for `session` (its module record and catalogue);
// false when none is kept.
bool TVBfindKeptText(const sessionContext* session, int number, std::string* text);
// Keeps a text just looked up for `session`; the registry lock is held.
void TVBkeepText(const sessionContext* session, int number, const char* text);
// Forgets every text; the registry lock is held (or the module is not running).
void TVBforgetTexts();
// Texts kept now, for tests.
size_t TVBkeptTextCount();

// UTF-8 text of a KelString and back: the one conversion every module (and
// libKel11 itself) uses to read library texts into std::string and to make
// library texts from them. KelUtf8 joins surrogate pairs and writes each lone
// surrogate as U+FFFD (it has no UTF-8 form); an empty wrapper gives an empty
// text. KelUtf16ToUtf8 does the same for units already read out of a text.
// KelFromUtf8 makes a library text from UTF-8 (up to the first NUL, as
// KelString(char const*)).
//
// Thread-safety: pure functions of their arguments; the wrapper passed must
// not be changed by another thread meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "kelobj/classes.h"

std::string KelUtf8(KelString const& text);
std::string KelUtf16ToUtf8(std::u16string_view units);
KelString KelFromUtf8(std::string_view utf8);

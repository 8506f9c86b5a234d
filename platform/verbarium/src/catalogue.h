// One catalogue file: message number -> UTF-8 text.
#pragma once
#include <map>
#include <string>

namespace verbarium {

using Catalogue = std::map<int, std::string>;

// Reads "<number>\t<text>" lines; "\n", "\t" and "\\" in the text are
// escapes. Lines that do not start with a number are comments. false when
// the file cannot be opened.
bool LoadCatalogue(const std::string& path, Catalogue* out);

}  // namespace verbarium

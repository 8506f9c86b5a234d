// Names that every header of the object layer needs: the export mark of the
// functions that libKel11 defines, and the library's opaque types, which the
// layer only passes on. Declarations only; nothing here has state.
#pragma once

// Functions and members defined in libKel11 itself. Everything else of the
// layer is compiled into each deliverable with hidden visibility, so identical
// copies in several shared libraries never meet.
#define KEL_API __attribute__((visibility("default")))

class KelBridgeToObject;
class KelDummy;
class KelVisitor;
class KelTagRange;
class KelTagTable;
class KelIOStreamSniffer;
class KelFilenameFilter;

// Source tree addresses as a client writes them: an IPv4 address with an
// optional port, a QTX address (network, node and socket in hexadecimal), or
// anything else, taken as a tree name. Pure functions, thread-safe; the
// schema and merge tools both build them in.
#pragma once

// Kinds answered by GetAddressType.
enum { kAddressQTX = 1, kAddressIP = 2, kAddressTreeName = 4 };
// Parts of a QTX address for PadAddressString.
enum PADFLAG { kPadNetwork = 0, kPadNode = 1, kPadSocket = 2 };

inline constexpr int kIPAddressBytes = 6;    // port (network order), then IPv4 address
inline constexpr int kQTXAddressBytes = 12;  // network 4, node 6, socket 2
inline constexpr int kQTXFullLength = 26;    // "nnnnnnnn:nnnnnnnnnnnn:ssss"
inline constexpr unsigned short kDefaultPort = 524;

int Lisxdigit(int character);
// count bytes from count pairs of hexadecimal digits; 1, or 0 for a null or
// empty text or any other character.
int StringHexToData(int count, const char* text, char* data);
// A text of the full 26-character form into 12 bytes; 1 or 0.
int FullStringHexToData(const char* text, char* data);
// destination (width + 1 bytes) gets source left-padded with '0' to the
// part's width; -1 when source is longer or the part unknown.
int PadAddressString(char* destination, const char* source, int part);

int IsAnIPAddressString(const char* text);
int IsAnQTXAddressString(const char* text);
int GetAddressType(const char* text);

// "a.b.c.d[:port]" into the 6-byte address; 1 or 0. Without a port 524; a
// port that is not a decimal number from 1 to 65535 is invalid.
int StringToIPAddress(const char* text, char* address);
// A QTX text into the 12-byte address; 1 or 0. A text shorter than the full
// form is split in place at its colons (only the part before the first one
// stays readable as a C string).
int StringToQTXAddress(char* text, char* address);

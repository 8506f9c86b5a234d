// The address parsing the driver uses, from the schema engine library
// (tools/schema/engine), which the schema, repair and merge tools share.
#pragma once

int GetAddressType(const char* text);
int StringToIPAddress(const char* text, char* address);
int StringToQTXAddress(char* text, char* address);

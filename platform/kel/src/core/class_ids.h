// Class IDs and action numbers that the library itself works with.
#pragma once

namespace kel {

struct ClassName {
  const char* name;
  int id;
};

inline constexpr ClassName kClassNames[] = {
#include "gen/class_ids.inc"
};

inline constexpr int kIdObject = 0x40024;
inline constexpr int kIdString = 0x4002C;
inline constexpr int kIdXPointer = 0x400DC;
inline constexpr int kIdByteArray = 0x400DD;
inline constexpr int kIdNode = 0x40018;
inline constexpr int kIdElement = 0x40010;
inline constexpr int kIdNodeList = 0x40019;
inline constexpr int kIdNamedNodeMap = 0x40016;
inline constexpr int kIdAttribute = 0x40007;
inline constexpr int kIdDocument = 0x4000D;
inline constexpr int kIdText = 0x4001F;
inline constexpr int kIdCDATA = 0x40009;
inline constexpr int kIdComment = 0x4000C;
inline constexpr int kIdProcessingInstruction = 0x4001E;
inline constexpr int kIdEvent = 0x400E4;
inline constexpr int kIdDispatcher = 0x40006;
inline constexpr int kIdServices = 0x40029;
inline constexpr int kIdService = 0x40028;
inline constexpr int kIdConfiguration = 0x400D6;
inline constexpr int kIdIOStream = 0x40039;
inline constexpr int kIdBinary = 0x40001;
inline constexpr int kIdFile = 0x40036;
inline constexpr int kIdXMLParser = 0x40035;
inline constexpr int kIdDOMWriter = 0x4011F;
inline constexpr int kIdList = 0x40023;
inline constexpr int kIdThread = 0x1A2;

// Actions of the library: the information-list request and the two checks.
inline constexpr int kActionGetList = 0x40073;       // 262259
inline constexpr int kActionCheckPublish = 0x40122;  // 262434
inline constexpr int kActionCheckDeliver = 0x40123;  // 262435
// Tag of the delivery check's parameter that carries the subscriber enumerator.
inline constexpr int kTagSubscriberEnumerator = 0x40126;  // 262438

}  // namespace kel

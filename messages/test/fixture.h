// The shared test set-up: a language manager with a few messages in two
// languages, and a client that records the replies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_langmgr.h"
#include "reply_recorder.h"
#include "tulvanemsg/tulvanemsg.h"

namespace tvmsgtest {

inline constexpr char kStatus[] = "kastrin.tulvane.vaultine.Status";
inline constexpr char kService[] = "service.serviceList";
inline constexpr char kLog[] = "logger.logmessage";

class MsgTest : public ::testing::Test {
 protected:
  MsgTest() : client({kStatus, kService, kLog}) {
    lm.AddMessage("vaultkit", "en", 1, "123456789");
    lm.AddMessage("vaultkit", "en", 2, "");
    lm.AddMessage("vaultkit", "en", 3, "Copy %s[1] of %d[2]");
    lm.AddMessage("vaultkit", "en", 4, "Gr\xC3\xB6\xC3\x9F" "e");  // "Größe", 7 bytes
    lm.AddMessage("vaultkit", "en", 5, "Server %U[1]");
    lm.AddMessage("vaultkit", "de", 1, "Sicherung");
    lm.AddMessage("common", "en", 1, "Unknown error");
    lm.AddMessage("common", "en", 219, "No such entry");  // code -601
    lm.SetConnection(7, "de", "ISO-8859-1");
    lm.SetConnection(8, "ja", "EUC-JP");
  }

  // Opens a session of "vaultkit" and expects success.
  void* Open(int connection = 1) {
    void* session = nullptr;
    EXPECT_EQ(openSession(connection, "vaultkit", &session), 0);
    EXPECT_NE(session, nullptr);
    return session;
  }

  FakeLangMgr lm;
  ReplyRecorder client;
};

inline unsigned short* U16(std::u16string& s) {
  return reinterpret_cast<unsigned short*>(s.data());
}

}  // namespace tvmsgtest

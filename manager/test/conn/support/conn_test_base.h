// The common fixture of the connection and access-check tests: a fresh
// directory (tree "TREE", server "CN=srv1.O=org"), no sessions, and after each
// test the proof that every session, user and message session taken was
// given back and no context was left bound.
#pragma once

#include <gtest/gtest.h>

#include "conn/bound_contexts.h"
#include "directory_fixture.h"
#include "manager_doubles.h"
#include "tree/agent.h"
#include "webspine_double.h"

namespace tvtest {

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wsdouble::Reset();
    ConnMgrClean();
    TreeAgentSetTreeName("TREE");  // the local agent's tree, as the server sets it
    Directory().Reset("TREE", "CN=srv1.O=org");
    baseContexts_ = Directory().LiveContexts();
  }
  void TearDown() override {
    EXPECT_EQ(wsdouble::OutstandingReferences(), 0) << "a session or user was not released";
    EXPECT_EQ(OpenMessageSessions(), 0) << "a message session was not closed";
    wsdouble::Reset();
    EXPECT_EQ(tvconn::BoundContextCount(), 0u) << "a context outlived its session";
    EXPECT_EQ(Directory().LiveContexts(), baseContexts_) << "a context was not freed";
  }
  // A session with a user logged in through the directory; its connection.
  int32_t UserSession(const std::string& user, const std::wstring& shownName = L"") {
    int32_t c = wsdouble::OpenSession();
    int32_t context = LoginContext(user);
    EXPECT_NE(context, -1) << user;
    wsdouble::BindUser(c, shownName.empty() ? std::wstring(user.begin(), user.end()) : shownName,
                       context);
    return c;
  }
  // Contexts alive beyond those the test started with.
  long NewContexts() {
    return static_cast<long>(Directory().LiveContexts()) - static_cast<long>(baseContexts_);
  }

 private:
  size_t baseContexts_ = 0;
};

}  // namespace tvtest

// A string in a context's string form: the context must be known, and the
// field is the wire's UTF-16 string.
#include <gtest/gtest.h>

#include <string>

#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace {

TEST(TkcWireTest, StringsInTheContextsForm) {
  int32_t context = TKC_NO_CONTEXT;
  ASSERT_EQ(DS_OK, TKCCreateContext(nullptr, &context));
  const std::u16string name = u"Replica";
  char buf[64];
  char* w = buf;
  ASSERT_EQ(DS_OK, TKCWPutString(context, &w, buf + sizeof buf, reinterpret_cast<const uint16_t*>(name.c_str())));
  const char* r = buf;
  uint16_t back[16];
  ASSERT_EQ(DS_OK, WGetString(&r, w, 16, back));
  EXPECT_EQ(name, reinterpret_cast<const char16_t*>(back));
  EXPECT_EQ(w, r);

  // 4 + 16 bytes are needed; one fewer is refused without moving.
  w = buf;
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL,
            TKCWPutString(context, &w, buf + 19, reinterpret_cast<const uint16_t*>(name.c_str())));
  EXPECT_EQ(buf, w);
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TKCWPutString(context, &w, buf + sizeof buf, nullptr));

  ASSERT_EQ(DS_OK, TKCFreeContext(context));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT,
            TKCWPutString(context, &w, buf + sizeof buf, reinterpret_cast<const uint16_t*>(name.c_str())));
  EXPECT_EQ(buf, w);
}

}  // namespace

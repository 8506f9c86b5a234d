// Binaries and files: writing, closing, reading back, transfer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kel/kel.h"

namespace {

// Writes bytes to streams, then reads them back directly, by name through an element, or by path
// through a parser. A binary filled with write() is closed before it is read, because close()
// returns to the first byte; one filled by into() is read at once. ReadAll() depends on length(),
// so a stream that answers -1 has to be read into a buffer of known size instead.
KelBinary NewBinary() { return KelBinary(KelGetObject(0x40001, 0)); }

std::string ReadAll(KelIOStream s) {
  // A length of 0 or -1 skips the read and gives an empty string. Otherwise the string is cut to
  // the bytes really read, so a short read shows in the comparison.
  int n = s.length();
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  int got = n > 0 ? s.read(reinterpret_cast<signed char*>(out.data()), 0, n) : 0;
  out.resize(static_cast<size_t>(got));
  return out;
}

TEST(Binary, CloseRewindsAndLengthIsExact) {
  KelBinary b = NewBinary();
  ASSERT_TRUE(b != nullptr);
  // The explicit 4 is needed: built from the literal alone, the string would stop at the zero
  // after one byte.
  std::string bytes("a\0b\xff", 4);
  b.write(reinterpret_cast<signed char*>(bytes.data()), 0, 4);
  b.close();
  EXPECT_EQ(b.length(), 4);
  EXPECT_EQ(ReadAll(b), bytes);
  b.close();  // readers close too; the bytes can be read again from the first
  EXPECT_EQ(ReadAll(b), bytes);

  KelBinary empty = NewBinary();
  empty.close();
  EXPECT_EQ(empty.length(), 0);  // empty, not missing
  EXPECT_TRUE(empty != nullptr);
}

TEST(Binary, AttachedUnderItsNameAndFoundAgain) {
  KelDOMElement params(KelGetObject(0x40010, 0));
  KelBinary b = NewBinary();
  b.setNodeName(KelString("CM:UserName"));
  b.write(KelString("admin"));
  b.close();
  params.set(b);
  KelBinary found(params.get(KelString("CM:UserName")));
  ASSERT_TRUE(found != nullptr);
  EXPECT_EQ(ReadAll(found), "admin");
  EXPECT_TRUE(KelBinary(params.get(KelString("missing"))) == nullptr);
  // A plain element read as a stream gives its text.
  params.set(KelString("Plain"), KelString("text"));
  EXPECT_EQ(ReadAll(KelIOStream(params.get(KelString("Plain")))), "text");
}

TEST(Binary, IntoCopiesEverythingAndLeavesTheSourceReadable) {
  KelIOStream body(KelGetObject(0x40039, 0));  // a stream that does not tell its length
  body.write(KelString("<reply/>"));
  EXPECT_EQ(body.length(), -1);
  KelBinary fresh = NewBinary();
  // The argument is the source and the result is the number of bytes copied, 8 for <reply/>.
  EXPECT_EQ(fresh.into(body), 8);
  EXPECT_EQ(ReadAll(fresh), "<reply/>");
  signed char buf[8];
  EXPECT_EQ(body.read(buf, 0, 8), 8);  // still readable from its first byte
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "<reply/>");
}

TEST(File, ReadsByPathAndAMissingFileParsesAsNothing) {
  std::string path = ::testing::TempDir() + "kel_file_test.xml";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<config><module>x</module></config>", f);
  std::fclose(f);
  KelXMLParser parser(KelFactory::getObjectStatic(0x40035, 0));
  KelFile file(parser.getObject(0x40036));
  file.setPath(KelString(path.c_str()));
  KelDOMDocument doc = parser.buildObjects(file);
  ASSERT_TRUE(doc != nullptr);
  EXPECT_TRUE(doc.getDocumentElement().get(KelString("module")).getString().equals(KelString("x")));
  // Removing the file makes the same path the missing one for the second half.
  std::remove(path.c_str());
  KelFile gone(parser.getObject(0x40036));
  gone.setPath(KelString(path.c_str()));
  EXPECT_TRUE(parser.buildObjects(gone) == nullptr);
}

}  // namespace

/*
 * Checks how the operator token is read from the first line of a file, which contents and kinds of
 * file are refused and in what words, and how loose permissions are reported. The fixture gives
 * each test a directory of its own; write() puts a file there and its path goes to
 * router::readOperatorToken, whose result carries the token, an error and a flag for permissions.
 */
#include "router/operator_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class OperatorToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ym-token-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call replaces the same file. The mode is set by chmod after writing, because the umask
  // would otherwise decide which bits a new file gets.
  std::string write(const std::string& content, mode_t mode = 0600) {
    const std::string path = dir_ + "/token";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// Exactly the 32 bytes needed, so k32.substr(1) is one short.
const std::string k32 = "abcdefghijklmnopqrstuvwxyz012345";

TEST_F(OperatorToken, TheFirstLineWithoutItsLineEnd) {
  struct Case {
    std::string content;
    std::string token;
  };
  const Case cases[] = {
      {k32, k32},
      {k32 + "\n", k32},
      {k32 + "\r\n", k32},
      {k32 + "\nsecond line\n", k32},
      {"a b c " + k32 + "\n", "a b c " + k32},
      {std::string(60000, 'x') + "\n", std::string(60000, 'x')},
  };
  for (const Case& c : cases) {
    const auto read = router::readOperatorToken(write(c.content));
    EXPECT_FALSE(read.error) << read.error.text();
    EXPECT_EQ(read.token, c.token);
    EXPECT_FALSE(read.readableByOthers);
  }
}

TEST_F(OperatorToken, UnusableTokensAreRefusedWithTheReasonNeverTheToken) {
  struct Case {
    std::string content;
    std::string reason;
  };
  // The first line alone counts, so an empty one is refused though a good token follows. One "\r"
  // belongs to the line end: 31 bytes and "\r\n" stay 31 and do not pass as 32, while in "\r\r\n"
  // the other "\r" remains as a control byte.
  const Case cases[] = {
      {"", "the token is 0 bytes long, at least 32 are needed"},
      {"\n" + k32, "the token is 0 bytes long, at least 32 are needed"},
      {k32.substr(1) + "\n", "the token is 31 bytes long, at least 32 are needed"},
      {k32.substr(1) + "\r\n", "the token is 31 bytes long, at least 32 are needed"},
      {k32 + "\x01", "the token holds a control byte"},
      {k32 + "\r\r\n", "the token holds a control byte"},
      {" " + k32, "the token begins or ends with white space"},
      {k32 + "\t\n", "the token begins or ends with white space"},
      {std::string(70000, 'x'), "the first line is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.content);
    const auto read = router::readOperatorToken(path);
    ASSERT_TRUE(read.error) << c.reason;
    EXPECT_EQ(read.error.text(), "operator token file '" + path + "': " + c.reason);
    EXPECT_EQ(read.token, "");
  }
}

TEST_F(OperatorToken, MissingDirectoryAndUnreadableFiles) {
  auto read = router::readOperatorToken(dir_ + "/none");
  EXPECT_EQ(read.error.text(),
            "operator token file '" + dir_ + "/none': No such file or directory");
  read = router::readOperatorToken(dir_);
  EXPECT_EQ(read.error.text(), "operator token file '" + dir_ + "': is a directory");
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a plain blocking
  // open would hang the test.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  read = router::readOperatorToken(fifo);
  EXPECT_EQ(read.error.text(), "operator token file '" + fifo + "': is not a regular file");
  if (::geteuid() != 0) {  // root reads whatever the mode says
    const std::string path = write(k32, 0200);
    EXPECT_EQ(router::readOperatorToken(path).error.text(),
              "operator token file '" + path + "': Permission denied");
  }
}

TEST_F(OperatorToken, AFileOthersMayReadIsToldApart) {
  EXPECT_TRUE(router::readOperatorToken(write(k32, 0640)).readableByOthers);
  EXPECT_TRUE(router::readOperatorToken(write(k32, 0604)).readableByOthers);
  EXPECT_FALSE(router::readOperatorToken(write(k32, 0600)).readableByOthers);
  // The mode without owner write comes last, since a later write() could not reopen the file
  // unless run as root.
  EXPECT_FALSE(router::readOperatorToken(write(k32, 0400)).readableByOthers);
}

}  // namespace

// Inputs as messages show them, and input files as they are opened and read.
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/input_file.h"
#include "base/printable.h"

namespace sim {
namespace {

// Each malformed byte is escaped by itself, since a failed sequence consumes only its first byte.
// The surrogate case decodes ED A0 80 to 0xD800, which is refused, and A0 and 80 then fail as lead
// bytes.
TEST(Printable, ControlBytesAndBrokenUtf8AreEscapedAndTextIsNot) {
  struct Case {
    std::string in, out;
  };
  // The literals before "31m" are split because a hex escape takes in every hex digit that
  // follows. The NUL case passes a length, as a string built from a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"plain text, 100%", "plain text, 100%"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},  // retitle and clear
      {std::string("1\0ms", 4), "1\\x00ms"},                       // NUL does not cut it
      {"tab\there\r\n", "tab\\there\\r\\n"},
      {"\x7f", "\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // C1 CSI as UTF-8
      {"\x9b" "31m", "\\x9b31m"},           // C1 CSI as a raw byte
      {"\xc3", "\\xc3"},                    // cut sequence
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"\xef\xbb\xbf", "\xef\xbb\xbf"},     // a BOM is a printable code point
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}

// Gives each test an empty directory of its own, removed again afterwards.
class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("sinuvo-input-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended early under the same process id may have left files behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Removing entries needs write and search permission on the directory, not on the files, so
    // the file without permissions is no obstacle.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Returns the message of the refusal, or "opened" when the constructor succeeds. Other exception
  // types pass through and fail the test.
  std::string error_of(const std::string& file) const {
    try {
      InputFile input(file, "script");
      return "opened";
    } catch (const InputFileError& e) {
      return e.what();
    }
  }
  std::filesystem::path dir_;
};

TEST_F(InputFileTest, EveryRefusalNamesTheFileAndTheReason) {
  std::filesystem::create_directory(path("dir"));
  // The link points to itself, so resolving it never reaches a file.
  std::filesystem::create_symlink(path("loop"), path("loop"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::ofstream(path("locked")) << "x";
  std::filesystem::permissions(path("locked"), std::filesystem::perms::none);
  // Root is not held back by permission bits, so for root the locked file is expected to open.
  const bool root = geteuid() == 0;

  struct Case {
    std::string file, reason;
  };
  // The 300-character name exceeds the 255 bytes that common file systems allow for one name.
  const Case cases[] = {
      {path("missing"), "cannot open the script: No such file or directory"},
      {path("loop"), "cannot open the script: Too many levels of symbolic links"},
      {path(std::string(300, 'n')), "cannot open the script: File name too long"},
      {path("dir"), "the script is a directory, not a file"},
      {path("fifo"), "the script is a FIFO, not a file"},  // at once: nobody writes to it
      {"/dev/zero", "the script is a character device, not a file"},
      {path("locked"), root ? "opened" : "cannot open the script: Permission denied"},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.file);
    if (c.reason == "opened") {
      EXPECT_EQ(error, "opened");
      continue;
    }
    EXPECT_EQ(error, printable(c.file) + ": " + c.reason);
  }
}

TEST_F(InputFileTest, ReadsWholeFilesUpToTheLimitAndPartsAnywhere) {
  // The temporary stream closes at the end of this statement, so all ten bytes are written before
  // the file is opened and its size taken.
  std::ofstream(path("text"), std::ios::binary) << "0123456789";
  InputFile input(path("text"), "script");
  EXPECT_EQ(input.size(), 10u);
  EXPECT_EQ(input.read_all(10), "0123456789");
  try {
    (void)input.read_all(9);
    // Reached only if read_all(9) returns; without it a missing exception would pass unnoticed.
    ADD_FAILURE() << "read past the limit";
  } catch (const InputFileError& e) {
    EXPECT_STREQ(e.what(), (path("text") + ": the script is larger than 9 bytes (10 bytes)").c_str());
  }
  std::uint8_t part[3];
  // Offset 7 plus 3 bytes ends exactly at size 10, while the read from 8 would need an eleventh
  // byte and must throw.
  input.read(7, part);
  EXPECT_EQ(std::string(part, part + 3), "789");
  EXPECT_THROW(input.read(8, part), InputFileError);
}

TEST_F(InputFileTest, ANameWithEscapesIsShownEscaped) {
  // No such file is created: the failed open is enough to bring the name into a message. The
  // expected text holds a literal backslash, x, 1 and b in place of the escape byte.
  const std::string name = path("evil\x1b[2J");
  EXPECT_EQ(error_of(name), path("evil\\x1b[2J") + ": cannot open the script: No such file or directory");
}

}  // namespace
}  // namespace sim

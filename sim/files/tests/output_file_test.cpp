// Outputs replace the old file only when complete: every way a run can end either leaves
// the old bytes or puts the whole new file in place, never a mix or an empty file.
#include "files/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace sim::files {
namespace {

namespace fs = std::filesystem;

// Fixture with an empty directory per test. Tests compare both the contents and the complete list
// of names, so a leftover temporary file fails them even when the contents are right.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }

  fs::path file(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the directory: no temporary file may be left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> list;
    for (const auto& e : fs::directory_iterator(dir_)) list.push_back(e.path().filename());
    // Directory iteration has no defined order, so the list is sorted before tests compare it.
    std::sort(list.begin(), list.end());
    return list;
  }

  sim::testing::TempDir temp_{"sinuvo-files"};
  fs::path dir_;
};

TEST_F(OutputFileTest, TheOldFileStaysUntilCommitThenTheNewOneReplacesItWhole) {
  const fs::path path = file("run.vcd", "old contents");
  {
    // The inner block destroys the OutputFile before the last checks, so they see what remains
    // after both commit() and the destructor.
    OutputFile out("--vcd run.vcd", path);
    std::fputs("new contents", out.stream());
    // Without the flush the bytes could still sit in the stream's buffer, and the old contents
    // would prove nothing about where they are written.
    std::fflush(out.stream());
    EXPECT_EQ(slurp(path), "old contents");  // while the run goes on
    out.commit();
  }
  EXPECT_EQ(slurp(path), "new contents");
  EXPECT_EQ(names(), std::vector<std::string>{"run.vcd"});
}

TEST_F(OutputFileTest, DroppedWithoutCommitTheOldFileIsUntouchedAndNothingIsLeft) {
  // The old file is much longer than the seven bytes written below, so both a truncation and an
  // overwrite of its start would show.
  const fs::path path = file("console.bin", std::string(800, 'c'));
  {
    OutputFile out("--console-out console.bin", path);
    std::fputs("partial", out.stream());
  }
  EXPECT_EQ(slurp(path), std::string(800, 'c'));
  EXPECT_EQ(names(), std::vector<std::string>{"console.bin"});
}

TEST_F(OutputFileTest, UncreatableNameSaysWhyAndTouchesNothing) {
  fs::create_directory(dir_ / "sub");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir_ / "missing" / "x.wav", ": cannot create the file: No such file or directory"},
      {dir_ / "sub", ": cannot create the file: Is a directory"},
  };
  // Each constructor must throw. The first path has no parent directory, the second names a
  // directory, and the final listing shows that neither attempt left a file.
  for (const auto& c : cases) {
    try {
      OutputFile out("--wav " + c.path.string(), c.path);
      ADD_FAILURE() << c.path << " created";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "--wav " + c.path.string() + c.message);
    }
  }
  EXPECT_EQ(names(), std::vector<std::string>{"sub"});
}

TEST_F(OutputFileTest, AWriteErrorIsReportedWithItsReasonAtCommit) {
  OutputFile out("--report /dev/full", "/dev/full");
  // /dev/full refuses each write with ENOSPC, but fputs may only fill the buffer, so the test
  // relies on commit() to bring the error out.
  std::fputs("{}", out.stream());
  try {
    out.commit();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--report /dev/full: cannot write the file: No space left on device");
  }
}

TEST_F(OutputFileTest, DevicesAreWrittenDirectlyAndNeverReplaced) {
  OutputFile out("--vcd /dev/null", "/dev/null");
  std::fputs("discarded", out.stream());
  out.commit();
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  // Had commit() renamed a temporary file over the name, this would now be a regular file and not
  // a character device.
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OutputFileTest, ALinkIsFollowedAndStaysAndPermissionsAreKept) {
  const fs::path target = file("data.wav", "old");
  // 0640 differs from the 0644 a new file gets under the common umask 022, so the check below can
  // tell kept permissions from default ones.
  fs::permissions(target, fs::perms(0640));
  fs::create_symlink("data.wav", dir_ / "link.wav");
  {
    OutputFile out("--wav link.wav", dir_ / "link.wav");
    std::fputs("new", out.stream());
    out.commit();
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.wav"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(names(), (std::vector<std::string>{"data.wav", "link.wav"}));
}

TEST_F(OutputFileTest, ANewFileGetsTheUmasksPermissionsAndSeeksWork) {
  // The umask belongs to the whole process, so it is set for a known result (0666 & ~022 = 0644)
  // and put back afterwards for the other tests.
  const mode_t old_mask = umask(022);
  {
    OutputFile out("--wav new.wav", dir_ / "new.wav");
    std::fputs("xxxxDATA", out.stream());
    // Going back to offset 0 replaces only the four x's, so "xxxxDATA" ends as "RIFFDATA". An
    // append in place of the seek would give "xxxxDATARIFF".
    std::fseek(out.stream(), 0, SEEK_SET);  // a WAV header is patched at the end
    std::fputs("RIFF", out.stream());
    out.commit();
  }
  umask(old_mask);
  EXPECT_EQ(slurp(dir_ / "new.wav"), "RIFFDATA");
  EXPECT_EQ(fs::status(dir_ / "new.wav").permissions() & fs::perms::all, fs::perms(0644));
}

}  // namespace
}  // namespace sim::files

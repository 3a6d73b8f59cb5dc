// Outputs that would overwrite an input or each other are refused, whichever way the
// same file is named.
#include "files/distinct_files.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace sim::files {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test two inputs, fw.elf and s.txt, and one more name for each: a hard
// link and a symbolic link. check() turns the outcome of check_distinct() into a string, so a test
// can compare an acceptance and a refusal in the same way.
class DistinctFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    std::ofstream(dir_ / "fw.elf") << "image";
    std::ofstream(dir_ / "s.txt") << "wait 1ms\n";
    fs::create_hard_link(dir_ / "fw.elf", dir_ / "hard.elf");
    // The link text is relative, so it resolves against the directory holding the link, not the
    // working directory.
    fs::create_symlink("s.txt", dir_ / "soft.txt");
  }

  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // The message, or "" when the files are accepted.
  std::string check(std::vector<NamedFile> outputs) const {
    const std::vector<NamedFile> inputs = {{"the image", at("fw.elf")}, {"--script", at("s.txt")}};
    try {
      check_distinct(inputs, outputs);
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  sim::testing::TempDir temp_{"sinuvo-distinct"};
  fs::path dir_;
};

TEST_F(DistinctFiles, AnOutputOnAnInputIsRefusedHoweverItIsNamed) {
  // sub must exist, or the system could not resolve "sub/../fw.elf" to the image.
  fs::create_directories(dir_ / "sub");
  // hard.elf shares no path with fw.elf, only the inode, so comparing cleaned-up names alone would
  // miss it.
  for (const char* name : {"fw.elf", "./fw.elf", "sub/../fw.elf", "hard.elf"}) {
    const std::string message = check({{"--vcd", at(name)}});
    EXPECT_EQ(message, "--vcd " + at(name) + " is the same file as the image " + at("fw.elf") +
                           ": an output must not overwrite an input")
        << name;
  }
  EXPECT_NE(check({{"--console-out", at("soft.txt")}}).find("is the same file as --script"), std::string::npos);
}

TEST_F(DistinctFiles, TwoOutputsOnOneFileAreRefusedAlsoBeforeItExists) {
  // Neither name exists yet, so there is no inode to compare and the names themselves must be
  // found equal.
  EXPECT_EQ(check({{"--vcd", at("x")}, {"--wav", at("./x")}}),
            "--vcd " + at("x") + " and --wav " + at("./x") + " are the same file: give each output its own");
  std::ofstream(dir_ / "old.json") << "{}";
  fs::create_symlink("old.json", dir_ / "link.json");
  EXPECT_NE(check({{"--report", at("old.json")}, {"--plot", at("link.json")}}), "");
  fs::create_symlink("new.json", dir_ / "dangling");  // both would create new.json
  EXPECT_NE(check({{"--report", at("new.json")}, {"--plot", at("dangling")}}), "");
}

TEST_F(DistinctFiles, DistinctFilesAndDevicesPass) {
  EXPECT_EQ(check({{"--vcd", at("a.vcd")}, {"--wav", at("a.wav")}, {"--report", at("r.json")}}), "");
  // Sharing a device is no conflict, because writing to it overwrites nothing.
  EXPECT_EQ(check({{"--vcd", "/dev/null"}, {"--wav", "/dev/null"}}), "");
  EXPECT_EQ(check({{"--vcd", at("no/such/dir/a.vcd")}}), "");  // creating it says why
}

}  // namespace
}  // namespace sim::files

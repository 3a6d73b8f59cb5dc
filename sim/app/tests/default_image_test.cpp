// Which image sinuvo-sim takes when none is named: the installed one beside the program
// first, then the build tree's, else none.
#include "app/default_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class DefaultImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "prefix" / "bin");
    fs::create_directories(root_ / "build" / "firmware");
  }
  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "image";
  }
  sim::testing::TempDir temp_{"sinuvo-default-image"};
  fs::path root_;
};

TEST_F(DefaultImageTest, InstalledFirstThenTheBuildTreesThenNone) {
  const fs::path program = root_ / "prefix" / "bin" / "sinuvo-sim";
  const fs::path installed = root_ / "prefix" / "share" / "sinuvo" / "sinuvo.elf";
  const fs::path built = root_ / "build" / "firmware" / "sinuvo.elf";

  EXPECT_FALSE(sim::app::find_default_image(program, built).has_value());
  EXPECT_FALSE(sim::app::find_default_image(program, "").has_value());

  touch(built);
  auto found = sim::app::find_default_image(program, built);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, built);
  EXPECT_STREQ(found->origin, "build tree's");

  touch(installed);
  found = sim::app::find_default_image(program, built);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, installed);
  EXPECT_STREQ(found->origin, "installed");

  // A directory where the image should be is no image.
  fs::remove(installed);
  fs::create_directory(installed);
  EXPECT_EQ(sim::app::find_default_image(program, built)->path, built);
}

}  // namespace

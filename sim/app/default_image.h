#pragma once
// The image sinuvo-sim runs when none is named: the one installed beside the program
// (PREFIX/share/sinuvo/sinuvo.elf for PREFIX/bin/sinuvo-sim), else the one of the build
// tree the program was built in.
#include <filesystem>
#include <optional>
#include <string>

namespace sim::app {

struct DefaultImage {
  std::filesystem::path path;
  const char* origin;  // "installed" or "build tree's"
};

// `program` is this program's own file; `built` the build tree's image ("" for none).
std::optional<DefaultImage> find_default_image(const std::filesystem::path& program,
                                               const std::filesystem::path& built);
// The same for the running program and the image of the tree it was built in.
std::optional<DefaultImage> find_default_image();
// Where the two places are, for the message when neither has an image.
std::string default_image_places();

}  // namespace sim::app

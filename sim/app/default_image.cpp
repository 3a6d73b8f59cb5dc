/*
 * Looks for a firmware image beside the program first, then at a path fixed at compile time, and
 * tells which was found. File system errors on the way turn into an empty path or a false answer,
 * not an exception.
 */
#include "default_image.h"

#include <system_error>

#ifndef SINUVO_BUILT_IMAGE
#define SINUVO_BUILT_IMAGE ""
#endif

namespace sim::app {
namespace {

namespace fs = std::filesystem;

fs::path installed_beside(const fs::path& program) {
  return program.parent_path().parent_path() / "share" / "sinuvo" / "sinuvo.elf";
}

fs::path this_program() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error);
}

}  // namespace

std::optional<DefaultImage> find_default_image(const fs::path& program, const fs::path& built) {
  // Without the empty check, an unknown program path would become the relative
  // share/sinuvo/sinuvo.elf, looked up in the working directory.
  if (!program.empty() && is_file(installed_beside(program))) return DefaultImage{installed_beside(program), "installed"};
  if (is_file(built)) return DefaultImage{built, "build tree's"};
  return std::nullopt;
}

std::optional<DefaultImage> find_default_image() { return find_default_image(this_program(), SINUVO_BUILT_IMAGE); }

std::string default_image_places() {
  std::string places = installed_beside(this_program()).string();
  if (*SINUVO_BUILT_IMAGE) places += " or " + std::string(SINUVO_BUILT_IMAGE);
  return places;
}

}  // namespace sim::app

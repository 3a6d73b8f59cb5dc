/*
 * Reduces each path to an identity that can be compared, then checks every output against the
 * inputs and against the outputs before it. identity_of() describes an existing file by itself and
 * a missing one by its directory and name. It runs before the files are opened and creates
 * nothing, so a conflict is reported with the disk untouched.
 */
#include "files/distinct_files.h"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "files/output_file.h"

namespace sim::files {

namespace {

struct Identity {
  dev_t device;
  ino_t inode;
  std::string name;  // within the directory (device, inode) when the file does not exist yet
  bool shareable;    // a character device
  // shareable is left out, as it does not say which file this is; the callers test it separately.
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && name == o.name;
  }
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return Identity{st.st_dev, st.st_ino, "", S_ISCHR(st.st_mode)};
  // The path may be a link to a file that does not exist yet; following it gives the link and its
  // target the same identity.
  const std::string target = follow_links(path);
  const auto slash = target.rfind('/');
  // "out.vcd" lies in ".", "/out.vcd" in "/" and "a/out.vcd" in "a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (stat(dir.c_str(), &st) != 0) return std::nullopt;  // creating it will say why
  return Identity{st.st_dev, st.st_ino, name, false};
}

}  // namespace

void check_distinct(std::span<const NamedFile> inputs, std::span<const NamedFile> outputs) {
  std::vector<std::optional<Identity>> ids;
  for (const NamedFile& out : outputs) ids.push_back(identity_of(out.path));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Without an identity there is nothing to compare.
    if (!ids[i]) continue;
    for (const NamedFile& in : inputs) {
      const auto input = identity_of(in.path);
      if (input && *input == *ids[i] && !ids[i]->shareable)
        throw std::runtime_error(outputs[i].what + " " + outputs[i].path + " is the same file as " +
                                 in.what + " " + in.path + ": an output must not overwrite an input");
    }
    // Looking only at earlier outputs checks each pair once and never an output against itself.
    for (std::size_t j = 0; j < i; ++j)
      if (ids[j] && *ids[j] == *ids[i] && !ids[i]->shareable)
        throw std::runtime_error(outputs[j].what + " " + outputs[j].path + " and " + outputs[i].what +
                                 " " + outputs[i].path + " are the same file: give each output its own");
  }
}

}  // namespace sim::files

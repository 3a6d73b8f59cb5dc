#pragma once
// The files a run reads and writes must not overlap: an output that names an input would
// destroy it, two outputs on one file would leave a mix of both.
#include <span>
#include <string>

namespace sim::files {

struct NamedFile {
  std::string what;  // for messages: "--vcd", "the image"
  std::string path;
};

// Throws std::runtime_error with a one-line message when two outputs are the same file
// or an output is an input. Compared by device and inode, so "x", "./x", a symbolic
// link to x and a hard link of x are all the same file; an output not created yet is
// its directory's inode and its name. Character devices (/dev/null, a terminal) take
// any number of outputs.
void check_distinct(std::span<const NamedFile> inputs, std::span<const NamedFile> outputs);

}  // namespace sim::files

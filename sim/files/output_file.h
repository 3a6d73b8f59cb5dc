#pragma once
// A file a run writes, kept whole whatever becomes of the run: the bytes go to a
// temporary file beside the name, and commit() renames it over the name once complete.
// A run that fails, or an OutputFile dropped without commit(), removes the temporary
// file and leaves what was there before untouched.
//
// A symbolic link is followed: the file it names is replaced, the link stays. A name
// that exists and is not a regular file (/dev/null, a FIFO, a terminal) is written
// directly: there is nothing to keep whole there, and nothing may be renamed over it.
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace sim::files {

class OutputFile {
 public:
  // `label` starts every message, e.g. "--vcd run.vcd". Throws std::runtime_error
  // ("--vcd run.vcd: cannot create the file: Permission denied").
  OutputFile(std::string label, const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // A buffered stream into the file, seekable when the file is. A failed write is kept
  // with its reason and reported by commit().
  std::FILE* stream() const { return stream_; }
  // The descriptor under the stream, for a program that writes the file itself; flush
  // the stream first.
  int fd() const { return fd_; }
  const std::string& label() const { return label_; }

  // Completes the file: flushes, syncs, closes and renames it into place. Throws
  // std::runtime_error with the label and the reason when any write failed; the name
  // then keeps what it had before.
  void commit();

 private:
  static ssize_t write_cookie(void* self, const char* data, std::size_t size);
  static int seek_cookie(void* self, off64_t* offset, int whence);
  void discard();
  [[noreturn]] void fail(const std::string& what, int error);

  std::string label_;
  std::string target_;     // the name written, symbolic links resolved
  std::string temporary_;  // empty when the target is written directly
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  int write_error_ = 0;    // errno of the first failed write
  // Bytes written since the disk was last asked to take what is written (only a hint:
  // a failure shows at the sync before the rename).
  static constexpr std::size_t kWriteBackBytes = 1 << 20;
  std::size_t unqueued_ = 0;
};

// The file `path` stands for once symbolic links are followed; a link to nowhere gives
// the name it points at, so writing creates that file, as a shell's '>' would.
std::string follow_links(std::string path);

}  // namespace sim::files

/*
 * Opens a host file read-only, accepts it only if it is a regular file, and copies exact byte
 * ranges out of it. The size is taken once, at opening, and read_all relies on it for both its
 * limit check and its buffer. Problems detected here are thrown as InputFileError with the
 * printable path in front.
 */
#include "base/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/printable.h"

namespace sim {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

// A larger unit is used only when it divides evenly, so the text stays exact: 2097152 gives "2
// MB", 1536 stays "1536 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

InputFile::InputFile(const std::string& path, std::string_view what)
    : shown_(printable(path)), what_(what) {
  // Non-blocking, so that opening a FIFO nobody writes to returns at once.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) fail("cannot open the " + what_ + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd_, &st) != 0) fail("cannot read the " + what_ + ": " + std::strerror(errno));
  // Tested on the open descriptor, not the path, so the answer holds for the very file that is
  // read later.
  if (!S_ISREG(st.st_mode)) fail("the " + what_ + " is " + kind_of(st.st_mode) + ", not a file");
  size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

void InputFile::fail(const std::string& problem) const {
  throw InputFileError(shown_ + ": " + problem);
}

// Fills `out` completely or throws. pread may deliver less than asked, so the loop resumes at
// `done`; an empty span makes no call.
void InputFile::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      fail("the " + what_ + " ended early (changed while being read?)");
    } else if (errno != EINTR) {
      // EINTR does not get here: the loop retries from the same position.
      fail("cannot read the " + what_ + ": " + std::strerror(errno));
    }
  }
}

std::string InputFile::read_all(std::uint64_t max_bytes) const {
  if (size_ > max_bytes)
    fail("the " + what_ + " is larger than " + size_text(max_bytes) + " (" +
         std::to_string(size_) + " bytes)");
  // Bytes appended since opening are not returned.
  std::string text(static_cast<std::size_t>(size_), '\0');
  read(0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return text;
}

}  // namespace sim

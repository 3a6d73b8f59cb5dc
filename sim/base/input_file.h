#pragma once
// A file read as an input (the firmware image, a script): regular files only, so a FIFO
// with no writer, a terminal or /dev/zero is refused at once instead of blocking or
// being read without end, and read in parts of a size the caller bounds.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

// Its message is one line: "<file>: <what went wrong>: <the system's reason>".
struct InputFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class InputFile {
 public:
  // `what` names the input in messages ("image", "script"). Throws InputFileError.
  InputFile(const std::string& path, std::string_view what);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Fills `out` from `offset`; throws on a read error or when the file is shorter.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The whole file; throws when it is larger than `max_bytes`.
  std::string read_all(std::uint64_t max_bytes) const;
  // The path as messages show it.
  const std::string& shown() const { return shown_; }

 private:
  [[noreturn]] void fail(const std::string& problem) const;

  std::string shown_;
  std::string what_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// "32 KB", "4 MB", "1234 bytes": a size for messages.
std::string size_text(std::uint64_t bytes);

}  // namespace sim

#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim::observe {

// Live audio: raw 16-bit stereo frames streamed into a player program (aplay, or
// sox's play) that the host has.
class AudioOut {
 public:
  // Finds a player and checks that it can open an output device; on failure `error()`
  // holds a one-line reason and frames are dropped.
  explicit AudioOut(std::uint32_t rate_hz);
  // Streams into the given command instead (its standard input gets the raw frames).
  AudioOut(std::vector<std::string> command, std::uint32_t rate_hz);
  ~AudioOut();
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  void frame(std::int16_t left, std::int16_t right);
  void close();

 private:
  void start(std::vector<std::string> command);
  void flush();

  std::uint32_t rate_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace sim::observe

/*
 * Streams 16-bit stereo sound into the standard input of a child player process. Construction
 * either reaches start(), which makes a socket pair and spawns the player on one end, or leaves a
 * reason in error_. After that frame() gathers bytes and flush() sends them in chunks; while fd_
 * is -1, frames are dropped. close() ends the stream and reaps the child, and the destructor calls
 * it.
 */
#include "audio_out.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern "C" char** environ;

namespace sim::observe {

namespace {

// Starts `args` with its stdin on `in_fd` (-1: /dev/null) and its output discarded.
pid_t spawn(std::vector<std::string> args, int in_fd) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the program and gives its exit status, or -1 if it did not start or a signal ended it.
int run(std::vector<std::string> args) {
  const pid_t pid = spawn(std::move(args), -1);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

AudioOut::AudioOut(std::uint32_t rate_hz) : rate_(rate_hz) {
  const std::string rate = std::to_string(rate_hz);
  // aplay -l lists the cards; play opening the default device for no samples tells the same.
  if (run({"aplay", "-l"}) == 0) {
    start({"aplay", "-q", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r", rate});
  } else if (const int rc = run({"play", "-q", "-n", "trim", "0", "0"}); rc == 0) {
    start({"play", "-q", "-t", "raw", "-e", "signed", "-b", "16", "-L", "-c", "2", "-r", rate, "-"});
  } else if (rc > 0 || run({"aplay", "--version"}) >= 0) {
    // A player ran but could not open a device, or aplay exists without listing a card.
    error_ = "--audio: no audio output device on this host";
  } else {
    error_ = "--audio: no audio player found (install alsa-utils or sox)";
  }
}

AudioOut::AudioOut(std::vector<std::string> command, std::uint32_t rate_hz) : rate_(rate_hz) {
  start(std::move(command));
}

void AudioOut::start(std::vector<std::string> command) {
  // A socket rather than a pipe: send() with MSG_NOSIGNAL reports a player that went
  // away as an error instead of a SIGPIPE that would end the board.
  int fds[2];
  // Close-on-exec keeps the sending end out of the player, which would otherwise never see end of
  // input; the dup2 onto stdin clears the flag for its own end.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    error_ = "--audio: cannot connect to the player";
    return;
  }
  shutdown(fds[0], SHUT_RD);
  const std::string name = command.front();
  pid_ = spawn(std::move(command), fds[1]);
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "--audio: cannot start " + name;
    return;
  }
  fd_ = fds[0];
  // At 48000 Hz this is 960 frames of 4 bytes, 3840 bytes.
  buffer_.reserve(rate_ / 50 * 4);
}

AudioOut::~AudioOut() { close(); }

void AudioOut::flush() {
  std::size_t done = 0;
  while (fd_ >= 0 && done < buffer_.size()) {
    // Blocks while the socket is full, so the player's pace holds the caller back; a partial send
    // continues from done.
    const ssize_t n = send(fd_, buffer_.data() + done, buffer_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "--audio: the player stopped";
      ::close(fd_);
      fd_ = -1;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Keeps the capacity, which frame() uses as its threshold.
  buffer_.clear();
}

void AudioOut::frame(std::int16_t left, std::int16_t right) {
  if (fd_ < 0) return;
  for (std::int16_t v : {left, right}) {
    buffer_.push_back(static_cast<unsigned char>(v));
    // Low byte first: -2 is 0xFFFE and goes out as FE, FF.
    buffer_.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(v) >> 8));
  }
  if (buffer_.size() >= buffer_.capacity()) flush();  // every 20 ms of sound
}

void AudioOut::close() {
  if (fd_ >= 0) {
    flush();
    // flush() may have closed it already.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    // Comes after closing the socket: the player exits on end of input, so waiting first could
    // hang.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }
}

}  // namespace sim::observe

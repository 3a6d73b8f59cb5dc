#pragma once
// Runs another program for a test: arguments as given (no shell), standard input and
// output through pipes, standard error read line by line, ended by the test if needed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sim::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group to end
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    fcntl(stderr_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    stop();
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write_stdin(std::string_view bytes) { (void)!::write(stdin_, bytes.data(), bytes.size()); }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // Reads what is there on stdout and stderr, waiting up to `wait` for something.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
    drain(stdout_, out_);
    drain(stderr_, err_);
  }
  // Waits (bounded) until `text` has appeared on stdout or stderr from `from` on.
  bool wait_for(std::string_view text, std::chrono::seconds limit, bool on_stderr = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((on_stderr ? err_ : out_).find(text) != std::string::npos) return true;
      if (exited()) {
        pump(std::chrono::milliseconds(0));
        return (on_stderr ? err_ : out_).find(text) != std::string::npos;
      }
      pump(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits (bounded) for the program to end; its exit status, or nullopt if it did not.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pump(std::chrono::milliseconds(20));
      if (exited()) {
        pump(std::chrono::milliseconds(0));
        return status_;
      }
    }
    return std::nullopt;
  }
  void signal(int sig) {
    if (pid_ > 0 && !exited()) kill(-pid_, sig);
  }
  void stop() {
    if (pid_ <= 0 || exited()) return;
    signal(SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      signal(SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static void drain(int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(n));
  }
  bool exited() {
    if (reaped_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return reaped_;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string out_, err_;
};

// A terminal program in a detached tmux session of its own tmux server (so parallel
// tests do not share one): keys in, screen out.
class Tmux {
 public:
  // Starts `command` (a shell command line) on a screen of `width` x `height`.
  Tmux(std::string name, const std::string& command, int width = 120, int height = 30)
      : name_(std::move(name)) {
    started_ = tmux({"-f", "/dev/null", "new-session", "-d", "-s", name_, "-x", std::to_string(width),
                     "-y", std::to_string(height), command}) == 0;
  }
  ~Tmux() { tmux({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  bool started() const { return started_; }
  std::string capture() const {
    ChildProcess p({"tmux", "-L", name_, "capture-pane", "-p", "-t", name_});
    p.wait_exit(std::chrono::seconds(10));
    return p.out();
  }
  bool wait_screen(const std::string& text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Literal text, then named keys such as "Enter" or "C-c".
  void keys(const std::string& text) const { tmux({"send-keys", "-t", name_, "-l", text}); }
  void press(const std::string& key) const { tmux({"send-keys", "-t", name_, key}); }

 private:
  int tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", name_});
    ChildProcess p(args);
    return p.wait_exit(std::chrono::seconds(10)).value_or(-1);
  }

  std::string name_;
  bool started_ = false;
};

// True when `program` is found on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace sim::testing

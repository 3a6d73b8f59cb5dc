#pragma once
// The debugger's TCP port: one client at a time; the target is held while the client
// has it halted and runs in slices while it is resumed, the socket served between slices.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "debug/session.h"
#include "debug/target.h"

namespace sim::debug {

struct ServerOptions {
  std::string address = "127.0.0.1";  // loopback only unless the user names another
  std::uint16_t port = 0;              // 0: any free port (see port())
  bool wait_for_client = false;        // hold the target until a debugger resumes it
  // Replies the client has not taken yet are kept up to this much; a client that lets
  // more pile up is not reading and is dropped, so the board never waits on its socket.
  std::size_t max_unsent = 1 << 20;
  SessionOptions session;
};

class Server {
 public:
  using Log = std::function<void(const std::string& line)>;

  Server(Target& target, ServerOptions options, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false with a one-line `error` when that fails.
  bool listen(std::string& error);
  std::uint16_t port() const { return port_; }

  // Accepts a client and serves its packets, waiting up to `timeout_ms` for something
  // to arrive (0: only what is already there).
  void poll(int timeout_ms);
  // No debugger holds the target: it may run its next slice.
  bool target_may_run() const;
  bool client_connected() const { return session_ != nullptr; }
  // The target ran a slice that ended with `stop` (Stop::Kind::None: the slice ran out).
  void slice_done(const Stop& stop);

  // For a program with nothing else to do between slices: serves the port and runs the
  // target while `keep_going()` says so.
  void run(const std::function<bool()>& keep_going);

 private:
  void accept_client();
  void read_client();
  void send_to_client(std::string_view bytes);
  void flush_to_client();
  // Drops the client when sending failed or too much is waiting; true when it did.
  bool drop_if_send_failed();
  void drop_client(const std::string& why);

  Target& target_;
  ServerOptions options_;
  Log log_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::uint16_t port_ = 0;
  std::unique_ptr<Session> session_;
  bool held_ = false;  // halted with no debugger attached
  Stop held_for_{Stop::Kind::Reset};
  std::string unsent_;  // replies the client's socket has not taken yet
  std::string send_failed_;  // why the connection cannot be written to; empty while it can
};

}  // namespace sim::debug

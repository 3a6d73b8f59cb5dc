/*
 * Serves one debugger over TCP and runs the target in slices on the same thread. After listen()
 * has succeeded, run(), or a program's own loop, alternates between poll() and a slice of the
 * target, and passes the result to slice_done(). Received bytes go to the Session, whose replies
 * come back through send_to_client() into unsent_. A failure to send is only noted in
 * send_failed_; the client is dropped once the session's call has returned, since dropping
 * destroys the session. Between clients held_ decides whether the target runs.
 */
#include "debug/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::debug {
namespace {

// Adds the flag to those already set instead of replacing them.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string peer_name(const sockaddr_storage& peer) {
  // Stays "?" for any other address family.
  char host[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, host, sizeof host);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, host,
              sizeof host);
  }
  return host;
}

}  // namespace

Server::Server(Target& target, ServerOptions options, Log log)
    : target_(target), options_(std::move(options)), log_(std::move(log)) {
  held_ = options_.wait_for_client;
}

Server::~Server() {
  // The target outlives the server, so the debugger's points are taken out of it before the
  // session goes.
  if (session_) session_->remove_all_points();
  if (client_fd_ >= 0) flush_to_client();
  if (client_fd_ >= 0) close(client_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool Server::listen(std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options_.port);
  if (const int rc = getaddrinfo(options_.address.c_str(), service.c_str(), &hints, &found)) {
    error = "gdb address '" + options_.address + "': " + gai_strerror(rc);
    return false;
  }
  std::string last_error = "no usable address";
  // A name may resolve to several addresses; the first that can be bound and listened on is used.
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    // Lets a restarted program take the port while old connections to it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A debugger that reconnects at once must not wait for the previous connection to
    // be taken: room for a few in the queue.
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      listen_fd_ = fd;
      break;
    }
    // Read before close(), which may change errno.
    last_error = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    error = "gdb port " + options_.address + ":" + service + ": " + last_error;
    return false;
  }
  // A connection can vanish between poll() and accept; a blocking accept would then stall the
  // target.
  set_nonblocking(listen_fd_);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 the system picks one, so the real number is read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  log_("waiting for a debugger on " + options_.address + ":" + std::to_string(port_) +
       (held_ ? " (target held until it connects)" : ""));
  return true;
}

bool Server::target_may_run() const {
  // With a session its own state decides; held_ counts only while nobody is connected.
  if (session_) return session_->running();
  return !held_;
}

void Server::poll(int timeout_ms) {
  if (listen_fd_ < 0) return;
  // POLLOUT is asked for only with something to send. An idle socket is nearly always writable,
  // and the wait would end at once.
  const short client_events = unsent_.empty() ? POLLIN : POLLIN | POLLOUT;
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_fd_, client_events, 0}};
  const nfds_t count = client_fd_ >= 0 ? 2 : 1;
  if (::poll(fds, count, timeout_ms) <= 0) return;
  if (count == 2 && (fds[1].revents & POLLOUT)) {
    flush_to_client();
    // The client is gone here: client_fd_ is -1 and session_ is null, so nothing below may use
    // them.
    if (drop_if_send_failed()) return;
  }
  // A hang-up or error also goes to read_client(), where recv() tells what happened. Reading comes
  // before accepting, so a debugger that has just left makes room for the next in the same call.
  if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_client();
  if (fds[0].revents & POLLIN) accept_client();
}

void Server::accept_client() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Accepted and closed at once, so the second debugger sees an end instead of waiting in the
  // queue.
  if (client_fd_ >= 0) {
    log_("refused a second debugger from " + peer_name(peer) + ": one is connected");
    close(fd);
    return;
  }
  const int on = 1;
  // Replies are small and the debugger waits for each, so they must not be held back to be joined
  // with later ones.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client_fd_ = fd;
  // Leftovers of the previous connection must not reach this one.
  unsent_.clear();
  send_failed_.clear();
  // Attaching halts the core where it is, as a probe does.
  const Stop initial = held_ ? held_for_ : Stop{Stop::Kind::Attach};
  held_ = false;
  session_ = std::make_unique<Session>(
      target_, options_.session, [this](std::string_view bytes) { send_to_client(bytes); },
      log_, initial);
  log_("debugger connected from " + peer_name(peer));
}

void Server::read_client() {
  char buffer[4096];
  // A client that never stops sending still lets the target have its slices.
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t n = recv(client_fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      // May call send_to_client() before it returns, hence the check for a failed send right after
      // it.
      session_->receive(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (drop_if_send_failed()) return;
      switch (session_->ended()) {
        case Session::End::Detach: return drop_client("debugger detached");
        case Session::End::Kill:
          // Comes before the drop: the target keeps its points through a reset, and drop_client()
          // then removes them.
          target_.reset();
          return drop_client("debugger killed the program: board reset");
        case Session::End::None: break;
      }
      continue;
    }
    if (n == 0) return drop_client("connection closed by the debugger");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    return drop_client(std::string("connection lost: ") + std::strerror(errno));
  }
}

void Server::send_to_client(std::string_view bytes) {
  if (!send_failed_.empty()) return;
  unsent_.append(bytes);
  flush_to_client();
  // Measured after the flush, so only what the socket refused counts against the limit.
  if (send_failed_.empty() && unsent_.size() > options_.max_unsent)
    send_failed_ = "the debugger does not read its replies (" + std::to_string(unsent_.size()) +
                   " bytes waiting)";
}

void Server::flush_to_client() {
  // Never waits: what the socket does not take now goes out when poll() finds it writable.
  std::size_t sent = 0;
  while (sent < unsent_.size() && send_failed_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    const ssize_t n = send(client_fd_, unsent_.data() + sent, unsent_.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      send_failed_ = std::string("connection lost: ") + std::strerror(errno);
    }
  }
  // Only the sent front is cut off; the rest keeps its order for the next try.
  unsent_.erase(0, sent);
}

bool Server::drop_if_send_failed() {
  if (send_failed_.empty() || !session_) return false;
  // `why` refers to send_failed_ itself, so drop_client() must not clear it before logging;
  // accept_client() clears it for the next connection.
  drop_client(send_failed_);
  return true;
}

void Server::drop_client(const std::string& why) {
  flush_to_client();  // a last answer (to 'D', say) goes out if the socket takes it
  unsent_.clear();
  // Must precede the reset of session_, which owns the lists of points.
  session_->remove_all_points();
  session_.reset();
  close(client_fd_);
  client_fd_ = -1;
  held_ = false;
  log_(why + "; target runs on, waiting for the next debugger");
}

void Server::slice_done(const Stop& stop) {
  if (stop.kind == Stop::Kind::None) return;
  if (session_) {
    session_->stopped(stop);
    drop_if_send_failed();
    return;
  }
  // A halt with nobody attached: hold it for the next debugger to see.
  if (stop.kind == Stop::Kind::Bkpt || stop.kind == Stop::Kind::Lockup ||
      stop.kind == Stop::Kind::Fault || stop.kind == Stop::Kind::ErrorHandler) {
    held_ = true;
    held_for_ = stop;
  }
}

void Server::run(const std::function<bool()>& keep_going) {
  while (keep_going()) {
    if (target_may_run()) {
      poll(0);
      // Asked again because poll() may just have served an interrupt or accepted a debugger.
      if (target_may_run()) slice_done(target_.run_slice());
    } else {
      // Waits instead of spinning while the target is held; the 20 ms also limit how late
      // keep_going() is asked again.
      poll(20);
    }
  }
}

}  // namespace sim::debug

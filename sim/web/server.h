#pragma once
// The bench's HTTP and WebSocket server: serves the page's files from memory and keeps
// one WebSocket per browser tab. It runs its own thread; the board's thread talks to it
// only through post()ed messages one way and a locked inbox the other way, so a slow
// or stalled tab never holds up the board.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim::web {

// One file of the page, embedded in the program.
struct Asset {
  std::string_view path;  // "/", "/bench.js"
  std::string_view type;  // Content-Type
  std::string_view body;
};

// What the server hands to the board's side.
struct ClientEvent {
  enum class Kind : std::uint8_t { Connected, Message, Closed };
  Kind kind;
  std::uint64_t client;
  std::string text;  // Message: the text frame as received (size-bounded)
};

// A download the board's side produces on request (the body is built on its thread).
struct DownloadRequest {
  std::string name;  // one of the fixed names the server knows
  std::function<void(std::string body, std::string type)> respond;  // call once, any thread
};

class Server {
 public:
  static constexpr std::size_t kMaxMessage = 4096;           // bytes of one client message
  static constexpr std::size_t kDroppableBacklog = 256 << 10;  // frames wait behind at most this
  static constexpr std::size_t kMaxBacklog = 8 << 20;         // then the client is dropped
  static constexpr int kPortsTried = 32;

  struct Config {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8042;  // the first one tried; 0: any free one
    std::vector<Asset> assets;
    std::vector<std::string> downloads;  // names served under /download/
    std::function<void(const std::string&)> log;  // one line, no newline
  };

  // Binds (trying the next ports while taken) and starts the thread. Throws
  // std::runtime_error with a one-line message when no port can be had.
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;

  // Any thread. `droppable`: a frame that may be left out when the client lags.
  void send(std::uint64_t client, std::shared_ptr<const std::string> message, bool binary,
            bool droppable);

  // The board's side: everything that arrived since the last call.
  std::vector<ClientEvent> take_events();
  std::vector<DownloadRequest> take_downloads();

  // Counters for the report and tests.
  std::uint64_t frames_dropped() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Whether a request's Host and Origin name this server itself: the host an IP literal
// or "localhost" with the server's port (a DNS-rebinding name is neither), the Origin
// "http://" followed by that same host. An empty origin passes only when
// `origin_required` is false (plain page loads carry none).
bool host_allowed(std::string_view host, std::uint16_t port);
bool origin_allowed(std::string_view origin, std::string_view host, std::uint16_t port);

}  // namespace sim::web

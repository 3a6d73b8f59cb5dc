/*
 * Listens on one TCP port, serves assets from memory, turns an upgrade on /ws into a WebSocket
 * session and a known /download/ name into a request for the board's side. One thread runs the
 * io_context, so sessions and their map need no lock. Data leaves that thread through two vectors
 * behind a mutex, emptied by take_events() and take_downloads(); it comes in as handlers posted to
 * the io_context. A session lives as long as a pending handler or a download closure holds its
 * shared_ptr.
 */
#include "web/server.h"

#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <stdexcept>

namespace sim::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestHeader = 8 << 10;
// Applies to each request read and each response write. The read includes the wait for the next
// request, so an idle kept-alive connection ends after it too.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// "127.0.0.1:8042" -> ("127.0.0.1", 8042); "[::1]:8042" -> ("::1", 8042).
bool split_host(std::string_view host, std::string_view& name, std::uint16_t& port) {
  std::string_view rest;
  // For "[::1]:8042" the bracket closes at index 4, so name is substr(1, 3), "::1", and rest is
  // ":8042".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;  // browsers always send the port here
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (rest.size() < 2 || rest.front() != ':') return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), value);
  // from_chars stops at the first character that is no digit, so "8042x" leaves end short and
  // fails. "99999" parses, but the cast would turn it into 34463.
  if (ec != std::errc{} || end != rest.data() + rest.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  std::string_view name;
  std::uint16_t given = 0;
  if (!split_host(host, name, given) || given != port || name.empty()) return false;
  if (name == "localhost") return true;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(name), ec);
  return !ec;
}

bool origin_allowed(std::string_view origin, std::string_view host, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  const std::string_view origin_host = origin.substr(kScheme.size());
  return origin_host == host && host_allowed(origin_host, port);
}

struct Server::Impl {
  struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary;
  };

  class WsSession : public std::enable_shared_from_this<WsSession> {
   public:
    WsSession(Impl& server, tcp::socket socket, std::uint64_t id)
        : server_(server), ws_(std::move(socket)), id_(id) {}

    void start(http::request<http::string_body> request) {
      ws_.read_message_max(kMaxMessage);
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->server_.sessions[self->id_] = self;
        self->server_.push_event({ClientEvent::Kind::Connected, self->id_, {}});
        self->read();
      });
    }

    // Both limits are tested before this message is added, so the backlog may pass them by one
    // message: at 262144 bytes a droppable frame is still queued, at 262145 it is left out and
    // counted. Other messages go on being queued up to kMaxBacklog.
    void queue(const Outgoing& out, bool droppable) {
      if (closing_) return;
      if (droppable && backlog_ > kDroppableBacklog) {
        ++server_.dropped;
        return;
      }
      if (backlog_ > kMaxBacklog) {
        server_.log("bench: a tab that does not read its data was closed");
        close();
        return;
      }
      backlog_ += out.data->size();
      outbox_.push_back(out);
      // Size 1 means no write was running. Otherwise the completion handler in write_next()
      // reaches this message in turn, as the stream allows only one write at a time.
      if (outbox_.size() == 1) write_next();
    }

    // Drops the TCP connection without a WebSocket close frame. The session stays in the map until
    // its pending read fails and calls closed(); meanwhile closing_ makes queue() ignore new
    // messages.
    void close() {
      if (closing_) return;
      closing_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    }

   private:
    void read() {
      ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->closed();
        if (!self->ws_.got_text()) {
          self->reply_error("binary messages are not understood");
        } else {
          self->server_.push_event({ClientEvent::Kind::Message, self->id_,
                                    beast::buffers_to_string(self->buffer_.data())});
        }
        // Reads append to buffer_, so without this the next message would arrive behind the one
        // just handled.
        self->buffer_.consume(self->buffer_.size());
        self->read();
      });
    }

    // Puts text into the JSON unescaped, so it must hold no quotes, backslashes or control
    // characters.
    void reply_error(const std::string& text) {
      auto msg = std::make_shared<const std::string>(R"({"type":"error","message":")" + text + "\"}");
      queue({msg, false}, false);
    }

    // The message stays at the front of outbox_ until its write is done, because the write reads
    // from its string.
    void write_next() {
      ws_.binary(outbox_.front().binary);
      ws_.async_write(asio::buffer(*outbox_.front().data),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->closed();
                        self->backlog_ -= self->outbox_.front().data->size();
                        self->outbox_.pop_front();
                        if (!self->outbox_.empty()) self->write_next();
                      });
    }

    // The pending read and the pending write can both fail for one lost connection; gone_ lets
    // only the first of them erase the entry and report Closed.
    void closed() {
      if (gone_) return;
      gone_ = true;
      closing_ = true;
      server_.sessions.erase(id_);
      server_.push_event({ClientEvent::Kind::Closed, id_, {}});
    }

    Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::uint64_t id_;
    beast::flat_buffer buffer_;
    std::deque<Outgoing> outbox_;
    std::size_t backlog_ = 0;
    bool closing_ = false;
    bool gone_ = false;
  };

  // Serves one connection, one request at a time: read(), handle(), respond(), then read() again
  // if the response keeps the connection alive. A WebSocket upgrade takes the socket away and ends
  // this chain.
  class HttpSession : public std::enable_shared_from_this<HttpSession> {
   public:
    HttpSession(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void read() {
      // A parser takes a single message, so each request needs a fresh one with its limits set
      // again. buffer_ stays, as it may already hold the start of the next request.
      parser_.emplace();
      parser_->header_limit(kMaxRequestHeader);
      parser_->body_limit(kMaxMessage);
      stream_.expires_after(kRequestTimeout);
      http::async_read(stream_, buffer_, *parser_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return;
                         self->handle(self->parser_->release());
                       });
    }

   private:
    void handle(http::request<http::string_body> request) {
      const std::string host(request[http::field::host]);
      if (!host_allowed(host, server_.port)) {
        server_.log("bench: refused a request for host '" + printable(host) + "'");
        return respond(error(request, http::status::forbidden, "foreign host\n"));
      }
      if (websocket::is_upgrade(request)) {
        const std::string origin(request[http::field::origin]);
        if (request.target() != "/ws" || !origin_allowed(origin, host, server_.port)) {
          server_.log("bench: refused a WebSocket from origin '" + printable(origin) + "'");
          return respond(error(request, http::status::forbidden, "foreign origin\n"));
        }
        stream_.expires_never();
        auto ws = std::make_shared<WsSession>(server_, stream_.release_socket(), ++server_.next_id);
        ws->start(std::move(request));
        return;
      }
      if (request.method() != http::verb::get && request.method() != http::verb::head)
        return respond(error(request, http::status::method_not_allowed, "only GET\n"));
      const std::string_view target(request.target().data(), request.target().size());
      const std::string_view path = target.substr(0, target.find('?'));
      constexpr std::string_view kDownload = "/download/";
      if (path.starts_with(kDownload)) {
        const std::string name(path.substr(kDownload.size()));
        for (const auto& known : server_.downloads)
          if (known == name) return download(std::move(request), name);
        return respond(error(request, http::status::not_found, "no such download\n"));
      }
      for (const Asset& asset : server_.assets)
        if (asset.path == path) {
          http::response<http::string_body> res{http::status::ok, request.version()};
          res.set(http::field::content_type, std::string(asset.type));
          res.set(http::field::cache_control, "no-cache");
          res.set("X-Content-Type-Options", "nosniff");
          res.body() = std::string(asset.body);
          res.keep_alive(request.keep_alive());
          res.prepare_payload();
          // Cleared after prepare_payload(), so Content-Length still gives the size a GET would
          // return.
          if (request.method() == http::verb::head) res.body().clear();
          return respond(std::move(res));
        }
      return respond(error(request, http::status::not_found, "not found\n"));
    }

    // Returns with no read or write pending; the closure's self keeps the session and its socket
    // alive until the answer comes. The closure may run on another thread, so it only posts to the
    // stream's executor, where the response is built and written. No deadline runs until respond()
    // sets one.
    void download(http::request<http::string_body> request, const std::string& name) {
      auto self = shared_from_this();
      const unsigned version = request.version();
      const bool keep_alive = request.keep_alive();
      stream_.expires_never();
      server_.push_download(
          {name, [self, version, keep_alive, name](std::string body, std::string type) {
             asio::post(self->stream_.get_executor(),
                        [self, version, keep_alive, name, body = std::move(body), type = std::move(type)]() mutable {
                          http::response<http::string_body> res{http::status::ok, version};
                          res.set(http::field::content_type, type);
                          res.set(http::field::content_disposition,
                                  "attachment; filename=\"" + name + "\"");
                          res.body() = std::move(body);
                          res.keep_alive(keep_alive);
                          res.prepare_payload();
                          self->respond(std::move(res));
                        });
           }});
    }

    // Keeps a header value to one log line: at most 120 characters, with line breaks and other
    // unprintable bytes turned into '?'.
    static std::string printable(std::string_view text) {
      std::string out;
      for (const char c : text.substr(0, 120)) out += c >= 0x20 && c < 0x7F ? c : '?';
      return out;
    }

    static http::response<http::string_body> error(const http::request<http::string_body>& request,
                                                   http::status status, std::string text) {
      http::response<http::string_body> res{status, request.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = std::move(text);
      res.keep_alive(false);
      res.prepare_payload();
      return res;
    }

    void respond(http::response<http::string_body> res) {
      // async_write() keeps only a reference, so the session holds the response until the handler
      // has run and read keep_alive() from it.
      response_ = std::make_shared<http::response<http::string_body>>(std::move(res));
      stream_.expires_after(kRequestTimeout);
      http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec || !self->response_->keep_alive()) {
          beast::error_code ignored;
          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
          return;
        }
        self->read();
      });
    }

    Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
  };

  explicit Impl(Config config)
      : assets(std::move(config.assets)), downloads(std::move(config.downloads)),
        log_sink(std::move(config.log)), acceptor(io) {}

  void log(const std::string& line) {
    if (log_sink) log_sink(line);
  }

  // Each accept starts the next, even after a failed one; closing the acceptor gives
  // operation_aborted, which ends the chain.
  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<HttpSession>(*this, std::move(socket))->read();
      accept();
    });
  }

  void push_event(ClientEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  void push_download(DownloadRequest request) {
    std::lock_guard lock(mutex);
    pending_downloads.push_back(std::move(request));
  }

  // Everything below `mutex` belongs to the server's thread.
  std::vector<Asset> assets;
  std::vector<std::string> downloads;
  std::function<void(const std::string&)> log_sink;
  // Declared before the acceptor and the pending downloads, whose closures hold sockets on it, so
  // it is destroyed after them.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<WsSession>> sessions;
  std::atomic<std::uint64_t> dropped{0};
  std::thread thread;

  // Guards the two vectors after it, which the server's thread fills and the take functions empty.
  std::mutex mutex;
  std::vector<ClientEvent> events;
  std::vector<DownloadRequest> pending_downloads;
};

Server::Server(Config config) : impl_(std::make_unique<Impl>(config)) {
  Impl& m = *impl_;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config.address, ec);
  if (ec) throw std::runtime_error("--web " + config.address + ": not an IP address");
  const int tries = config.port == 0 ? 1 : kPortsTried;
  for (int i = 0; i < tries; ++i) {
    // From 65530 the seventh try would be 65536, which the cast turns into 0. The next line ends
    // the loop there, as binding to 0 would get an arbitrary free port.
    const auto port = static_cast<std::uint16_t>(config.port + i);
    if (config.port != 0 && port < config.port) break;  // wrapped past 65535
    tcp::acceptor acceptor(m.io);
    acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec) throw std::runtime_error("--web: cannot open a socket: " + ec.message());
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind({address, port}, ec);
    if (ec == asio::error::address_in_use) continue;
    if (ec) throw std::runtime_error("--web " + config.address + ":" + std::to_string(port) + ": " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("--web: cannot listen: " + ec.message());
    m.acceptor = std::move(acceptor);
    port_ = m.port = m.acceptor.local_endpoint().port();
    break;
  }
  if (port_ == 0)
    throw std::runtime_error("--web " + config.address + ":" + std::to_string(config.port) + ": that port and the " +
                             std::to_string(kPortsTried - 1) + " after it are taken");
  // Queued before the thread starts, since run() returns at once when it has no work. The checks
  // above throw while there is no thread yet that would need a join.
  m.accept();
  m.thread = std::thread([&m] { m.io.run(); });
}

Server::~Server() {
  Impl& m = *impl_;
  asio::post(m.io, [&m] {
    beast::error_code ec;
    m.acceptor.close(ec);
    for (auto& [id, weak] : m.sessions)
      if (auto s = weak.lock()) s->close();
  });
  // A moment for the closes to go out, then whatever is still pending is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.io.stop();
  if (m.thread.joinable()) m.thread.join();
}

std::string Server::url() const {
  std::string host = impl_->acceptor.local_endpoint().address().to_string();
  if (impl_->acceptor.local_endpoint().address().is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_) + "/";
}

void Server::send(std::uint64_t client, std::shared_ptr<const std::string> message, bool binary, bool droppable) {
  Impl& m = *impl_;
  asio::post(m.io, [&m, client, message = std::move(message), binary, droppable] {
    const auto it = m.sessions.find(client);
    if (it == m.sessions.end()) return;
    if (auto s = it->second.lock()) s->queue({message, binary}, droppable);
  });
}

// Swaps the vector out under the lock, so the server's thread never waits for the caller to work
// through the events.
std::vector<ClientEvent> Server::take_events() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->events, {});
}

std::vector<DownloadRequest> Server::take_downloads() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->pending_downloads, {});
}

std::uint64_t Server::frames_dropped() const { return impl_->dropped; }

}  // namespace sim::web

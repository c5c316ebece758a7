// The network side of the server: every use of Boost.Beast and Boost.Asio lives in this one file.
//
// Threads. One network thread runs the io_context: it accepts, reads and writes every socket, parses
// peers' messages and makes their writes. The only other thread that comes in is whichever one flushes
// the instance (OnFlush); it queues messages and posts work to the network thread, never touching a
// stream.
//
// Order. Every peer must see updates in the order the store applied them. A peer's write and its
// broadcast happen together under `peersMutex`, and a flush's broadcast holds it too and reads the
// entries' values afresh, so a flush taken before a peer's write can never overwrite that write at the
// peers. Messages go into each peer's own queue at once (under its `outMutex`), so the order of the
// queue is the order of the broadcasts.
//
// Liveness and consoles. Beast's own timeout pings a silent peer and closes the socket of one that stays
// silent; the pending read then fails and the session ends, as for any error. Which peers are consoles,
// and how many there are, is the network thread's alone; when the count drops to zero, the host's loss
// action runs there, as peer writes made and broadcast under `peersMutex` like a peer's own.
#include "quendle/Server.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Origin.h"
#include "Protocol.h"
#include "StaticFiles.h"
#include "quendle/Peer.h"

namespace qx {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using Message = std::shared_ptr<const std::string>;

// Peers that answer a close frame do so within milliseconds; Stop waits no longer than this for them.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// After a failed accept (out of file descriptors, say), wait a little before the next one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Largest single read of a peer's message; a message is read in such pieces up to the limit.
constexpr std::size_t kReadChunk = 16384;

Message MakeMessage(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string Endpoint(const std::string& address, uint16_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class Core;

// A TCP connection the core knows about, for the connection limit and for Stop.
class Connection {
 public:
  virtual ~Connection() = default;
  // Network thread: the server stops; close soon.
  virtual void Shutdown() = 0;
};

// One WebSocket peer, from its upgrade request on.
class PeerSession final : public Connection, public std::enable_shared_from_this<PeerSession> {
 public:
  PeerSession(Core& core, beast::tcp_stream&& stream);

  // Network thread: answers the upgrade; then snapshot and read loop, or the peer-limit close.
  void Start(http::request<http::empty_body> request);
  // Any thread, under core.peersMutex or on the network thread: queues a message for this peer.
  void Enqueue(Message message);
  void Shutdown() override;

 private:
  void OnAccepted(beast::error_code ec);
  void ReadMore();
  void OnRead(beast::error_code ec, std::size_t bytes);
  void HandleText(std::string_view text);
  // Network thread: this peer is a console or not; losing the last console runs the loss action.
  void SetConsole(bool console);
  void Pump();
  void OnWritten(beast::error_code ec);
  // Network thread: no more messages are queued; once what is kept is written, the close frame goes.
  void BeginClose(websocket::close_reason reason, bool dropQueued);
  void OnClosing();
  void End();
  // With outMutex held: forget every queued message but the one being written.
  void DropQueuedLocked();
  bool Closing();

  Core& core_;
  websocket::stream<beast::tcp_stream, false> ws_;  // no permessage-deflate: less code, no compression bombs
  beast::flat_buffer in_;
  net::steady_timer closeTimer_;
  // Network thread only.
  bool accepted_ = false;
  bool registered_ = false;
  bool closeTimerStarted_ = false;
  bool closeStarted_ = false;
  bool ended_ = false;
  bool console_ = false;

  // Guards the fields below: the queue is filled from any thread and drained on the network thread.
  std::mutex outMutex_;
  std::deque<Message> out_;
  std::size_t outBytes_ = 0;  // bytes of every message in out_, the one being written included
  bool writing_ = false;      // out_.front() is being written
  bool pumpPosted_ = false;
  bool closing_ = false;      // nothing more is queued; the close frame follows what is left
  websocket::close_reason closeReason_;
};

// A plain HTTP connection: static files, or the upgrade request that becomes a PeerSession.
class HttpConnection final : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Core& core, tcp::socket socket);
  void Start() { ReadRequest(); }
  void Shutdown() override { End(); }

 private:
  void ReadRequest();
  void OnHeader(beast::error_code ec);
  void Upgrade();
  void Serve(const http::request<http::empty_body>& request, bool keepAlive);
  http::response<http::string_body> Plain(http::status status, std::string body, unsigned version);
  template <class Body>
  void Send(http::response<Body> response, bool keepAlive);
  void End();

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<void> response_;  // the response being written
  bool ended_ = false;
};

class Core final : public FlushReceiver, public LogReceiver {
 public:
  Core(QuendleInstance instance, ServerSettings settings);
  ~Core() override { Stop(); }

  uint16_t port() const { return port_; }
  void Stop();
  // The flushing thread.
  void OnFlush(const std::vector<EntryInfo>& changes) override;
  // The posting thread: a new line of the message log goes to every peer.
  void OnLog(const LogLine& line) override;
  // With peersMutex held: the "log" message of the history for a new peer, or null if it is empty.
  Message LogHistoryLocked() const;

  // Network thread: the live-connection registry.
  void Track(const std::shared_ptr<Connection>& connection) { live_[connection.get()] = connection; }
  void Forget(Connection* connection);
  // With peersMutex held.
  void BroadcastLocked(const Message& message) {
    for (const auto& peer : peers) peer->Enqueue(message);
  }
  // Network thread, without peersMutex: the host's writes for a lost console.
  void ApplyConsoleLoss();

  // Declared first, destroyed last: handlers still queued when it goes own sessions, and destroying
  // those needs the io_context's services.
  net::io_context ioc{1};
  const ServerSettings settings;
  const QuendleInstance instance;
  const detail::StaticFiles files;
  bool stopping = false;  // network thread only
  std::size_t consoles = 0;  // network thread only: open peers whose role is console

  // Guards `peers`, and holds a peer's write together with its broadcast, and a flush's broadcast
  // (see the top of this file). Lock order: peersMutex, then a session's outMutex.
  std::mutex peersMutex;
  std::vector<std::shared_ptr<PeerSession>> peers;  // accepted, open peers, in the order they came
  uint64_t logSent = 0;  // seq of the last log line broadcast, or posted before we listened; peersMutex

 private:
  void Accept();
  void Shutdown();

  tcp::acceptor acceptor_{ioc};
  net::steady_timer acceptRetry_{ioc};
  net::steady_timer stopTimer_{ioc};
  uint16_t port_ = 0;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;  // network thread only

  std::mutex stopMutex_;  // serializes Stop
  std::thread thread_;
};

PeerSession::PeerSession(Core& core, beast::tcp_stream&& stream)
    : core_(core), ws_(std::move(stream)), in_(core.settings.maxMessageBytes + 1), closeTimer_(core.ioc) {}

void PeerSession::Start(http::request<http::empty_body> request) {
  // The WebSocket layer has its own timeouts; the TCP stream's would cut idle peers.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = core_.settings.closeTimeout;
  timeouts.idle_timeout = core_.settings.peerIdleTimeout.count() > 0
                              ? std::chrono::duration_cast<websocket::stream_base::duration>(core_.settings.peerIdleTimeout)
                              : websocket::stream_base::none();
  timeouts.keep_alive_pings = core_.settings.keepAlivePings;
  ws_.set_option(timeouts);
  // Beast's own limit would close a big message with 1009 before we could say why; ReadMore bounds the
  // message instead, and answers it with an error and a reason.
  ws_.read_message_max(0);
  ws_.auto_fragment(false);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

void PeerSession::OnAccepted(beast::error_code ec) {
  if (ec || ended_) return End();
  accepted_ = true;
  if (core_.stopping) return BeginClose({websocket::close_code::going_away, "server stopping"}, true);
  bool full = false;
  {
    std::lock_guard lock(core_.peersMutex);
    full = core_.peers.size() >= core_.settings.maxPeers;
    if (!full) {
      core_.peers.push_back(shared_from_this());
      registered_ = true;
      Enqueue(MakeMessage(detail::SnapshotMessage(core_.instance.GetEntryInfo())));
      if (Message history = core_.LogHistoryLocked()) Enqueue(std::move(history));
    }
  }
  if (full) {
    return BeginClose({websocket::close_code::try_again_later,
                       "too many peers: the limit is " + std::to_string(core_.settings.maxPeers)},
                      true);
  }
  ReadMore();
}

void PeerSession::ReadMore() {
  // Never more than one byte past the limit: that byte tells a message that is too big.
  const std::size_t room = core_.settings.maxMessageBytes + 1 - in_.size();
  ws_.async_read_some(in_.prepare(std::min(room, kReadChunk)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t bytes) { self->OnRead(ec, bytes); });
}

void PeerSession::OnRead(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    // During our own close handshake the close operation ends the session.
    if (!closeStarted_) End();
    return;
  }
  in_.commit(bytes);
  if (ended_ || Closing()) return;
  if (in_.size() > core_.settings.maxMessageBytes) {
    const std::string why = "message over " + std::to_string(core_.settings.maxMessageBytes) + " bytes";
    Enqueue(MakeMessage(detail::ErrorMessage(std::nullopt, why + "; send smaller messages")));
    return BeginClose({websocket::close_code::too_big, why}, false);
  }
  if (!ws_.is_message_done()) return ReadMore();
  if (ws_.got_binary()) {
    Enqueue(MakeMessage(detail::ErrorMessage(std::nullopt, "binary frames are not accepted; send JSON in text frames")));
  } else {
    HandleText(std::string_view(static_cast<const char*>(in_.data().data()), in_.size()));
  }
  in_.consume(in_.size());
  // Answering may have overfilled this peer's queue; then the close takes over the reading.
  if (!Closing()) ReadMore();
}

void PeerSession::HandleText(std::string_view text) {
  detail::PeerMessage message;
  try {
    message = detail::ParsePeerMessage(text, core_.settings.maxNameBytes);
  } catch (const std::exception& e) {
    // Nothing a peer sends may end the network thread.
    message.error = std::string("message could not be read: ") + e.what();
  }
  if (!message.error.empty()) return Enqueue(MakeMessage(detail::ErrorMessage(message.id, message.error)));
  using Kind = detail::PeerMessage::Kind;
  if (message.kind == Kind::kPing) return Enqueue(MakeMessage(detail::PongMessage(message.id)));
  if (message.kind == Kind::kHello) {
    SetConsole(message.console);
    if (message.id) Enqueue(MakeMessage(detail::AckMessage(*message.id)));
    return;
  }

  std::lock_guard lock(core_.peersMutex);
  const PeerWriteResult result = PeerWrite(core_.instance, message.name, message.value, {.retype = message.retype});
  if (!result.ok()) {
    const std::string why = result.message.empty() ? "the table refused the write" : result.message;
    return Enqueue(MakeMessage(detail::ErrorMessage(message.id, why)));
  }
  core_.BroadcastLocked(MakeMessage(detail::UpdateMessage({EntryInfo{0, message.name, message.value}})));
  if (message.id) Enqueue(MakeMessage(detail::AckMessage(*message.id)));
}

void PeerSession::SetConsole(bool console) {
  if (console == console_) return;
  console_ = console;
  if (console) {
    ++core_.consoles;
  } else if (--core_.consoles == 0) {
    core_.ApplyConsoleLoss();
  }
}

void PeerSession::Enqueue(Message message) {
  bool overflow = false;
  bool pump = false;
  {
    std::lock_guard lock(outMutex_);
    if (closing_) return;
    outBytes_ += message->size();
    out_.push_back(std::move(message));
    if (outBytes_ > core_.settings.maxQueuedBytes && out_.size() > 1) {
      overflow = closing_ = true;
      closeReason_ = {websocket::close_code::policy_error,
                      "peer does not read: over " + std::to_string(core_.settings.maxQueuedBytes) +
                          " bytes wait to be sent"};
      DropQueuedLocked();
    } else if (!writing_ && !pumpPosted_) {
      pump = pumpPosted_ = true;
    }
  }
  if (overflow) {
    net::post(core_.ioc, [self = shared_from_this()] { self->OnClosing(); });
  } else if (pump) {
    net::post(core_.ioc, [self = shared_from_this()] { self->Pump(); });
  }
}

void PeerSession::DropQueuedLocked() {
  const std::size_t keep = writing_ ? 1 : 0;
  while (out_.size() > keep) {
    outBytes_ -= out_.back()->size();
    out_.pop_back();
  }
}

bool PeerSession::Closing() {
  std::lock_guard lock(outMutex_);
  return closing_;
}

void PeerSession::Pump() {
  Message next;
  bool close = false;
  websocket::close_reason reason;
  {
    std::lock_guard lock(outMutex_);
    pumpPosted_ = false;
    if (ended_ || writing_) return;
    if (!out_.empty()) {
      writing_ = true;
      next = out_.front();
    } else if (closing_ && !closeStarted_) {
      closeStarted_ = close = true;
      reason = closeReason_;
    }
  }
  if (next) {
    ws_.async_write(net::buffer(*next), [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
      self->OnWritten(ec);
    });
  } else if (close) {
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->End(); });
  }
}

void PeerSession::OnWritten(beast::error_code ec) {
  {
    std::lock_guard lock(outMutex_);
    writing_ = false;
    outBytes_ -= out_.front()->size();
    out_.pop_front();
  }
  if (ec) return End();
  Pump();
}

void PeerSession::BeginClose(websocket::close_reason reason, bool dropQueued) {
  {
    std::lock_guard lock(outMutex_);
    if (closing_) return;
    closing_ = true;
    closeReason_ = std::move(reason);
    if (dropQueued) DropQueuedLocked();
  }
  OnClosing();
}

void PeerSession::OnClosing() {
  if (ended_) return;
  // A peer being closed is lost already: its last messages may take up to the close timeout.
  SetConsole(false);
  if (!closeTimerStarted_) {
    // A peer that takes neither its last messages nor the close frame is dropped.
    closeTimerStarted_ = true;
    closeTimer_.expires_after(core_.settings.closeTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->End();
    });
  }
  Pump();
}

void PeerSession::Shutdown() {
  if (!accepted_) return End();
  BeginClose({websocket::close_code::going_away, "server stopping"}, true);
}

void PeerSession::End() {
  if (ended_) return;
  ended_ = true;
  if (registered_) {
    std::lock_guard lock(core_.peersMutex);
    std::erase(core_.peers, shared_from_this());
  }
  {
    std::lock_guard lock(outMutex_);
    closing_ = true;
    DropQueuedLocked();
  }
  closeTimer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
  SetConsole(false);
  core_.Forget(this);
}

HttpConnection::HttpConnection(Core& core, tcp::socket socket)
    : core_(core), stream_(std::move(socket)), buffer_(core.settings.maxHeaderBytes) {}

void HttpConnection::ReadRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.settings.maxHeaderBytes, UINT32_MAX)));
  stream_.expires_after(core_.settings.httpIdleTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void HttpConnection::OnHeader(beast::error_code ec) {
  if (ended_ || core_.stopping) return End();
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return Send(Plain(http::status::request_header_fields_too_large, "request header too large\n", 11), false);
  }
  if (ec) return End();

  const auto& request = parser_->get();
  if (websocket::is_upgrade(request)) return Upgrade();
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = Plain(http::status::method_not_allowed, "only GET and HEAD are served\n", request.version());
    response.set(http::field::allow, "GET, HEAD");
    return Send(std::move(response), false);
  }
  // A request with a body is answered, but its body is not read: the connection ends after it.
  Serve(request, request.keep_alive() && parser_->is_done());
}

void HttpConnection::Upgrade() {
  const auto& request = parser_->get();
  if (PathOf(request.target()) != "/ws") {
    return Send(Plain(http::status::not_found, "not found\n", request.version()), false);
  }
  std::optional<std::string_view> origin;
  if (const auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
  if (!detail::IsOriginAllowed(origin, request[http::field::host], core_.settings.allowedOrigins)) {
    return Send(Plain(http::status::forbidden,
                      "this page's origin may not open a WebSocket here; allow it with the server's allowed origins\n",
                      request.version()),
                false);
  }
  // The connection becomes a peer: the session takes over the socket and the live-connection slot.
  auto session = std::make_shared<PeerSession>(core_, std::move(stream_));
  ended_ = true;
  core_.Forget(this);
  core_.Track(session);
  session->Start(parser_->release());
}

void HttpConnection::Serve(const http::request<http::empty_body>& request, bool keepAlive) {
  const detail::StaticFile* file = core_.files.Find(request.target());
  const int fd = file ? core_.files.Open(*file) : -1;
  http::file_body::value_type body;
  beast::error_code ec;
  if (fd >= 0) {
    beast::file opened;
    opened.native_handle(fd);
    body.reset(std::move(opened), ec);
  }
  if (fd < 0 || ec) return Send(Plain(http::status::not_found, "not found\n", request.version()), keepAlive);

  if (request.method() == http::verb::head) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, file->contentType);
    response.content_length(body.size());
    return Send(std::move(response), keepAlive);
  }
  http::response<http::file_body> response{http::status::ok, request.version()};
  response.set(http::field::content_type, file->contentType);
  response.body() = std::move(body);
  response.prepare_payload();
  Send(std::move(response), keepAlive);
}

http::response<http::string_body> HttpConnection::Plain(http::status status, std::string body, unsigned version) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

template <class Body>
void HttpConnection::Send(http::response<Body> response, bool keepAlive) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-cache");
  response.keep_alive(keepAlive);
  auto owned = std::make_shared<http::response<Body>>(std::move(response));
  response_ = owned;
  stream_.expires_after(core_.settings.httpIdleTimeout);
  http::async_write(stream_, *owned, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
    self->response_.reset();
    if (ec || !keepAlive || self->core_.stopping) return self->End();
    self->ReadRequest();
  });
}

void HttpConnection::End() {
  if (ended_) return;
  ended_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  core_.Forget(this);
}

Core::Core(QuendleInstance instance_, ServerSettings settings_)
    : settings(std::move(settings_)),
      instance(instance_),
      files(settings.staticDir.empty() ? detail::StaticFiles() : detail::StaticFiles(settings.staticDir)) {
  const std::string where = Endpoint(settings.address, settings.port);
  beast::error_code ec;
  const auto address = net::ip::make_address(settings.address == "localhost" ? "127.0.0.1" : settings.address, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": '" + settings.address + "' is not an IP address");
  const tcp::endpoint endpoint(address, settings.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();

  // Before the first peer can come, so that it gets every line posted so far. OnLog may already run.
  const uint64_t posted = AddLogReceiver(instance, this);
  {
    std::lock_guard lock(peersMutex);
    logSent = std::max(logSent, posted);
  }
  Accept();
  thread_ = std::thread([this] { ioc.run(); });
  AddFlushReceiver(instance, this);
}

void Core::Accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && !stopping) Accept();
      });
      return;
    }
    if (live_.size() >= settings.maxConnections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
      Track(connection);
      connection->Start();
    }
    Accept();
  });
}

void Core::Forget(Connection* connection) {
  live_.erase(connection);
  // Beast's own timers may still be pending for a while; once every connection is gone there is
  // nothing left worth running.
  if (stopping && live_.empty()) ioc.stop();
}

void Core::OnFlush(const std::vector<EntryInfo>& changes) {
  std::lock_guard lock(peersMutex);
  if (peers.empty()) return;
  // The values as they are now, not as the flush took them: a peer's write applied in between has
  // already been broadcast and must not be overwritten by an older local value.
  std::vector<EntryInfo> current;
  current.reserve(changes.size());
  for (const EntryInfo& change : changes) {
    if (auto value = QuendleEntry(change.entry).GetValue(); value && value->type() != QX_UNASSIGNED) {
      current.push_back(EntryInfo{change.entry, change.name, std::move(value)});
    }
  }
  if (!current.empty()) BroadcastLocked(MakeMessage(detail::UpdateMessage(current)));
}

void Core::ApplyConsoleLoss() {
  for (const EntryWrite& write : settings.onConsoleLoss) {
    std::lock_guard lock(peersMutex);
    const PeerWriteResult result = PeerWrite(instance, write.name, write.value);
    if (!result.ok()) {
      std::fprintf(stderr, "quendle: the write of %s for a lost console was refused: %s\n", write.name.c_str(),
                   result.message.c_str());
      continue;
    }
    BroadcastLocked(MakeMessage(detail::UpdateMessage({EntryInfo{0, write.name, write.value}})));
  }
}

void Core::OnLog(const LogLine& line) {
  std::lock_guard lock(peersMutex);
  logSent = line.seq;
  if (!peers.empty()) BroadcastLocked(MakeMessage(detail::LogMessage({line})));
}

Message Core::LogHistoryLocked() const {
  // Lines past logSent are still on their way to OnLog, which hands them to every peer, a new one too.
  std::vector<LogLine> history = instance.GetLog();
  std::erase_if(history, [this](const LogLine& line) { return line.seq > logSent; });
  return history.empty() ? nullptr : MakeMessage(detail::LogMessage(history));
}

void Core::Shutdown() {
  stopping = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [raw, weak] : live_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  for (const auto& connection : open) connection->Shutdown();
  if (live_.empty()) return ioc.stop();
  stopTimer_.expires_after(kStopGrace);
  stopTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) ioc.stop();
  });
}

void Core::Stop() {
  std::lock_guard lock(stopMutex_);
  if (!thread_.joinable()) return;
  RemoveFlushReceiver(instance, this);
  RemoveLogReceiver(instance, this);
  net::post(ioc, [this] { Shutdown(); });
  thread_.join();
  // Sessions still registered (dropped at the grace's end) go now, while the core is whole.
  std::lock_guard peersLock(peersMutex);
  peers.clear();
}

}  // namespace

struct Server::Impl {
  Impl(QuendleInstance instance, ServerSettings settings) : core(instance, std::move(settings)) {}
  Core core;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::unique_ptr<Server> Server::Start(QuendleInstance instance, ServerSettings settings) {
  if (!instance) throw std::invalid_argument("quendle: Server::Start needs an instance; it was given none");
  for (const EntryWrite& write : settings.onConsoleLoss) {
    if (write.name.empty() || !write.value || write.value->type() == QX_UNASSIGNED) {
      throw std::invalid_argument("quendle: a write of onConsoleLoss needs a name and a value; \"" + write.name +
                                  "\" lacks one");
    }
  }
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(instance, std::move(settings))));
}

uint16_t Server::port() const { return impl_->core.port(); }

void Server::Stop() { impl_->core.Stop(); }

}  // namespace qx

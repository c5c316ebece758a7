#include "WebSocketClient.h"

#include <csignal>
#include <optional>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qxcli {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A snapshot of a full table is far larger than any single write; this bounds what one message may
// make us hold in memory.
constexpr std::size_t kMaxMessageBytes = std::size_t(64) << 20;

constexpr const char* kListenHint =
    "is orvex-sim running? it listens on 127.0.0.1:7373 unless started with --listen";

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What a refused upgrade means, and what to do about it.
std::string UpgradeRefused(const websocket::response_type& response, bool tokenGiven) {
  std::string text = "the server answered HTTP " + std::to_string(response.result_int()) + " " +
                     EscapeText(std::string(response.reason())) + " instead of a WebSocket upgrade; ";
  if (response.result() == http::status::unauthorized) {
    return text + (tokenGiven ? "it refused the token: check --token or QX_TOKEN against the token in orvex-sim's "
                                "dashboard URL"
                              : "it wants a token: give --token or set QX_TOKEN to the token in orvex-sim's dashboard URL");
  }
  if (response.result() == http::status::too_many_requests) {
    return text + "too many wrong tokens came from this address; wait a little and give the right one";
  }
  return text + "check the path in --url (orvex-sim's is /ws)";
}

std::string Seconds(std::chrono::milliseconds d) { return FormatValue(double(d.count()) / 1000) + " s"; }

std::string CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1007: return "invalid data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1011: return "internal error";
    case 1013: return "try again later";
    default: return "";
  }
}

std::string ClosedText(int code, const std::string& reason) {
  std::string text = "the server closed the connection";
  if (code != 0) {
    const std::string name = CloseCodeName(code);
    text += " (" + std::to_string(code) + (name.empty() ? "" : " " + name) + ")";
  }
  if (!reason.empty()) text += ": " + EscapeText(reason);
  return text;
}

}  // namespace

ServerClosed::ServerClosed(int code, const std::string& reason)
    : std::runtime_error(ClosedText(code, reason)), code_(code) {}

// The connection's operations, whichever stream carries it.
struct WebSocketClient::Impl {
  virtual ~Impl() = default;
  virtual void Connect(const Url& url) = 0;
  // A new stream for the next Connect; whatever the last one was doing ends at once.
  virtual void Reset() = 0;
  virtual void Sleep(Clock::duration duration) = 0;
  virtual void Send(const std::string& text) = 0;
  virtual std::string Receive(std::optional<Clock::time_point> deadline) = 0;
  virtual void Close() = 0;
};

namespace {

// A WebSocket over plain TCP (ws://) or over TLS (wss://). All members are used on the caller's thread
// only, inside and between runs of `ioc`.
template <class Stream>
struct Client final : WebSocketClient::Impl {
  static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;
  using Options = WebSocketClient::Options;

  Client(std::string u, Options o) : url(std::move(u)), options(std::move(o)) {
    MakeStream();
    if (options.interruptible) signals.emplace(ioc, SIGINT, SIGTERM);
  }
  ~Client() override = default;

  std::string url;
  Options options;
  asio::io_context ioc;  // first, so that it outlives every I/O object below
  std::optional<asio::ssl::context> tls;  // wss: before the stream that uses it
  tcp::resolver resolver{ioc};
  // Made anew for each connection: a stream cannot be used again once it has closed.
  std::optional<Stream> ws;
  asio::steady_timer timer{ioc};
  asio::steady_timer pause{ioc};
  std::optional<asio::signal_set> signals;
  beast::flat_buffer buffer;

  unsigned generation = 0;  // of RunUntil calls, so that a stale timer or signal handler does nothing
  bool timedOut = false;
  bool interrupted = false;
  bool open = false;     // upgraded, and neither side has closed
  bool reading = false;  // a Receive waits
  bool closing = false;  // our close frame is on its way
  bool closeDone = false;
  bool sleeping = false;  // a Sleep waits

  Clock::time_point Deadline() const { return Clock::now() + options.timeout; }

  // The server's certificate is checked against --ca-file, or the system's authorities without one.
  void MakeStream() {
    if constexpr (kSecure) {
      if (!tls) {
        tls.emplace(asio::ssl::context::tls_client);
        tls->set_verify_mode(asio::ssl::verify_peer);
        error_code ec;
        if (options.caFile.empty()) {
          tls->set_default_verify_paths(ec);
        } else {
          tls->load_verify_file(options.caFile, ec);
        }
        if (ec) {
          throw UsageError("--ca-file " + options.caFile + ": cannot read a certificate there (" + ec.message() +
                           "); give the PEM file of orvex-sim's --tls-cert");
        }
      }
      ws.emplace(ioc, *tls);
    } else {
      ws.emplace(ioc);
    }
  }

  // Ends whatever is under way at once; the connection is of no further use.
  void Abort() {
    open = false;
    resolver.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }

  void StartClose() {
    closing = true;
    closeDone = false;
    ws->async_close(websocket::close_code::normal, [this](error_code) { closeDone = true; });
  }

  // A signal during a Receive closes politely (the pending read then ends with the server's close
  // frame); anywhere else it aborts.
  void OnSignal() {
    if (sleeping) {
      pause.cancel();
    } else if (reading && open && !closing) {
      StartClose();
    } else {
      Abort();
    }
  }

  // Runs the event loop until `done`. A deadline, when given, aborts everything under way when it
  // passes, and sets timedOut. Every operation completes once aborted, so this always returns.
  void RunUntil(const bool& done, std::optional<Clock::time_point> deadline) {
    const unsigned run = ++generation;
    timedOut = false;
    ioc.restart();
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([this, run](error_code ec) {
        if (!ec && run == generation) {
          timedOut = true;
          Abort();
        }
      });
    }
    if (signals) {
      signals->async_wait([this, run](error_code ec, int) {
        if (ec) return;
        interrupted = true;
        if (run == generation) OnSignal();
      });
    }
    while (!done && ioc.run_one() != 0) {
    }
    ++generation;
    timer.cancel();
    if (signals) signals->cancel();
    ioc.restart();
    ioc.poll();
  }

  void Close() override {
    if (!open || closing) return;
    StartClose();
    RunUntil(closeDone, Deadline());
    open = false;
  }

  void ThrowIfInterrupted() {
    if (!interrupted) return;
    Close();
    throw Interrupted();
  }

  [[noreturn]] void ConnectFailed(const std::string& why) {
    Abort();
    throw ConnectionError("cannot connect to " + url + ": " + why);
  }

  [[noreturn]] void Lost(const error_code& ec) {
    Abort();
    if (ec == beast::error::timeout) {
      throw ConnectionError("the server at " + url + " stopped answering (not even pings) for " +
                            Seconds(options.timeout * 2));
    }
    throw ConnectionError("lost the connection to " + url + ": " + ec.message());
  }

  void Sleep(Clock::duration duration) override {
    ThrowIfInterrupted();
    bool done = false;
    pause.expires_after(duration);
    pause.async_wait([&](error_code) { done = true; });
    sleeping = true;
    RunUntil(done, std::nullopt);
    sleeping = false;
    ThrowIfInterrupted();
  }

  void Reset() override {
    Abort();
    ioc.restart();
    ioc.poll();
    MakeStream();
    buffer.clear();
    closing = false;
    closeDone = false;
  }

  void Connect(const Url& target) override {
    ThrowIfInterrupted();
    const Clock::time_point deadline = Deadline();
    const std::string noAnswer = "no answer within " + Seconds(options.timeout) + "; " + kListenHint;

    error_code ec;
    bool done = false;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(target.host, target.port, [&](error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    RunUntil(done, deadline);
    ThrowIfInterrupted();
    if (timedOut) ConnectFailed(noAnswer);
    if (ec) ConnectFailed("cannot find host \"" + target.host + "\" (" + ec.message() + "); check the host in --url");

    done = false;
    beast::get_lowest_layer(*ws).async_connect(endpoints, [&](error_code e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    RunUntil(done, deadline);
    ThrowIfInterrupted();
    if (timedOut) ConnectFailed(noAnswer);
    if (ec) ConnectFailed(ec.message() + "; " + kListenHint);

    if constexpr (kSecure) {
      auto& stream = ws->next_layer();
      // The name the certificate must carry (an IP address, for a URL that names one), and the name a
      // server with several certificates picks by (never an IP address).
      stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
      error_code notAddress;
      asio::ip::make_address(target.host, notAddress);
      if (notAddress) SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str());
      done = false;
      stream.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
        ec = e;
        done = true;
      });
      RunUntil(done, deadline);
      ThrowIfInterrupted();
      if (timedOut) ConnectFailed("no TLS handshake within " + Seconds(options.timeout) + "; does orvex-sim serve wss (--tls-cert)?");
      if (ec) {
        const bool unverified = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
        ConnectFailed("the TLS handshake failed (" + ec.message() + "); " +
                      (unverified ? "trust orvex-sim's certificate with --ca-file (the PEM file of its --tls-cert), and "
                                    "name a host the certificate names"
                                  : "check that orvex-sim serves wss (--tls-cert), or use ws://"));
      }
    }

    const std::string authorization = options.token.empty() ? std::string() : "Bearer " + options.token;
    ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.set(http::field::user_agent, "qx");
      if (!authorization.empty()) request.set(http::field::authorization, authorization);
    }));
    ws->read_message_max(kMaxMessageBytes);
    websocket::response_type response;
    done = false;
    ws->async_handshake(response, target.hostHeader, target.target, [&](error_code e) {
      ec = e;
      done = true;
    });
    RunUntil(done, deadline);
    ThrowIfInterrupted();
    if (timedOut) ConnectFailed("no WebSocket upgrade within " + Seconds(options.timeout) + "; check that --url names orvex-sim's port");
    if (ec == websocket::error::upgrade_declined) ConnectFailed(UpgradeRefused(response, !options.token.empty()));
    if (ec) ConnectFailed("the WebSocket upgrade failed (" + ec.message() + "); check that --url names orvex-sim's port");

    // From here on Beast bounds the close handshake, and pings a silent server before giving up on it.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.timeout;
    limits.idle_timeout = options.timeout;
    limits.keep_alive_pings = true;
    ws->set_option(limits);
    ws->text(true);
    open = true;
  }

  void Send(const std::string& text) override {
    ThrowIfInterrupted();
    if (!open) throw ConnectionError("the connection to " + url + " is closed");
    error_code ec;
    bool done = false;
    ws->async_write(asio::buffer(text), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done, Deadline());
    ThrowIfInterrupted();
    if (timedOut) {
      throw ConnectionError("the server at " + url + " took no message for " + Seconds(options.timeout) +
                            "; it may be busy: try a longer --timeout");
    }
    if (ec) Lost(ec);
  }

  std::string Receive(std::optional<Clock::time_point> deadline) override {
    ThrowIfInterrupted();
    if (!open) throw ConnectionError("the connection to " + url + " is closed");
    error_code ec;
    bool done = false;
    buffer.clear();
    reading = true;
    ws->async_read(buffer, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    RunUntil(done, deadline);
    reading = false;
    if (closing) {
      // A signal arrived while we waited: finish the close it started.
      if (!closeDone) RunUntil(closeDone, Deadline());
      open = false;
      throw Interrupted();
    }
    ThrowIfInterrupted();
    if (timedOut) {
      throw ConnectionError("no reply from " + url + " within " + Seconds(options.timeout) +
                            "; the server may be busy: try a longer --timeout");
    }
    if (ec == websocket::error::closed) {
      open = false;
      const websocket::close_reason& reason = ws->reason();
      throw ServerClosed(reason.code, std::string(reason.reason.c_str(), reason.reason.size()));
    }
    if (ec == websocket::error::message_too_big) {
      Abort();
      throw ProtocolError("a message over " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
    }
    if (ec) Lost(ec);
    if (!ws->got_text()) {
      Close();
      throw ProtocolError("a binary message; the protocol has text messages only");
    }
    return beast::buffers_to_string(buffer.data());
  }
};

}  // namespace

WebSocketClient::WebSocketClient(std::string url, Options options) : url_(std::move(url)), options_(std::move(options)) {}

WebSocketClient::~WebSocketClient() { Close(); }

void WebSocketClient::Connect(const Url& url) {
  if (url.secure) {
    impl_ = std::make_unique<Client<SecureStream>>(url_, options_);
  } else {
    impl_ = std::make_unique<Client<PlainStream>>(url_, options_);
  }
  impl_->Connect(url);
}

void WebSocketClient::Reconnect(const Url& url) {
  if (!impl_) return Connect(url);
  impl_->Reset();
  impl_->Connect(url);
}

void WebSocketClient::Sleep(std::chrono::steady_clock::duration duration) {
  if (!impl_) throw ConnectionError("not connected to " + url_);
  impl_->Sleep(duration);
}

void WebSocketClient::Send(const std::string& text) {
  if (!impl_) throw ConnectionError("not connected to " + url_);
  impl_->Send(text);
}

std::chrono::steady_clock::time_point WebSocketClient::Deadline() const { return Clock::now() + options_.timeout; }

std::string WebSocketClient::Receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!impl_) throw ConnectionError("not connected to " + url_);
  return impl_->Receive(deadline);
}

void WebSocketClient::Close() noexcept {
  try {
    if (impl_) impl_->Close();
  } catch (...) {
    // Closing is a courtesy to the server; there is nothing to do if it fails.
  }
}

}  // namespace qxcli

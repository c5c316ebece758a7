// Connecting: resolving the host, TCP, for wss the TLS handshake with the server's certificate
// checked, and the WebSocket upgrade, each bounded by the timeout and each failure saying what to check.
#include "StreamClient.h"

#include <openssl/ssl.h>

#include <utility>

#include "Diagnosis.h"

namespace qxcli::detail {

// Called by the constructor and by each Reset. The TLS context is made once and kept, so the
// certificate file is read once, and an unreadable one already fails construction, before any
// network use. Only the stream is replaced each time.
template <class Stream>
void Client<Stream>::MakeStream() {
  if constexpr (kSecure) {
    if (!tls) {
      tls.emplace(asio::ssl::context::tls_client);
      // OpenSSL does not verify the server by default; without this line the handshake would
      // accept any certificate.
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

// The stream is closed afterwards, so another attempt needs Reset before Connect.
template <class Stream>
void Client<Stream>::ConnectFailed(const std::string& why) {
  Abort();
  throw ConnectionError("cannot connect to " + url + ": " + why);
}

// One deadline covers all the steps: with a timeout of 10 seconds, a lookup that takes 4 leaves 6
// for the rest. After each step the checks go interrupted, timed out, `ec`, in that order, because
// an abort also sets `ec` and would hide the real cause.
template <class Stream>
void Client<Stream>::Connect(const Url& target) {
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

  // Must be cleared before each step, or RunUntil would return at once with the operation still
  // pending.
  done = false;
  // Tries the resolved addresses in turn until one accepts, so `ec` reports a failure only when
  // none did.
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
      // OpenSSL packs the library and the reason into one number, so the reason is taken out
      // before comparing. It decides which of the two hints the user gets.
      const bool unverified = ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
      ConnectFailed("the TLS handshake failed (" + ec.message() + "); " +
                    (unverified ? "trust orvex-sim's certificate with --ca-file (the PEM file of its --tls-cert), and "
                                  "name a host the certificate names"
                                : "check that orvex-sim serves wss (--tls-cert), or use ws://"));
    }
  }

  const std::string authorization = options.token.empty() ? std::string() : "Bearer " + options.token;
  // The decorator is stored in the stream and runs when the handshake builds its request, so it
  // must be set first and holds its own copy of `authorization`. An empty token sends no such
  // header.
  ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
    request.set(http::field::user_agent, "qx");
    if (!authorization.empty()) request.set(http::field::authorization, authorization);
  }));
  // A larger message fails the read with message_too_big, which Receive turns into a
  // ProtocolError. Each new stream needs the limit again.
  ws->read_message_max(kMaxMessageBytes);
  websocket::response_type response;
  done = false;
  ws->async_handshake(response, target.hostHeader, target.target, [&](error_code e) {
    ec = e;
    done = true;
  });
  RunUntil(done, deadline);
  ThrowIfInterrupted();
  const bool tokenGiven = !options.token.empty();
  if (timedOut) ConnectFailed(UpgradeUnanswered("no WebSocket upgrade within " + Seconds(options.timeout), tokenGiven));
  // Only when the server answered but declined is there a status and reason in `response` to
  // report.
  if (ec == websocket::error::upgrade_declined) ConnectFailed(UpgradeRefused(response.result_int(), response.reason(), tokenGiven));
  if (ec) ConnectFailed(UpgradeUnanswered("the WebSocket upgrade failed (" + ec.message() + ")", tokenGiven));

  // From here on Beast bounds the close handshake, and pings a silent server before giving up on it.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options.timeout;
  limits.idle_timeout = options.timeout;
  limits.keep_alive_pings = true;
  ws->set_option(limits);
  // Marks what Send writes as text messages, the only sort Receive accepts in return.
  ws->text(true);
  // Set last: until here Send and Receive refuse to work, and a signal aborts instead of starting
  // a WebSocket close.
  open = true;
}

// StreamClient.cpp instantiates the struct without seeing these two definitions, so without these
// lines the link would fail.
template void Client<PlainStream>::MakeStream();
template void Client<SecureStream>::MakeStream();
template void Client<PlainStream>::Connect(const Url&);
template void Client<SecureStream>::Connect(const Url&);

}  // namespace qxcli::detail

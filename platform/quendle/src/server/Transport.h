// The two ways a connection's bytes travel: plain TCP, or TLS over it (ServerSettings::tlsCertificateFile,
// Beast's SSL stream over OpenSSL). The HTTP connection and the peer session are templates over one of
// these, each compiled for both (explicit instantiations at the end of their .cpp files): the plain path
// is the very code it was before TLS came.
#pragma once

#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Net.h"

namespace quendle::detail {

using TcpStream = beast::basic_stream<tcp, Executor>;
using TlsStream = beast::ssl_stream<TcpStream>;

struct PlainTransport {
  static constexpr bool kSecure = false;
  /// What the HTTP connection reads and writes: Beast's TCP stream, for its timeouts.
  using HttpStream = TcpStream;
  /// What a peer's WebSocket runs on: the bare socket (no TCP-stream state of Beast's under a peer).
  using PeerStream = Socket;
  static HttpStream MakeHttpStream(Socket&& socket, net::ssl::context*) { return HttpStream(std::move(socket)); }
  static PeerStream ForPeer(HttpStream& stream) { return stream.release_socket(); }
  static TcpStream& Tcp(HttpStream& stream) { return stream; }
  static Socket& Raw(HttpStream& stream) { return stream.socket(); }
  static Socket& RawPeer(PeerStream& stream) { return stream; }
};

struct TlsTransport {
  static constexpr bool kSecure = true;
  using HttpStream = TlsStream;
  /// The TLS session goes on whole; Beast's WebSocket timeouts take over from the TCP stream's.
  using PeerStream = TlsStream;
  static HttpStream MakeHttpStream(Socket&& socket, net::ssl::context* tls) { return HttpStream(TcpStream(std::move(socket)), *tls); }
  static PeerStream ForPeer(HttpStream& stream) {
    stream.next_layer().expires_never();
    return std::move(stream);
  }
  static TcpStream& Tcp(HttpStream& stream) { return stream.next_layer(); }
  static Socket& Raw(HttpStream& stream) { return stream.next_layer().socket(); }
  static Socket& RawPeer(PeerStream& stream) { return stream.next_layer().socket(); }
};

}  // namespace quendle::detail

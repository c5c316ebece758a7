#include "Core.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <pthread.h>

#include <boost/asio/post.hpp>

#include <openssl/ssl.h>

#include "Access.h"
#include "HttpConnection.h"

namespace quendle::detail {
namespace {

// Peers that answer a close frame do so within milliseconds; Stop waits no longer than this for them.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// After a failed accept (out of file descriptors, say), wait a little before the next one.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string Endpoint(const std::string& address, uint16_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

Core::Core(QuendleInstance instance, ServerSettings settings)
    : contexts_(MakeContexts(settings.networkThreads)),
      keepRunning_(KeepRunning(contexts_)),
      settings_(std::move(settings)),
      instance_(instance),
      files_(settings_.staticDir.empty() ? StaticFiles() : StaticFiles(settings_.staticDir)) {
  const std::string where = Endpoint(settings_.address, settings_.port);
  beast::error_code ec;
  const auto address = net::ip::make_address(settings_.address == "localhost" ? "127.0.0.1" : settings_.address, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": '" + settings_.address + "' is not an IP address");
  const tcp::endpoint endpoint(address, settings_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
  site_.accessToken = settings_.accessToken;
  site_.cookieName = AccessCookieName(port_);
  site_.secure = tls_.has_value();

  // Before the first peer can come, so that it gets every line posted so far. OnLog may already run.
  hub_.LogPostedUpTo(AddLogReceiver(instance_, this));
  hub_.SetReleaseScheduler([this](Hub::Clock::time_point at) { net::post(strand_, [this, at] { ReleaseAt(at); }); });
  net::post(strand_, [this] { Accept(); });
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    threads_.emplace_back([this, i] { contexts_[i]->run(); });
    // Named, so that a profile of the host tells its network threads apart.
    pthread_setname_np(threads_.back().native_handle(), "quendle-net");
  }
  AddFlushReceiver(instance_, this);
}

std::optional<net::ssl::context> Core::MakeTls(const ServerSettings& settings) {
  if (settings.tlsCertificateFile.empty()) return std::nullopt;
  net::ssl::context tls(net::ssl::context::tls_server);
  // TLS 1.2 and newer only; OpenSSL's defaults choose the ciphers.
  tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 |
                  net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
  beast::error_code ec;
  tls.use_certificate_chain_file(settings.tlsCertificateFile, ec);
  if (ec) {
    throw std::runtime_error("cannot use the TLS certificate " + settings.tlsCertificateFile + ": " + ec.message() +
                             "; give a PEM certificate");
  }
  tls.use_private_key_file(settings.tlsPrivateKeyFile, net::ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("cannot use the TLS key " + settings.tlsPrivateKeyFile + ": " + ec.message() +
                             "; give the PEM private key of the certificate");
  }
  if (SSL_CTX_check_private_key(tls.native_handle()) != 1) {
    throw std::runtime_error("the TLS key " + settings.tlsPrivateKeyFile + " is not the key of the certificate " +
                             settings.tlsCertificateFile);
  }
  return tls;
}

std::vector<std::unique_ptr<net::io_context>> Core::MakeContexts(std::size_t count) {
  std::vector<std::unique_ptr<net::io_context>> made;
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) made.push_back(std::make_unique<net::io_context>(1));
  return made;
}

std::vector<Core::Guard> Core::KeepRunning(const std::vector<std::unique_ptr<net::io_context>>& of) {
  std::vector<Guard> guards;
  for (const auto& context : of) guards.push_back(net::make_work_guard(*context));
  return guards;
}

void Core::StopContexts() {
  for (const auto& context : contexts_) context->stop();
}

void Core::Accept() {
  // Each connection runs on one thread's context, which its session keeps.
  net::io_context& context = *contexts_[(nextContext_++ / kPeersPerThreadGroup) % contexts_.size()];
  acceptor_.async_accept(context.get_executor(), [this](beast::error_code ec, Socket socket) {
    if (connections_.Stopping()) return;
    if (ec) {
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && !connections_.Stopping()) Accept();
      });
      return;
    }
    beast::error_code ignored;
    if (!connections_.MakeRoom()) {
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls_) {
        Take(std::make_shared<HttpConnection<TlsTransport>>(shared_, std::move(socket)));
      } else {
        Take(std::make_shared<HttpConnection<PlainTransport>>(shared_, std::move(socket)));
      }
    }
    Accept();
  });
}

template <class Connection>
void Core::Take(const std::shared_ptr<Connection>& connection) {
  connections_.Track(connection);
  // Pending from now, here on the core's strand: the oldest is the one that came first, whichever
  // network thread each connection runs on.
  connections_.AddPending(connection);
  // On the connection's thread, as everything it does.
  net::post(connection->executor(), [connection] { connection->Start(); });
}

void Core::OnFlush(const std::vector<EntryInfo>& changes) {
  // The caller may hold its own lock: the JSON is built on the network side.
  if (!hub_.HasPeers()) return;
  net::post(strand_, [this, taken = hub_.TakeFlush(changes)]() mutable { hub_.BroadcastFlush(taken); });
}

void Core::ReleaseAt(Hub::Clock::time_point at) {
  if (releaseAt_ && *releaseAt_ <= at) return;
  releaseAt_ = at;
  // Setting the time cancels the wait for a later one, whose handler then does nothing.
  releaseTimer_.expires_at(at);
  releaseTimer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    releaseAt_.reset();
    if (const auto next = hub_.ReleaseDue(Hub::Clock::now())) ReleaseAt(*next);
  });
}

void Core::OnLog(const LogLine& line) {
  net::post(strand_, [this, line] { hub_.BroadcastLog(line); });
}

void Core::Shutdown() {
  const std::vector<std::shared_ptr<Connection>> open = connections_.Stop();
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  releaseTimer_.cancel();
  if (open.empty()) return StopContexts();
  for (const auto& connection : open) connection->Shutdown();
  stopTimer_.expires_after(kStopGrace);
  stopTimer_.async_wait([this](beast::error_code ec) {
    if (!ec) StopContexts();
  });
}

void Core::Stop() {
  std::lock_guard lock(stopMutex_);
  if (threads_.empty()) return;
  RemoveFlushReceiver(instance_, this);
  RemoveLogReceiver(instance_, this);
  net::post(strand_, [this] { Shutdown(); });
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Route answers still to come are dropped from now on, before the io_contexts go.
  routeGate_->Close();
  // Sessions still registered (dropped at the grace's end) go now, while the core is whole.
  hub_.Clear();
}

}  // namespace quendle::detail

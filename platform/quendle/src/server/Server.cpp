// The public face of the server (quendle/Server.h): the checks of its settings, and the core that runs it
// (Core.h), whose files each hold one job: Net.h (the Asio and Beast names), MessageQueue.h, Outbox.h,
// Hub.h, Connections.h, PeerSession.h, HttpConnection.h, and the socket-free decoders beside them
// (Protocol.h, HttpAnswer.h, FrameCheck.h).
#include "quendle/Server.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Access.h"
#include "Core.h"

namespace quendle {

// Owns the core by value, so destroying a Server's Impl destroys the core with it. The settings
// are moved in, so only the core's copy remains after Start has checked them.
struct Server::Impl {
  Impl(QuendleInstance instance, ServerSettings settings) : core(instance, std::move(settings)) {}
  detail::Core core;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Runs Stop again even if the host already called it, so Core::Stop has to bear a repeated call.
// The body runs before impl_ is destroyed, so the core is still whole while it stops.
Server::~Server() { Stop(); }

// Every check here comes before the Impl is built, so a refused setting throws
// std::invalid_argument before a core exists.
std::unique_ptr<Server> Server::Start(QuendleInstance instance, ServerSettings settings) {
  if (!instance) throw std::invalid_argument("quendle: Server::Start needs an instance; it was given none");
  // Equal marks pass; only a resume mark above the pause mark is refused.
  if (settings.resumeReadingBytes > settings.pauseReadingBytes) {
    throw std::invalid_argument("quendle: resumeReadingBytes is over pauseReadingBytes; give a resume mark at or below the pause mark");
  }
  if (settings.networkThreads == 0) {
    throw std::invalid_argument("quendle: networkThreads is 0; give the server at least one network thread");
  }
  if (settings.maxPendingConnections == 0) {
    throw std::invalid_argument("quendle: maxPendingConnections is 0; no connection could make its request");
  }
  // An empty token skips the check, so leaving it unset is not an error here.
  if (!settings.accessToken.empty()) {
    if (const auto problem = detail::AccessTokenProblem(settings.accessToken)) {
      throw std::invalid_argument("quendle: accessToken is not a token: " + *problem);
    }
  }
  // Comparing the two empty() results refuses exactly the mixed case: both files named passes, and
  // so does neither.
  if (settings.tlsCertificateFile.empty() != settings.tlsPrivateKeyFile.empty()) {
    throw std::invalid_argument("quendle: TLS needs both a certificate and its private key; one of them is missing");
  }
  // An empty prefix fails starts_with too, so a route for the whole site has to say "/".
  for (const HttpRoute& route : settings.routes) {
    if (!route.prefix.starts_with("/") || !route.handler) {
      throw std::invalid_argument("quendle: a route needs a prefix that starts with '/' and a handler; \"" + route.prefix +
                                  "\" lacks one");
    }
  }
  // The null test must come before type(), which dereferences the value. A value of type
  // QX_UNASSIGNED counts as none.
  for (const EntryWrite& write : settings.onConsoleLoss) {
    if (write.name.empty() || !write.value || write.value->type() == QX_UNASSIGNED) {
      throw std::invalid_argument("quendle: a write of onConsoleLoss needs a name and a value; \"" + write.name +
                                  "\" lacks one");
    }
  }
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(instance, std::move(settings))));
}

// The switch has no default, so a compiler can warn when a new kind lacks a name; the return after
// it covers a number outside the enumerators.
const char* PeerEventName(PeerEvent::Kind kind) {
  switch (kind) {
    case PeerEvent::Kind::kConnect: return "connect";
    case PeerEvent::Kind::kHello: return "hello";
    case PeerEvent::Kind::kLost: return "lost";
    case PeerEvent::Kind::kLeave: return "leave";
    case PeerEvent::Kind::kConsoleLoss: return "console_loss";
  }
  return "unknown";
}

// hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1, which
// Start accepts. A machine reporting 16 gets 4.
std::size_t DefaultNetworkThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

// The line is put together first and written with one fwrite, so that lines logged by several
// threads at once don't mix in the middle.
void LogToStderr(std::string_view line) {
  std::string text = "quendle: ";
  text.append(line).push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

uint16_t Server::port() const { return impl_->core.port(); }

void Server::Stop() { impl_->core.Stop(); }

}  // namespace quendle

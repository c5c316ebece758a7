/*
 * Turns the command line's network options into a running table server. AddNetworkOptions binds
 * the options and checks their form while parsing; StartNetwork later parses the address again,
 * builds the console-loss writes, chooses the access token, starts the server and prints the
 * dashboard URL. Checks that need the table, such as an entry's type, wait for that second stage.
 * Errors there are thrown as std::runtime_error with text meant for the user.
 */
#include "NetworkOptions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <CLI/CLI.hpp>

#include "AccessToken.h"
#include "quendle/Address.h"
#include "quendle/Peer.h"

#ifndef ORVEX_DASHBOARD_FROM_BIN
#error "ORVEX_DASHBOARD_FROM_BIN must name the dashboard's folder relative to orvex-sim's (a compile definition)"
#endif

namespace orvex::sim {
namespace {

struct ListenAddress {
  std::string address;  // without brackets; "localhost" in lower case
  uint16_t port = 0;
};

// "127.0.0.1:7373", "[::1]:7373", "localhost:0": an address the server can listen on, and a port.
std::optional<ListenAddress> ParseListen(std::string_view text) {
  const std::optional<quendle::HostPort> parsed = quendle::ParseHostPort(text);
  // A port is required, though it may be 0, and the host must be a literal one.
  if (!parsed || !parsed->port || !quendle::IsLiteralHost(*parsed)) return std::nullopt;
  in6_addr v6{};
  in_addr v4{};
  // A host that inet_pton accepts in neither family is stored as "localhost", so IsLoopback can
  // compare it exactly. IPv6 is tried first, but the order does not affect the result.
  const bool numeric = inet_pton(AF_INET6, parsed->host.c_str(), &v6) == 1 || inet_pton(AF_INET, parsed->host.c_str(), &v4) == 1;
  return ListenAddress{numeric ? parsed->host : "localhost", *parsed->port};
}

bool IsLoopback(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, address.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string HostPart(const std::string& address) {
  // Only an IPv6 address contains a colon. A URL needs brackets around it to tell its colons from
  // the one before the port: "::1" becomes "[::1]".
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Where a browser on this machine reaches the server: a wildcard address is reached by loopback.
std::string BrowserHost(const std::string& address) {
  if (address == "0.0.0.0") return "127.0.0.1";
  if (address == "::") return "[::1]";
  return HostPart(address);
}

// This machine's addresses beyond loopback, for a wildcard address (0.0.0.0: IPv4 ones; ::, both), or
// for nothing else: where another device on the network reaches the server.
std::vector<std::string> OtherDeviceAddresses(const std::string& listen) {
  std::vector<std::string> found;
  // A specific address is already the one other devices use, so there is nothing to list.
  if (listen != "0.0.0.0" && listen != "::") return found;
  ifaddrs* list = nullptr;
  // A failure costs only the hint in the startup message, so it is not reported as an error.
  if (getifaddrs(&list) != 0) return found;
  for (const ifaddrs* at = list; at; at = at->ifa_next) {
    // An interface can be listed without an address, so the null test must come before sa_family
    // is read.
    if (!at->ifa_addr || (at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = at->ifa_addr->sa_family;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6 && listen == "::") {
      const in6_addr& addr = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&addr)) continue;  // needs a zone in a URL; browsers take none
      inet_ntop(AF_INET6, &addr, text, sizeof text);
    }
    const std::string shown = HostPart(text);
    // The text stays empty for families not handled above and for IPv6 when only IPv4 is listened
    // on. The search keeps an address from being listed twice.
    if (text[0] != '\0' && std::find(found.begin(), found.end(), shown) == found.end()) found.push_back(shown);
  }
  freeifaddrs(list);
  return found;
}

// The token every request needs, or none: on loopback only with --token or --token-file.
std::string AccessTokenFor(const NetworkOptions& options, bool loopback) {
  // The file comes first, so --token-file decides the token even when --token is given as well,
  // and on loopback too.
  if (!options.tokenFile.empty()) return ReadAccessTokenFile(options.tokenFile);
  if (options.requireToken || !loopback) return MakeAccessToken();
  return {};
}

constexpr std::string_view kNoConsoleLossAction = "none";

// "NAME=VALUE": NAME is up to the first '=' (entry names seldom hold one, values may).
std::optional<std::pair<std::string, std::string>> SplitWrite(std::string_view text) {
  const auto equals = text.find('=');
  // An empty name is refused but an empty value is allowed: "a=b=c" gives "a" and "b=c", "a="
  // gives "a" and an empty string, and "=b" gives nothing.
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return std::pair{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

std::optional<double> FiniteNumber(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so comparing ptr with end refuses
  // "1.5x". It also accepts "inf" and "nan", which the isfinite test then refuses.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// VALUE as a value of `type`; QX_UNASSIGNED takes the type the text shows. Nothing if it is not one.
std::shared_ptr<quendle::Value> ParseValue(const std::string& text, QX_Type type) {
  // Both readings of the text are tried before the type is looked at. "5" becomes a double for
  // QX_UNASSIGNED but null for QX_BOOLEAN, and "true" becomes a boolean for QX_UNASSIGNED but null
  // for QX_DOUBLE. ConsoleLossWrites turns the null into an error.
  const bool isBoolean = text == "true" || text == "false";
  const std::optional<double> number = FiniteNumber(text);
  if (type == QX_BOOLEAN || (type == QX_UNASSIGNED && isBoolean)) {
    return isBoolean ? quendle::Value::MakeBoolean(text == "true") : nullptr;
  }
  if (type == QX_DOUBLE || (type == QX_UNASSIGNED && number)) return number ? quendle::Value::MakeDouble(*number) : nullptr;
  return quendle::Value::MakeString(text);
}

}  // namespace

// Beside orvex-sim's own folder: installed, PREFIX/bin/orvex-sim serves PREFIX/share/dsqx/dashboard; in a
// build tree, build/bin/orvex-sim serves build/share/dsqx/dashboard, a link to the repository's page.
std::string DefaultDashboardDir() {
  std::error_code error;
  // The link names the running executable itself, so the result depends neither on the working
  // directory nor on how the program was found. On an error the relative path is returned as it is
  // and is then taken from the working directory.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ORVEX_DASHBOARD_FROM_BIN;
  // The path is tidied as text only, without touching the disk, so a missing folder goes unnoticed
  // until StartNetwork checks it.
  return (exe.parent_path() / ORVEX_DASHBOARD_FROM_BIN).lexically_normal().string();
}

// The parser keeps references to the fields of options and writes them when it parses, so options
// must outlive the parse. capture_default_str takes the value a field has now for the help text,
// so defaults must be set before this call.
void AddNetworkOptions(CLI::App& app, NetworkOptions& options) {
  app.add_option("--listen", options.listen,
                 "Address and port of the table server (WebSocket peers and the dashboard). Port 0 picks a "
                 "free one. Any host that can reach the address can drive the robot.")
      ->type_name("ADDR:PORT")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) {
            // An empty string tells the parser that the value is accepted. Only the verdict is
            // used here; the text itself is stored.
            return ParseListen(value) ? std::string()
                                      : "expected ADDR:PORT, such as 127.0.0.1:7373 or [::1]:7373, not '" + value + "'";
          },
          ""));
  app.add_option("--port-file", options.portFile,
                 "Once the server listens, write the port it bound (in decimal, then a newline) to this file, "
                 "atomically: a script that starts orvex-sim with --listen ADDR:0 reads its port there as soon "
                 "as the file exists. Removed when orvex-sim stops.")
      ->type_name("PATH");
  app.add_option("--dashboard", options.dashboardDir,
                 "Folder of the dashboard's files, served over HTTP on the same port; '' serves none.")
      ->type_name("DIR")
      ->capture_default_str();
  // A list option would otherwise go on taking the arguments that follow it. With extra arguments
  // off, each use of the option takes exactly one value and what comes next is left alone.
  app.add_option("--allow-origin", options.allowOrigins,
                 "Web origin, such as http://example.test:8080, whose pages may also drive the robot "
                 "(repeatable). Pages from the server's own address always may.")
      ->type_name("ORIGIN")
      ->allow_extra_args(false);
  app.add_option("--max-peers", options.maxPeers,
                 "WebSocket peers connected at once; one more is refused with a reason.")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{10000}));
  app.add_option("--network-threads", options.networkThreads,
                 "Threads that serve the WebSocket peers and the dashboard's files (by default the machine's "
                 "hardware threads, at most 4).")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
  app.add_option("--idle-timeout", options.idleTimeoutMs,
                 "A console (a peer that said it is one, such as the dashboard) from which nothing arrives for "
                 "this many milliseconds is dropped; it is pinged after half of it, and every WebSocket client "
                 "answers pings by itself. If it was the last console, the --on-console-loss writes are made.")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(100L, 3600000L));
  app.add_option("--viewer-idle-timeout", options.viewerIdleTimeoutMs,
                 "The same for every other WebSocket peer (qx, a script, a viewer on a napping Wi-Fi link). When "
                 "every peer slot is taken, the viewer silent the longest makes room for a newcomer.")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(100L, 3600000L));
  app.add_option("--request-timeout", options.requestTimeoutMs,
                 "A connection that has not sent a complete HTTP request (a page's file, or the WebSocket "
                 "upgrade) this many milliseconds after it opened is closed.")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(100L, 600000L));
  // The limits are powers of two: 1 << 16 is 65536 bytes and 1 << 40 is 1 TiB.
  app.add_option("--max-table-bytes", options.maxTableBytes,
                 "Most bytes of entry names and values the table holds; a peer's write past it is refused "
                 "with a reason.")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 40));
  app.add_option("--on-console-loss", options.onConsoleLoss,
                 "Entry written when the last console (a peer that said it is one, such as the dashboard) "
                 "closes, fails or stays silent for --idle-timeout (repeatable, written in order). VALUE is of "
                 "the entry's type: true or false, a number, or any text; for an entry that does not exist, "
                 "true/false is a boolean, a number a double, anything else a string. 'none' writes nothing.")
      ->type_name("NAME=VALUE|none")
      ->capture_default_str()
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& value) {
            // Only the form can be judged while parsing. Whether the entry is read-only and
            // whether the value suits its type needs the table, so ConsoleLossWrites decides that.
            return value == kNoConsoleLossAction || SplitWrite(value)
                       ? std::string()
                       : "expected NAME=VALUE, such as /sim/DS_CONTROL/mode/enabled?=false, or none, not '" + value + "'";
          },
          ""));
  app.add_flag("--token", options.requireToken,
               "Every HTTP request and WebSocket upgrade needs the token that orvex-sim makes and prints in the "
               "dashboard URL, on loopback too. Beyond loopback (--listen 0.0.0.0:7373, a LAN address) it always "
               "does.");
  app.add_option("--token-file", options.tokenFile,
                 "Require the token in the first line of this file (16 to 256 of A-Z a-z 0-9 - . _ ~) rather "
                 "than a new one; refused if group or others may read the file.")
      ->type_name("PATH");
  auto* cert = app.add_option("--tls-cert", options.tlsCert,
                              "Certificate (PEM) to serve https and wss with, instead of http and ws; with --tls-key.")
                   ->type_name("PATH")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", options.tlsKey, "Private key (PEM) of --tls-cert.")
                  ->type_name("PATH")
                  ->check(CLI::ExistingFile);
  // Each option needs the other, so a certificate without a key, or a key without a certificate,
  // is refused while parsing. StartNetwork can therefore choose the URL's scheme from tlsCert
  // alone.
  cert->needs(key);
  key->needs(cert);
}

quendle::QuendleInstance::Settings TableSettings(const NetworkOptions& options) {
  quendle::QuendleInstance::Settings settings;
  settings.maxTableBytes = options.maxTableBytes;
  return settings;
}

// The writes are worked out in full at startup, so a mistake in one stops the program then instead
// of surfacing when the last console is lost. Each value's type is taken from the table as it
// stands at this call, so entries whose type matters should exist by then.
std::vector<quendle::EntryWrite> ConsoleLossWrites(const std::vector<std::string>& onConsoleLoss,
                                              quendle::QuendleInstance instance, const std::vector<std::string>& readOnly) {
  std::vector<quendle::EntryWrite> writes;
  for (const std::string& item : onConsoleLoss) {
    const std::string where = "--on-console-loss " + item + ": ";
    if (item == kNoConsoleLossAction) {
      // The count covers every item, so "none" beside a write is refused, and so is "none" given
      // twice. Alone it yields an empty list.
      if (onConsoleLoss.size() > 1) throw std::runtime_error(where + "'none' writes nothing; give it alone");
      continue;
    }
    const auto write = SplitWrite(item);
    if (!write) throw std::runtime_error(where + "expected NAME=VALUE, such as /sim/DS_CONTROL/mode/enabled?=false");
    const auto& [name, text] = *write;
    for (const std::string& prefix : readOnly) {
      // This is a plain text prefix: "/a/b" covers "/a/b/c" and also "/a/bc".
      if (name.starts_with(prefix)) {
        throw std::runtime_error(where + name + " is read-only: orvex-sim publishes it for peers to read; name another entry");
      }
    }
    const QX_Type type = instance.FindEntry(name).GetType();
    std::shared_ptr<quendle::Value> value = ParseValue(text, type);
    if (!value) {
      // ParseValue refuses text only for a boolean or a double entry, so these two hints cover its
      // refusals.
      throw std::runtime_error(where + name + " is a " + quendle::TypeName(type) + "; give " +
                               (type == QX_BOOLEAN ? "true or false" : "a finite number"));
    }
    // The order of the options is kept, which matters when two of them name the same entry: the
    // later value comes second.
    writes.push_back({name, std::move(value)});
  }
  return writes;
}

std::unique_ptr<quendle::Server> StartNetwork(const NetworkOptions& options, quendle::QuendleInstance instance,
                                         const std::vector<std::string>& readOnly, quendle::ServerSettings hooks) {
  // The options hold the address as text, so it is parsed here for its parts. The check also
  // covers options that did not pass through the parser.
  const auto listen = ParseListen(options.listen);
  if (!listen) {
    throw std::runtime_error("--listen " + options.listen + ": expected ADDR:PORT, such as 127.0.0.1:7373");
  }
  // An empty folder name means that no dashboard is served, so it skips the check.
  if (!options.dashboardDir.empty() && !std::filesystem::is_directory(options.dashboardDir)) {
    throw std::runtime_error("the dashboard folder " + options.dashboardDir +
                             " is not a directory; choose another with --dashboard, or --dashboard '' to serve none");
  }
  // The read-only prefixes are handed over before the server starts, so no peer can connect ahead
  // of them.
  quendle::SetPeerReadOnly(instance, readOnly);
  quendle::ServerSettings settings;
  // Only onPeerEvent and routes are taken from hooks. Every other field a caller sets there is
  // ignored, and the options or the defaults decide it.
  settings.onPeerEvent = std::move(hooks.onPeerEvent);
  settings.routes = std::move(hooks.routes);
  // This can throw, as can reading the token file below. Both happen before the server starts, so
  // a bad option never leaves a listening socket behind.
  settings.onConsoleLoss = ConsoleLossWrites(options.onConsoleLoss, instance, readOnly);
  settings.peerIdleTimeout = std::chrono::milliseconds(options.idleTimeoutMs);
  settings.viewerIdleTimeout = std::chrono::milliseconds(options.viewerIdleTimeoutMs);
  // A wildcard address is not loopback, so listening on all interfaces always brings a token with
  // it.
  settings.accessToken = AccessTokenFor(options, IsLoopback(listen->address));
  settings.tlsCertificateFile = options.tlsCert;
  settings.tlsPrivateKeyFile = options.tlsKey;
  settings.requestTimeout = std::chrono::milliseconds(options.requestTimeoutMs);
  settings.address = listen->address;
  settings.port = listen->port;
  settings.staticDir = options.dashboardDir;
  settings.allowedOrigins = options.allowOrigins;
  // The peer limit also raises the connection limit further down: 1000 peers make it at least
  // 1064.
  settings.maxPeers = options.maxPeers;
  settings.networkThreads = options.networkThreads;
  // The server's own lines come out as orvex-sim's, like every other line it writes.
  settings.log = [](std::string_view line) {
    // The line is put together first and written by a single fwrite, so lines logged from several
    // threads do not mix. The view need not end in a null character, hence the explicit length.
    std::string text = "orvex-sim: ";
    text.append(line).push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  // Room for every peer besides HTTP clients and connections being closed.
  settings.maxConnections = std::max(settings.maxConnections, options.maxPeers + 64);

  std::unique_ptr<quendle::Server> server;
  try {
    server = quendle::Server::Start(instance, settings);
  } catch (const std::runtime_error& e) {
    // Only a failure to listen is about --listen; the others (the dashboard folder, TLS) say what to do.
    const std::string what = e.what();
    // The kind of failure is recognised by the wording of the server's message, so this prefix and
    // "in use" below must stay in step with it. The bare throw passes other errors on unchanged.
    if (!what.starts_with("cannot listen on ")) throw;
    throw std::runtime_error(what + (what.find("in use") != std::string::npos
                                         ? "; is another orvex-sim running? choose another port with --listen"
                                         : "; choose another address with --listen"));
  }
  // The port is asked of the server because with port 0 the system picks it, and the number in
  // options would be useless in the URL.
  const std::string port = std::to_string(server->port());
  if (!IsLoopback(listen->address)) {
    // Builds " (A, B)" from the addresses found, or stays empty when there are none, so that the
    // sentence below reads correctly either way.
    std::string where;
    for (const std::string& address : OtherDeviceAddresses(listen->address)) {
      where += (where.empty() ? " (" : ", ") + address;
    }
    if (!where.empty()) where += ")";
    std::fprintf(stderr,
                 "orvex-sim: listening on %s:%s: other devices open the dashboard URL below with this machine's "
                 "address%s in place of its host; every request needs the token\n",
                 HostPart(listen->address).c_str(), port.c_str(), where.c_str());
  }
  const std::string scheme = options.tlsCert.empty() ? "http" : "https";
  // Without a token the URL ends at the slash. With one, the printed URL carries it, so opening
  // that URL is enough to get in.
  const std::string query = settings.accessToken.empty() ? "" : "?token=" + settings.accessToken;
  // This is printed only after the server has started, so the URL can be opened as soon as it
  // appears.
  std::fprintf(stderr, "dashboard: %s://%s:%s/%s\n", scheme.c_str(), BrowserHost(listen->address).c_str(),
               port.c_str(), query.c_str());
  return server;
}

}  // namespace orvex::sim

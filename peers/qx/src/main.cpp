// qx: a command-line peer of the table server. It speaks the wire protocol (docs/protocol.md) and
// nothing else. Results go to stdout, failures to stderr, and the exit code says which kind:
// 0 done, 1 failed (the server refused, reported an error or could not be reached, the connection was
// lost, the output could not be written), 2 a usage error: a command line that cannot be carried out.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "WebSocketClient.h"
#include "qxcli/Protocol.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kDefaultUrl = "ws://127.0.0.1:7373/ws";
constexpr const char* kCommands = "list, get, set, watch, log";
constexpr const char* kSeeHelp = "; qx --help shows the usage";

int Fail(int code, const std::string& message) {
  std::cerr << "qx: " << message << '\n';
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`qx watch | head`) shows up as a failed write, not as a fatal signal.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"qx: list, read, write and watch the table of a running orvex-sim, and follow its log, over "
               "its WebSocket protocol."};
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qx: " + std::string(e.what()) + kSeeHelp + "\n";
  });

  qxcli::Connection connection;
  connection.url = kDefaultUrl;
  if (const char* url = std::getenv("QX_URL"); url && *url) connection.url = url;
  if (const char* token = std::getenv("QX_TOKEN"); token && *token) connection.token = token;
  if (const char* caFile = std::getenv("QX_CA_FILE"); caFile && *caFile) connection.caFile = caFile;
  double timeoutSeconds = 5;
  // Each command takes the global options too, so that they may come after it and show in its help.
  const auto addGlobals = [&](CLI::App& on, bool printsEntries) {
    on.add_option("--url", connection.url, "WebSocket URL of the server (default: $QX_URL, else " + std::string(kDefaultUrl) + ")")
        ->type_name("URL");
    on.add_option("--token", connection.token,
                  "The token orvex-sim printed in its dashboard URL (default: $QX_TOKEN, which other users "
                  "cannot read in the process list); sent as an Authorization header")
        ->type_name("TOKEN");
    on.add_option("--ca-file", connection.caFile,
                  "For wss://: the certificate to trust (PEM), such as orvex-sim's --tls-cert (default: "
                  "$QX_CA_FILE, else the system's authorities)")
        ->type_name("PATH");
    if (printsEntries) {
      on.add_flag("--json", connection.json,
                  "One JSON object per line, as the server sends it: {\"name\",\"type\",\"value\"}, for log {\"time\",\"text\"}");
    }
    on.add_option("--timeout", timeoutSeconds, "Seconds to wait for the connection and for each reply")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
  };
  addGlobals(app, true);
  app.set_version_flag("--version", "qx " QX_VERSION);

  std::string prefix, name, value, typeName;
  CLI::App* list = app.add_subcommand("list", "Print every entry, sorted: NAME<TAB>TYPE<TAB>VALUE");
  list->add_option("PREFIX", prefix, "Only names that start with this");
  addGlobals(*list, true);
  CLI::App* get = app.add_subcommand("get", "Print the value of one entry");
  get->add_option("NAME", name, "Full name of the entry")->required();
  addGlobals(*get, true);
  CLI::App* set = app.add_subcommand(
      "set", "Write an entry: VALUE takes the entry's type; for a new entry true/false is a boolean, a number "
             "a double, anything else a string");
  set->add_option("NAME", name, "Full name of the entry")->required();
  set->add_option("VALUE", value, "The value (after -- if it starts with -)")->required();
  set->add_option("--type", typeName, "Write this type; VALUE must be one")
      ->check(CLI::IsMember({"boolean", "double", "string", "boolean[]", "double[]", "string[]"}));
  bool retype = false;
  set->add_flag("--retype", retype,
                "Let the write change the entry's type; without it the server refuses a value of another type");
  addGlobals(*set, false);
  bool noReconnect = false;
  const auto addNoReconnect = [&](CLI::App& on) {
    on.add_flag("--no-reconnect", noReconnect,
                "Exit when the connection is lost or closed; without it qx connects again (as tail -F does) "
                "and says so on stderr");
  };
  CLI::App* watch = app.add_subcommand(
      "watch", "Print the matching entries, then every change, until SIGINT or SIGTERM, across restarts of the server");
  watch->add_option("PREFIX", prefix, "Only names that start with this");
  addNoReconnect(*watch);
  addGlobals(*watch, true);
  CLI::App* log = app.add_subcommand(
      "log", "Print the host's messages (the robot's lines): the last ones, then each new one, until SIGINT or "
             "SIGTERM, across restarts of the server");
  addNoReconnect(*log);
  addGlobals(*log, true);
  app.footer(
      "Exit codes: 0 done; 1 failed: the server refused or reported an error, get found no entry, or the\n"
      "            connection failed or was lost; 2 usage error.\n"
      "Environment: QX_URL, QX_TOKEN and QX_CA_FILE are the defaults for --url, --token and --ca-file.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 says "A subcommand is required" both for none and for one it does not know.
    if (app.get_subcommands().empty() && e.get_exit_code() == static_cast<int>(CLI::ExitCodes::RequiredError)) {
      const std::vector<std::string> rest = app.remaining();
      if (rest.empty()) return Fail(kUsage, "name a command: " + std::string(kCommands) + kSeeHelp);
      return Fail(kUsage,
                  "unknown command \"" + qxcli::EscapeText(rest.front()) + "\"; the commands are " + kCommands + kSeeHelp);
    }
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsage;
  }
  connection.timeout = std::chrono::milliseconds(std::llround(timeoutSeconds * 1000));
  connection.reconnect = !noReconnect;

  try {
    if (list->parsed()) {
      qxcli::List(connection, prefix, std::cout);
    } else if (get->parsed()) {
      qxcli::Get(connection, name, std::cout);
    } else if (set->parsed()) {
      qxcli::Set(connection, name, value, typeName.empty() ? std::nullopt : qxcli::ParseTypeName(typeName), retype);
    } else if (watch->parsed()) {
      qxcli::Watch(connection, prefix, std::cout);
    } else if (log->parsed()) {
      qxcli::Log(connection, std::cout);
    }
    qxcli::FlushOutput(std::cout);
  } catch (const qxcli::OutputFailed& e) {
    // Like other tools in a pipeline: a reader that has all it wants is not a failure.
    return e.readerGone() ? 0 : Fail(kFailed, e.what());
  } catch (const qxcli::UsageError& e) {
    return Fail(kUsage, e.what());
  } catch (const qxcli::ConnectionError& e) {
    return Fail(kFailed, e.what());
  } catch (const qxcli::ProtocolError& e) {
    return Fail(kFailed, std::string("the server sent a malformed message: ") + e.what());
  } catch (const qxcli::ServerFailure& e) {
    return Fail(kFailed, e.what());
  } catch (const qxcli::ServerClosed& e) {
    return Fail(kFailed, e.what());
  } catch (const std::exception& e) {
    return Fail(kFailed, e.what());
  }
  return 0;
}

// qx: a command-line peer of the table server. It speaks the wire protocol (docs/protocol.md) and
// nothing else. Results go to stdout, failures to stderr, and the exit code says which kind:
// 0 done, 1 the server refused or reported an error, 2 a usage or connection failure.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "WebSocketClient.h"
#include "qxcli/Protocol.h"

namespace {

constexpr int kServerFailed = 1;
constexpr int kUsageOrConnection = 2;

int Fail(int code, const std::string& message) {
  std::cerr << "qx: " << message << '\n';
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qx: list, read, write and watch the table of a running orvex-sim, over its WebSocket "
               "protocol."};
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qx: " + std::string(e.what()) + "; qx --help shows the usage\n";
  });

  qxcli::Connection connection{"ws://127.0.0.1:7373/ws"};
  double timeoutSeconds = 5;
  app.add_option("--url", connection.url, "WebSocket URL of the server")
      ->envname("QX_URL")
      ->capture_default_str();
  app.add_flag("--json", connection.json, "One JSON object {\"name\",\"type\",\"value\"} per line");
  app.add_option("--timeout", timeoutSeconds, "Seconds to wait for the connection and for each reply")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();

  std::string prefix, name, value, typeName;
  CLI::App* list = app.add_subcommand("list", "Print every entry, sorted: NAME<TAB>TYPE<TAB>VALUE");
  list->add_option("PREFIX", prefix, "Only names that start with this");
  CLI::App* get = app.add_subcommand("get", "Print the value of one entry");
  get->add_option("NAME", name, "Full name of the entry")->required();
  CLI::App* set = app.add_subcommand(
      "set", "Write an entry: VALUE takes the entry's type; for a new entry true/false is a boolean, a number "
             "a double, anything else a string");
  set->add_option("NAME", name, "Full name of the entry")->required();
  set->add_option("VALUE", value, "The value (after -- if it starts with -)")->required();
  set->add_option("--type", typeName, "Write this type; VALUE must be one")
      ->check(CLI::IsMember({"boolean", "double", "string"}));
  bool retype = false;
  set->add_flag("--retype", retype,
                "Let the write change the entry's type; without it the server refuses a value of another type");
  CLI::App* watch = app.add_subcommand(
      "watch", "Print the matching entries, then every change, until SIGINT or SIGTERM");
  watch->add_option("PREFIX", prefix, "Only names that start with this");
  app.footer(
      "Exit codes: 0 done; 1 the server refused or reported an error, or get found no entry;\n"
      "            2 usage error, or no connection to the server.\n"
      "Environment: QX_URL is the default for --url.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsageOrConnection;
  }
  connection.timeout = std::chrono::milliseconds(std::llround(timeoutSeconds * 1000));

  try {
    if (list->parsed()) {
      qxcli::List(connection, prefix, std::cout);
    } else if (get->parsed()) {
      qxcli::Get(connection, name, std::cout);
    } else if (set->parsed()) {
      qxcli::Set(connection, name, value, typeName.empty() ? std::nullopt : qxcli::ParseTypeName(typeName), retype);
    } else if (watch->parsed()) {
      qxcli::Watch(connection, prefix, std::cout);
    }
  } catch (const qxcli::UsageError& e) {
    return Fail(kUsageOrConnection, e.what());
  } catch (const qxcli::ConnectionError& e) {
    return Fail(kUsageOrConnection, e.what());
  } catch (const qxcli::ProtocolError& e) {
    return Fail(kServerFailed, std::string("the server sent a malformed message: ") + e.what());
  } catch (const qxcli::ServerFailure& e) {
    return Fail(kServerFailed, e.what());
  } catch (const qxcli::ServerClosed& e) {
    return Fail(kServerFailed, e.what());
  } catch (const std::exception& e) {
    return Fail(kServerFailed, e.what());
  }
  std::cout.flush();
  if (!std::cout) return Fail(kUsageOrConnection, "cannot write the output");
  return 0;
}

#include "Commands.h"

#include <algorithm>
#include <map>
#include <vector>

#include "WebSocketClient.h"

namespace qxcli {

namespace {

// The only id a run of qx sends.
constexpr std::int64_t kSetId = 1;

std::string Quoted(const std::string& text) { return "\"" + EscapeText(text) + "\""; }

bool Matches(const Entry& entry, const std::string& prefix) { return entry.name.starts_with(prefix); }

void Print(const Entry& entry, bool json, std::ostream& out) {
  out << (json ? FormatJson(entry) : FormatLine(entry)) << '\n';
}

[[noreturn]] void ThrowReported(const ServerErrorMessage& error) {
  throw ServerFailure("the server reported an error: " + EscapeText(error.message));
}

// The snapshot that opens every connection, by name; a repeated name keeps its last entry.
std::map<std::string, Entry> ReceiveSnapshot(WebSocketClient& client) {
  ServerMessage message = ParseServerMessage(client.Receive(client.Deadline()));
  if (const auto* error = std::get_if<ServerErrorMessage>(&message)) ThrowReported(*error);
  auto* snapshot = std::get_if<Snapshot>(&message);
  if (!snapshot) throw ProtocolError("the first message is not a snapshot");
  std::map<std::string, Entry> entries;
  for (Entry& entry : snapshot->entries) entries.insert_or_assign(entry.name, std::move(entry));
  return entries;
}

WebSocketClient::Options ClientOptions(const Connection& connection, bool interruptible = false) {
  WebSocketClient::Options options;
  options.timeout = connection.timeout;
  options.interruptible = interruptible;
  return options;
}

}  // namespace

void List(const Connection& connection, const std::string& prefix, std::ostream& out) {
  const Url url = ParseUrl(connection.url);
  WebSocketClient client(connection.url, ClientOptions(connection));
  client.Connect(url);
  const std::map<std::string, Entry> entries = ReceiveSnapshot(client);
  client.Close();
  for (const auto& [name, entry] : entries) {
    if (Matches(entry, prefix)) Print(entry, connection.json, out);
  }
}

void Get(const Connection& connection, const std::string& name, std::ostream& out) {
  const Url url = ParseUrl(connection.url);
  WebSocketClient client(connection.url, ClientOptions(connection));
  client.Connect(url);
  const std::map<std::string, Entry> entries = ReceiveSnapshot(client);
  client.Close();
  const auto found = entries.find(name);
  if (found == entries.end()) throw ServerFailure("no entry named " + Quoted(name) + "; qx list shows what there is");
  if (connection.json) {
    Print(found->second, true, out);
  } else {
    out << FormatValue(found->second.value) << '\n';
  }
}

void Set(const Connection& connection, const std::string& name, const std::string& value,
         std::optional<Type> forced, bool retype) {
  Entry entry{name, {}};
  try {
    entry.value = ParseValue(value, forced);
    BuildSet(entry, kSetId, retype);  // refuses text that is not UTF-8 before we connect
  } catch (const UsageError& e) {
    throw UsageError("cannot set " + Quoted(name) + ": " + e.what());
  }
  const Url url = ParseUrl(connection.url);
  WebSocketClient client(connection.url, ClientOptions(connection));
  client.Connect(url);
  const std::map<std::string, Entry> entries = ReceiveSnapshot(client);
  // An entry keeps its type: "5" for a string entry is the string "5".
  if (const auto existing = entries.find(name); existing != entries.end() && !forced && !retype) {
    entry.value = InferValue(value, TypeOf(existing->second.value));
  }
  client.Send(BuildSet(entry, kSetId, retype));
  // Updates may come first; the whole wait is bounded by one timeout, however busy the table is.
  const auto deadline = client.Deadline();
  for (;;) {
    const ServerMessage message = ParseServerMessage(client.Receive(deadline));
    if (const auto* ack = std::get_if<Ack>(&message); ack && ack->id == kSetId) break;
    if (const auto* error = std::get_if<ServerErrorMessage>(&message)) {
      if (error->id == kSetId) throw ServerFailure("server refused the write: " + EscapeText(error->message));
      if (!error->hasId) ThrowReported(*error);
    }
  }
  client.Close();
}

void Watch(const Connection& connection, const std::string& prefix, std::ostream& out) {
  const Url url = ParseUrl(connection.url);
  // Catches SIGINT and SIGTERM from here on, so that a signal during the connect also ends us quietly.
  WebSocketClient client(connection.url, ClientOptions(connection, true));
  try {
    client.Connect(url);
    for (const auto& [name, entry] : ReceiveSnapshot(client)) {
      if (Matches(entry, prefix)) Print(entry, connection.json, out);
    }
    out.flush();
    for (;;) {
      const ServerMessage message = ParseServerMessage(client.Receive(std::nullopt));
      if (const auto* update = std::get_if<Update>(&message)) {
        for (const Entry& entry : update->entries) {
          if (Matches(entry, prefix)) Print(entry, connection.json, out);
        }
        out.flush();
      } else if (const auto* error = std::get_if<ServerErrorMessage>(&message)) {
        ThrowReported(*error);
      } else if (std::holds_alternative<Snapshot>(message)) {
        throw ProtocolError("a second snapshot");
      }
    }
  } catch (const Interrupted&) {
    out.flush();
  }
}

}  // namespace qxcli

#include "Commands.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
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

// The server's messages one at a time, those of a batch in their order, as if each had come alone.
class Messages {
 public:
  explicit Messages(WebSocketClient& client) : client_(client) {}

  /// The next message; a text message is read (by `deadline`, see WebSocketClient::Receive) only when
  /// those of the last one have all been taken. Throws ProtocolError for a malformed one.
  ServerMessage Next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (pending_.empty()) {
      std::vector<ServerMessage> read = ParseServerMessages(client_.Receive(deadline));
      pending_.insert(pending_.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    }
    ServerMessage message = std::move(pending_.front());
    pending_.pop_front();
    return message;
  }
  /// Next with the timeout of one reply from now.
  ServerMessage Next() { return Next(client_.Deadline()); }

 private:
  WebSocketClient& client_;
  std::deque<ServerMessage> pending_;
};

// The table as the snapshot that opens every connection gives it, by name: its pieces and the updates
// that come between them, applied in order (a later value of a name replaces an earlier one). Messages
// of kinds we do not know may come before and between; each piece has the timeout of a reply.
std::map<std::string, Entry> ReceiveSnapshot(Messages& messages) {
  ServerMessage message = messages.Next();
  while (std::holds_alternative<OtherKind>(message)) message = messages.Next();
  if (const auto* error = std::get_if<ServerErrorMessage>(&message)) ThrowReported(*error);
  if (!std::holds_alternative<Snapshot>(message)) throw ProtocolError("the first message is not a snapshot");
  std::map<std::string, Entry> entries;
  const auto merge = [&](std::vector<Entry>& from) {
    for (Entry& entry : from) entries.insert_or_assign(entry.name, std::move(entry));
  };
  for (;;) {
    if (auto* piece = std::get_if<Snapshot>(&message)) {
      merge(piece->entries);
      if (!piece->more) return entries;
    } else if (auto* update = std::get_if<Update>(&message)) {
      merge(update->entries);
    } else if (const auto* error = std::get_if<ServerErrorMessage>(&message); error && !error->hasId) {
      ThrowReported(*error);
    }
    message = messages.Next();
  }
}

WebSocketClient::Options ClientOptions(const Connection& connection, bool interruptible = false) {
  WebSocketClient::Options options;
  options.timeout = connection.timeout;
  options.interruptible = interruptible;
  options.token = connection.token;
  options.caFile = connection.caFile;
  return options;
}

}  // namespace

void FlushOutput(std::ostream& out) {
  out.flush();
  if (out) return;
  // A pipe or socket whose reader has gone polls as an error or a hang-up; a full disk does not.
  pollfd stdoutFd{STDOUT_FILENO, POLLOUT, 0};
  const bool gone = ::poll(&stdoutFd, 1, 0) == 1 && (stdoutFd.revents & (POLLERR | POLLHUP)) != 0;
  throw OutputFailed(gone);
}

void List(const Connection& connection, const std::string& prefix, std::ostream& out) {
  const Url url = ParseUrl(connection.url);
  WebSocketClient client(connection.url, ClientOptions(connection));
  client.Connect(url);
  Messages messages(client);
  const std::map<std::string, Entry> entries = ReceiveSnapshot(messages);
  client.Close();
  for (const auto& [name, entry] : entries) {
    if (Matches(entry, prefix)) Print(entry, connection.json, out);
  }
}

void Get(const Connection& connection, const std::string& name, std::ostream& out) {
  const Url url = ParseUrl(connection.url);
  WebSocketClient client(connection.url, ClientOptions(connection));
  client.Connect(url);
  Messages messages(client);
  const std::map<std::string, Entry> entries = ReceiveSnapshot(messages);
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
  Messages messages(client);
  const std::map<std::string, Entry> entries = ReceiveSnapshot(messages);
  // An entry keeps its type: "5" for a string entry is the string "5".
  if (const auto existing = entries.find(name); existing != entries.end() && !forced && !retype) {
    entry.value = InferValue(value, TypeOf(existing->second.value));
  }
  client.Send(BuildSet(entry, kSetId, retype));
  // Updates may come first; the whole wait is bounded by one timeout, however busy the table is.
  const auto deadline = client.Deadline();
  for (;;) {
    const ServerMessage message = messages.Next(deadline);
    if (const auto* ack = std::get_if<Ack>(&message); ack && ack->id == kSetId) break;
    if (const auto* error = std::get_if<ServerErrorMessage>(&message)) {
      if (error->id == kSetId) throw ServerFailure("server refused the write: " + EscapeText(error->message));
      if (!error->hasId) ThrowReported(*error);
    }
  }
  client.Close();
}

namespace {

// Waits between attempts to reach a server that has gone: from a quarter of a second, doubling, to
// two seconds, so that a restarted orvex-sim is found again soon after it listens.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLastRetry{2000};

// What a following command does with the server's messages. `onSnapshot` takes each connection's
// snapshot (`again`: a connection after the first), `onMessage` every later message but errors.
struct Follower {
  std::function<void(const std::map<std::string, Entry>&, bool again)> onSnapshot;
  std::function<void(const ServerMessage&, bool again)> onMessage;
};

// Connects, then hands the messages to `follower`, flushing `out` after each, until SIGINT or SIGTERM
// (then it returns). A connection that is lost or closed after its snapshot is made again, as
// `tail -F` follows a file that is replaced, unless `connection.reconnect` is off; stderr says when
// it is lost and when it is back. The first connection's failures end qx as they would any command.
void Follow(const Connection& connection, std::ostream& out, const Follower& follower) {
  const Url url = ParseUrl(connection.url);
  // Catches SIGINT and SIGTERM from here on, so that a signal during the connect also ends us quietly.
  WebSocketClient client(connection.url, ClientOptions(connection, true));
  try {
    client.Connect(url);
    for (bool again = false;; again = true) {
      bool followed = false;  // this connection's snapshot has been handed on
      try {
        Messages messages(client);
        follower.onSnapshot(ReceiveSnapshot(messages), again);
        FlushOutput(out);
        followed = true;
        if (again) std::cerr << "qx: connected to " << connection.url << " again" << std::endl;
        for (;;) {
          const ServerMessage message = messages.Next(std::nullopt);
          if (const auto* error = std::get_if<ServerErrorMessage>(&message)) ThrowReported(*error);
          if (std::holds_alternative<Snapshot>(message)) throw ProtocolError("a second snapshot");
          follower.onMessage(message, again);
          FlushOutput(out);
        }
      } catch (const ConnectionError& e) {
        if (!connection.reconnect || (!again && !followed)) throw;
        if (followed) std::cerr << "qx: " << e.what() << "; reconnecting (--no-reconnect exits instead)" << std::endl;
      } catch (const ServerClosed& e) {
        if (!connection.reconnect || (!again && !followed)) throw;
        if (followed) std::cerr << "qx: " << e.what() << "; reconnecting (--no-reconnect exits instead)" << std::endl;
      }
      // Until a connection gets through; attempts that fail say nothing more.
      for (std::chrono::milliseconds wait = kFirstRetry;; wait = std::min(wait * 2, kLastRetry)) {
        client.Sleep(wait);
        try {
          client.Reconnect(url);
          break;
        } catch (const ConnectionError&) {
        }
      }
    }
  } catch (const Interrupted&) {
    out.flush();
  }
}

}  // namespace

void Watch(const Connection& connection, const std::string& prefix, std::ostream& out) {
  // What was last printed of each entry: after a reconnection, only what differs from it is printed.
  std::map<std::string, std::string> printed;
  const auto print = [&](const Entry& entry, bool onlyIfChanged) {
    if (!Matches(entry, prefix)) return;
    std::string line = connection.json ? FormatJson(entry) : FormatLine(entry);
    auto& last = printed[entry.name];
    if (onlyIfChanged && last == line) return;
    out << line << '\n';
    last = std::move(line);
  };
  Follow(connection, out,
         {[&](const std::map<std::string, Entry>& entries, bool again) {
            for (const auto& [name, entry] : entries) print(entry, again);
          },
          [&](const ServerMessage& message, bool) {
            if (const auto* update = std::get_if<Update>(&message)) {
              for (const Entry& entry : update->entries) print(entry, false);
            }
          }});
}

void Log(const Connection& connection, std::ostream& out) {
  // The newest time printed and the texts printed at that time: a new connection's history repeats
  // what was printed before, and that is left out.
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  std::set<std::string> atNewest;
  Follow(connection, out,
         {[](const std::map<std::string, Entry>&, bool) {},
          [&](const ServerMessage& message, bool again) {
            const auto* log = std::get_if<LogLines>(&message);
            if (!log) return;
            for (const LogLine& line : log->lines) {
              if (again && (line.time < newest || (line.time == newest && atNewest.contains(line.text)))) continue;
              if (line.time > newest) {
                newest = line.time;
                atNewest.clear();
              }
              if (line.time == newest) atNewest.insert(line.text);
              out << (connection.json ? FormatLogJson(line) : FormatLogLine(line)) << '\n';
            }
          }});
}

}  // namespace qxcli

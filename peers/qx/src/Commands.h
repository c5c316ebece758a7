// The commands of qx, each one connection to the server from start to end. They run on the main
// thread, print results to `out` and report failures by exception (see main.cpp for exit codes).
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "qxcli/Protocol.h"

namespace qxcli {

/// The server refused what we asked, reported an error, or has no such entry: qx exits with 1.
class ServerFailure : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Standard output could not be written; `readerGone` when that is because its reader has gone away
/// (`qx watch | head`), which ends qx as done.
class OutputFailed : public std::runtime_error {
 public:
  explicit OutputFailed(bool readerGone)
      : std::runtime_error("cannot write the output"), readerGone_(readerGone) {}
  bool readerGone() const { return readerGone_; }

 private:
  bool readerGone_;
};

/// Flushes `out` (standard output); throws OutputFailed if anything written to it has failed.
void FlushOutput(std::ostream& out);

struct Connection {
  std::string url;
  std::chrono::milliseconds timeout{5000};
  bool json = false;
  std::string token;   ///< sent with the upgrade as a bearer token, when not empty
  std::string caFile;  ///< wss: the certificates to trust; empty trusts the system's
  /// For watch and log: make a lost or closed connection again instead of ending.
  bool reconnect = true;
};

void List(const Connection& connection, const std::string& prefix, std::ostream& out);
void Get(const Connection& connection, const std::string& name, std::ostream& out);
/// The value is checked (ParseValue) before connecting. Unless `forced` or `retype`, an entry that the
/// snapshot holds gives VALUE its type where the text is one (InferValue). With `retype` the server lets
/// the write change the entry's type. Returns once the server has acknowledged the write.
void Set(const Connection& connection, const std::string& name, const std::string& value,
         std::optional<Type> forced, bool retype);
/// Prints the matching entries of the snapshot, then every matching change, until SIGINT or SIGTERM
/// (then it returns) or until the output's reader is gone (OutputFailed). Across a reconnection, the
/// entries of the new snapshot that differ from what was last printed are printed.
void Watch(const Connection& connection, const std::string& prefix, std::ostream& out);

/// Prints the host's message log as the server sends it (the history, then each new line) until SIGINT
/// or SIGTERM (then it returns) or until the output's reader is gone (OutputFailed). Across a
/// reconnection, the new history's lines are printed from after the last one printed.
void Log(const Connection& connection, std::ostream& out);

}  // namespace qxcli

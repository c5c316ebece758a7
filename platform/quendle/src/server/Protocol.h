// The JSON messages of the wire protocol (docs/protocol.md): parsing what peers send, writing what the
// server sends (Protocol.cpp reads, ServerMessages.cpp writes). Pure functions; no I/O, callable from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quendle/Quendle.h"

namespace quendle::detail {

/// A peer's message id: any JSON integer that fits 64 bits, echoed back as given.
using MessageId = std::variant<int64_t, uint64_t>;

/// A parsed peer message. Either `error` says why it is refused, or it is a valid message of `kind`.
struct PeerMessage {
  enum class Kind { kSet, kHello, kPing, kPeriod };
  Kind kind = Kind::kSet;
  std::optional<MessageId> id;   ///< present when the message carried a valid id, even if refused
  std::string error;             ///< empty when the message is valid
  std::string name;              ///< set: the entry
  std::shared_ptr<Value> value;  ///< set: never empty for a valid set
  bool retype = false;           ///< set: the peer lets the write change the entry's type
  bool console = false;          ///< hello: the role is "console" (else "viewer")
  std::string prefix;            ///< period: the names it applies to (those that begin with it)
  uint32_t periodMs = 0;         ///< period: at most one update of an entry per this many ms; 0: at once
};

/// What a peer's message may carry (ServerSettings' limits of the same names).
struct PeerMessageLimits {
  std::size_t maxNameBytes;
  std::size_t maxArrayElements;
  std::size_t maxValueBytes;  ///< as Value::Bytes counts
};
/// ServerSettings' defaults (a test holds the two the same), for code that has no settings at hand.
inline constexpr PeerMessageLimits kDefaultPeerMessageLimits{255, 4096, 65536};

/// Whether `text` is UTF-8 as JSON takes it (RFC 3629: no overlong form, no surrogate, nothing past
/// U+10FFFF).
bool IsUtf8(std::string_view text);
/// Why a peer may not be sent an entry of this name, or empty if it may: every name a peer sees must be
/// one it can write back to the same entry (UTF-8, within maxNameBytes).
std::string PeerNameProblem(std::string_view name, std::size_t maxNameBytes);

/// The longest period a peer may ask for, in ms.
inline constexpr uint32_t kMaxPeriodMs = 60000;

/// Checks everything about a peer's text message except what only the store knows (the entry limit, the
/// entry's type, read-only names). A JSON array is an array value of its elements' type; an empty one is
/// an empty double[], which the store gives the array type of the entry it is written to.
PeerMessage ParsePeerMessage(std::string_view text, const PeerMessageLimits& limits);
/// With the default limits of arrays and values.
PeerMessage ParsePeerMessage(std::string_view text, std::size_t maxNameBytes);

/// One piece of a snapshot; every piece but the last says "more": true.
std::string SnapshotMessage(const std::vector<EntryInfo>& entries, bool more = false);
std::string UpdateMessage(const std::vector<EntryInfo>& entries);
std::string AckMessage(const MessageId& id);
/// The answer to a ping: {"kind":"pong"} with the ping's id, if it had one.
std::string PongMessage(const std::optional<MessageId>& id);
std::string ErrorMessage(const std::optional<MessageId>& id, std::string_view message);
/// {"kind":"log","lines":[{"time":...,"text":...}, ...]}, the lines in the order given.
std::string LogMessage(const std::vector<LogLine>& lines);

}  // namespace quendle::detail

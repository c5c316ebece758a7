// What qx knows of the wire protocol (docs/protocol.md) and of its own command line, without any
// network: parsing typed values from arguments, formatting entries for output, building the messages
// qx sends and validating the messages the server sends. Everything here is pure and runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qxcli {

enum class Type { kBoolean, kDouble, kString, kBooleanArray, kDoubleArray, kStringArray };

/// The alternative held gives the entry's type: bool, double, std::string and their arrays (in the order
/// of Type).
using Value = std::variant<bool, double, std::string, std::vector<bool>, std::vector<double>, std::vector<std::string>>;

struct Entry {
  std::string name;
  Value value;
  bool operator==(const Entry&) const = default;
};

/// One line of the host's message log.
struct LogLine {
  std::int64_t time = 0;  ///< milliseconds since the Unix epoch
  std::string text;
  bool operator==(const LogLine&) const = default;
};

/// A command line that cannot be carried out as given: qx exits with 2.
class UsageError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A message from the server that does not follow the protocol.
class ProtocolError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

Type TypeOf(const Value& value);
/// "boolean", "double", "string", "boolean[]", "double[]" or "string[]", as on the wire.
std::string_view TypeName(Type type);
/// The inverse of TypeName; nothing for any other text.
std::optional<Type> ParseTypeName(std::string_view name);

/// The value a command-line argument stands for. Without `forced`: "true" and "false" are booleans,
/// a finite decimal number a double, a JSON array of booleans, of finite numbers or of strings an array
/// of that type (not an empty one: it has no type), anything else a string. With `forced`, the text must
/// be a value of that type (a string takes any text; an array type a JSON array of its elements, [] too).
/// Throws UsageError saying what was expected.
Value ParseValue(std::string_view text, std::optional<Type> forced = std::nullopt);

/// The value a command-line argument stands for when the entry exists and holds `entryType`: of that type
/// when the text is one ("5" stays a string for a string entry, "true" for a string entry too), else as
/// ParseValue infers without a forced type (and the server will refuse it).
Value InferValue(std::string_view text, Type entryType);

/// A value as `qx get` prints it: true/false, a double in its shortest round-trip form ("50", "0.1",
/// "NaN", "-Infinity"), a string exactly as it is, an array as [e1, e2, ...] with its strings quoted as
/// JSON quotes them and its doubles as above.
std::string FormatValue(const Value& value);

/// Text from the server made safe for one line of a terminal: backslash and control characters are
/// written as C escapes (\\, \t, \n, \r, \xHH), everything else is unchanged.
std::string EscapeText(std::string_view text);

/// `NAME<TAB>TYPE<TAB>VALUE` with name and value escaped (EscapeText), without a newline.
std::string FormatLine(const Entry& entry);

/// The entry as one JSON object {"name","type","value"} in the server's form, without a newline.
std::string FormatJson(const Entry& entry);

/// `TIME TEXT`: the local time (of $TZ) as YYYY-MM-DD HH:MM:SS.mmm, a space, the text escaped
/// (EscapeText); without a newline. A time the calendar cannot show is written as its milliseconds.
std::string FormatLogLine(const LogLine& line);
/// The line as one JSON object {"time","text"} in the server's form, without a newline.
std::string FormatLogJson(const LogLine& line);

/// {"kind":"set","name":...,"value":...,"id":id}, with "retype":true if `retype` (the write may change the
/// entry's type). Throws UsageError if the name or a string value is not UTF-8.
std::string BuildSet(const Entry& entry, std::int64_t id, bool retype = false);

/// One piece of the snapshot that opens a connection; every piece but the last has `more`.
struct Snapshot {
  std::vector<Entry> entries;
  bool more = false;
};
struct Update {
  std::vector<Entry> entries;
};
// Ids are JSON integers of 64 bits, signed or unsigned. One beyond the signed range cannot be one qx
// sent, and is held as nothing.
struct Ack {
  std::optional<std::int64_t> id;
};
struct ServerErrorMessage {
  bool hasId = false;
  std::optional<std::int64_t> id;
  std::string message;
};
struct LogLines {
  std::vector<LogLine> lines;
};
/// A message of a kind qx does not know; a newer server may send such, and peers ignore them.
struct OtherKind {
  std::string kind;
};
using ServerMessage = std::variant<Snapshot, Update, Ack, ServerErrorMessage, LogLines, OtherKind>;

/// Validates one text message from the server: the message it is, or, for a batch, the messages the
/// batch carries in their order (none for an empty one). Throws ProtocolError saying what is wrong for
/// text that is not a JSON object, a missing kind, any field of a known kind in the wrong form (entry
/// names of 1 to 255 bytes without NUL, a value matching its type, integer ids), or a batch without a
/// messages array or with a batch inside; a batch with one wrong message is wrong as a whole. A kind
/// qx does not know is OtherKind; fields not in the protocol are ignored.
std::vector<ServerMessage> ParseServerMessages(std::string_view text);

/// A ws:// or wss:// URL split for connecting. Throws UsageError for anything else.
struct Url {
  bool secure = false;  ///< wss://: WebSocket over TLS
  std::string host;  ///< without the brackets of an IPv6 literal
  std::string port;  ///< "80" (ws) or "443" (wss) when the URL names none
  std::string target;  ///< the path (and query), "/" when the URL names none
  std::string hostHeader;  ///< host[:port] as written in the URL
};
Url ParseUrl(std::string_view url);

}  // namespace qxcli

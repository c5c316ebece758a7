// A quick reader of the plain JSON that peers send on every write, in front of nlohmann's parser: for the
// texts it takes it gives a SAX handler the same events, in the same order, as nlohmann::json::sax_parse
// would; every other text it declines, and the caller parses it again, from a fresh handler, with
// nlohmann, who then also words every error.
//
// Why: a joystick frame is an array of numbers, many frames a second, and nlohmann's lexer (a call per
// character, strtod per number) spends on each element of it as much as on the rest of the message.
// Numbers here are read with std::from_chars, correctly rounded, as strtod rounds them.
//
// What it declines: anything not JSON, strings with an escape or a control character, strings that are
// not UTF-8, integers past 64 bits, numbers past a double's range (too large, or too small to be
// anything but zero), nesting deeper than kMaxPlainDepth, and a handler that asks to stop. Declining is
// always safe: the caller's nlohmann parse decides. Pure functions, callable from any thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "Protocol.h"

namespace quendle::detail {

inline constexpr std::size_t kMaxPlainDepth = 64;

namespace plain {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A string's body from `p`, just past its opening quote, into `out`; false if it is not plain (an escape, a
// control character, text that is not UTF-8) or never closes. `p` ends past the closing quote.
inline bool ReadString(const char*& p, const char* end, std::string& out) {
  const char* const begin = p;
  bool ascii = true;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    ascii = ascii && c < 0x80;
  }
  if (p == end) return false;
  const std::string_view body(begin, static_cast<std::size_t>(p - begin));
  if (!ascii && !IsUtf8(body)) return false;
  out.assign(body);
  ++p;
  return true;
}

// The number at `p` by JSON's grammar, handed to `sax` as nlohmann does: digits alone are an integer,
// signed if they carry a minus, otherwise unsigned; with a fraction or an exponent, a double with its
// text. False if it is not a number, or not one we read here.
template <class Sax>
bool ReadNumber(const char*& p, const char* end, Sax& sax, std::string& text) {
  const char* const begin = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return false;
  }
  bool integer = true;
  if (p < end && *p == '.') {
    integer = false;
    if (++p == end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integer = false;
    if (++p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (integer && negative) {
    int64_t value = 0;
    if (std::from_chars(begin, p, value).ec != std::errc()) return false;
    return sax.number_integer(value);
  }
  if (integer) {
    uint64_t value = 0;
    if (std::from_chars(begin, p, value).ec != std::errc()) return false;
    return sax.number_unsigned(value);
  }
  double value = 0;
  if (std::from_chars(begin, p, value).ec != std::errc()) return false;
  text.assign(begin, p);
  return sax.number_float(value, text);
}

}  // namespace plain

/// Reads `text` as one JSON value into `sax` (nlohmann's json_sax interface); true if it gave every event
/// of it, false if it declined (then `sax` may have had some events and must not be used further).
template <class Sax>
bool ReadPlainJson(std::string_view text, Sax& sax) {
  using plain::IsSpace;
  const char* p = text.data();
  const char* const end = p + text.size();
  // Bit d is set while the container at depth d + 1 is an array.
  uint64_t arrays = 0;
  std::size_t depth = 0;
  std::string scratch;  // the text of the last key, string or fraction; nlohmann's handlers take a string
  const auto inArray = [&] { return (arrays >> (depth - 1)) & 1u; };
  const auto skipSpace = [&] {
    while (p < end && IsSpace(*p)) ++p;
  };
  // A key and its colon: the object's next member, or its first.
  const auto readKey = [&] {
    skipSpace();
    if (p == end || *p != '"') return false;
    ++p;
    if (!plain::ReadString(p, end, scratch) || !sax.key(scratch)) return false;
    skipSpace();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  for (;;) {
    // A value begins.
    skipSpace();
    if (p == end) return false;
    bool closed = false;  // a value was read whole, rather than a container opened
    switch (*p) {
      case '{':
      case '[': {
        const bool array = *p == '[';
        ++p;
        if (depth == kMaxPlainDepth) return false;
        if (!(array ? sax.start_array(static_cast<std::size_t>(-1)) : sax.start_object(static_cast<std::size_t>(-1)))) {
          return false;
        }
        arrays = array ? arrays | (uint64_t{1} << depth) : arrays & ~(uint64_t{1} << depth);
        ++depth;
        skipSpace();
        if (p < end && *p == (array ? ']' : '}')) {
          ++p;
          --depth;
          if (!(array ? sax.end_array() : sax.end_object())) return false;
          closed = true;
        } else if (!array && !readKey()) {
          return false;
        }
        break;
      }
      case '"':
        ++p;
        if (!plain::ReadString(p, end, scratch) || !sax.string(scratch)) return false;
        closed = true;
        break;
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
          return false;
        }
        p += word.size();
        if (!(*word.data() == 'n' ? sax.null() : sax.boolean(*word.data() == 't'))) return false;
        closed = true;
        break;
      }
      default:
        if (!plain::ReadNumber(p, end, sax, scratch)) return false;
        closed = true;
    }
    // After a whole value: the containers it closes, until one goes on with a next value.
    while (closed) {
      skipSpace();
      if (depth == 0) return p == end;
      if (p == end) return false;
      const bool array = inArray();
      if (*p == ',') {
        ++p;
        if (!array && !readKey()) return false;
        closed = false;
      } else if (*p == (array ? ']' : '}')) {
        ++p;
        --depth;
        if (!(array ? sax.end_array() : sax.end_object())) return false;
      } else {
        return false;
      }
    }
  }
}

}  // namespace quendle::detail

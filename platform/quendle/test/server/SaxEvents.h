// The SAX events a reader gives, written down one a line, so that the quick reader of plain JSON
// (src/server/PlainJson.h) can be held to nlohmann's parser event for event. The unit tests and the
// decoder's fuzz harness share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../../src/server/PlainJson.h"

namespace quendle::testing {

class SaxEvents final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string events;

  bool null() override { return Add("null"); }
  bool boolean(bool v) override { return Add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Add("integer " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Add("unsigned " + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& written) override {
    // The exact double, in hexadecimal, and the text it was read from.
    char exact[64];
    std::snprintf(exact, sizeof exact, "%a", v);
    return Add("float " + std::string(exact) + " " + written);
  }
  bool string(string_t& v) override { return Add("string " + std::to_string(v.size()) + " " + v); }
  bool binary(binary_t&) override { return Add("binary"); }
  bool start_object(std::size_t n) override { return Add("{ " + std::to_string(n)); }
  bool key(string_t& k) override { return Add("key " + std::to_string(k.size()) + " " + k); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t n) override { return Add("[ " + std::to_string(n)); }
  bool end_array() override { return Add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Add("error"), false;
  }

 private:
  bool Add(std::string_view event) {
    events.append(event).push_back('\n');
    return true;
  }
};

/// What the quick reader makes of `text`: its events, or nothing if it declined it.
inline std::optional<std::string> PlainEvents(std::string_view text) {
  SaxEvents sax;
  if (!quendle::detail::ReadPlainJson(text, sax)) return std::nullopt;
  return sax.events;
}

/// nlohmann's events for `text`, up to and with "error" if it refused it.
inline std::string NlohmannEvents(std::string_view text) {
  SaxEvents sax;
  nlohmann::json::sax_parse(text, &sax);
  return sax.events;
}

}  // namespace quendle::testing

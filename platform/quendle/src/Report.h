// How the store reports what goes wrong in code it calls (listeners, receivers, observers): one line on
// stderr, and the other callers still run.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace quendle::detail {

inline void Report(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// Names come from peers too: quote them for the log without letting control characters through.
inline std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Runs a receiver's call; what it throws is reported, so that the other receivers still run.
template <class Call>
void CallReceiver(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    Report(std::string("quendle: ") + what + " threw: " + error.what());
  } catch (...) {
    Report(std::string("quendle: ") + what + " threw an exception that is not a std::exception");
  }
}

}  // namespace quendle::detail

// How the store reports what goes wrong in code it calls (listeners, receivers, observers): one line on
// stderr, and the other callers still run.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

namespace quendle::detail {

inline void Report(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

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

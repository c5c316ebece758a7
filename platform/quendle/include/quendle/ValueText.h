// A value's JSON text, written straight as text with the bytes nlohmann's dump gives for the value's
// JSON: a double in its shortest form that reads back the same ("50.0" for a whole one), NaN and the
// infinities as the strings "NaN", "Infinity" and "-Infinity" (JSON has no such numbers), a string
// escaped as the dump escapes it, with U+FFFD for bytes that are not UTF-8. The server's updates carry
// values in this form and the recorder's files keep them in it, so that both say a value the same way
// and neither builds a JSON document for each value it writes.
//
// In the static library quendle::value_text (the server and the recorder link it), not in libquendle.so,
// which keeps to the C++ standard library. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "quendle/Quendle.h"

namespace quendle {

/// The value: a boolean, a number, a string, or an array of one of them; "null" if unassigned.
void AppendValueText(std::string& out, const Value& value);
void AppendDoubleText(std::string& out, double d);
void AppendStringText(std::string& out, std::string_view text);

}  // namespace quendle

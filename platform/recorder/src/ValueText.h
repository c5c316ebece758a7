// The JSON text of the `value` and `extra` columns, written straight as text: every write and every
// driver-station row of a session goes through these on the writer thread, each transaction run cold,
// and building an nlohmann document to dump it cost more there than the text itself. The bytes are those
// nlohmann's dump gives (sessions written before compare equal): a double in its shortest form that
// reads back the same ("50.0" for a whole one), NaN and the infinities as the strings "NaN", "Infinity"
// and "-Infinity", text that is not UTF-8 with its bad bytes as U+FFFD, objects' keys in name order.
// The values are quendle's own text of them (quendle/ValueText.h), which the table server's updates carry
// too. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>

#include "orvex/DriverStationRecord.h"
#include "quendle/Quendle.h"

namespace orvex::recorder::detail {

/// The value as JSON: a boolean, a number, a string, or an array of one of them ("null" if unassigned).
std::string ValueJson(const quendle::Value& value);

/// The record's joysticks in use (any count not 0) for the `extra` column:
/// {"joysticks":[{"axes":[...],"buttons":[...],"index":N,"povs":[...]}]}; nullopt if none is.
std::optional<std::string> JoysticksJson(const ORVEX_DriverStationRecord& record);

}  // namespace orvex::recorder::detail

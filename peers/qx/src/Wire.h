// What the protocol's sources share: a value in the wire's JSON form, both ways, and quoting for
// messages. Internal to qx_protocol.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qxcli/Protocol.h"

namespace qxcli::detail {

/// The value as the server writes it: doubles that are whole as JSON integers, those that are not
/// finite as "NaN", "Infinity" or "-Infinity".
nlohmann::json ValueJson(const Value& value);
/// An array entry's value; throws ProtocolError (with `where`) for one that is not of its type.
Value ArrayOf(const nlohmann::json& value, Type type, const std::string& where);
/// The JSON type of `j` for an error message: "null", "object", "number", ...
std::string JsonTypeName(const nlohmann::json& j);
/// The text escaped (EscapeText) between double quotes.
std::string Quoted(std::string_view text);

}  // namespace qxcli::detail

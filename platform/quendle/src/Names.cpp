/*
 * Checks an entry name in order for emptiness, NUL characters and length in bytes, and returns the
 * first problem as a message, or an empty string for a usable name.
 */
#include <string>
#include <string_view>

#include "quendle/Quendle.h"

namespace quendle {

std::string EntryNameProblem(std::string_view fullName, std::size_t maxBytes) {
  if (fullName.empty()) return "entry name is empty; give a full name such as \"/table/entry\"";
  if (fullName.find('\0') != std::string_view::npos) return "entry name contains a NUL character; remove it";
  if (fullName.size() > maxBytes) {
    return "entry name is " + std::to_string(fullName.size()) + " bytes long; the limit is " +
           std::to_string(maxBytes) + " bytes";
  }
  return {};
}

}  // namespace quendle

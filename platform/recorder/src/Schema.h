// The layout of a session's file (docs/recording.md): one file per session, its tables and views.
#pragma once

#include <string_view>

namespace orvex::recorder::detail {

/// PRAGMA user_version of the files this recorder writes; a reader refuses another one.
inline constexpr int kSchemaVersion = 1;
/// PRAGMA application_id: "ORXR", so that `file` and a reader can tell our files.
inline constexpr int kApplicationId = 0x4F525852;

/// Creates every table, index and view of an empty file, in one transaction.
extern const std::string_view kCreateSchema;

}  // namespace orvex::recorder::detail

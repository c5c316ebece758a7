// Loads extension libraries into orvex-sim and starts each one once (see orvex/Extension.h). Runs on
// the host's main thread only (OpenExtension: on any one thread at a time, as dlerror() is per thread).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/Extension.h"

namespace orvex::sim {

/// The entries of an ORVEX_EXTENSIONS value, in order; empty entries (from "a::b" or a trailing ':')
/// are skipped.
std::vector<std::string> SplitExtensionList(std::string_view list);

/// The path handed to dlopen: a name without '/' means the file of that name in the current folder
/// ("./name"), never a search of the library path.
std::string ResolveExtensionPath(std::string_view path);

/// An extension library opened and its entry point looked up, not called; or why that failed.
struct OpenedExtension {
  void* handle = nullptr;  ///< dlopen's; the same for a library already loaded, whichever path reached it
  ORVEX_InitExtensionFn init = nullptr;
  std::string error;       ///< names the path and says what to do; empty when opened
};

/// Loads the library at `path` (resolved as above) with dlopen(RTLD_NOW), as the host does, and looks up
/// ORVEX_InitExtension. The library stays loaded for the life of the process. Test and benchmark hosts
/// use this to load the plug-in as orvex-sim does and call its entry point when they choose.
OpenedExtension OpenExtension(std::string_view path);

class ExtensionLoader {
 public:
  /// Loads the library at `path` (resolved as above) and calls its ORVEX_InitExtension, unless the same
  /// library, reached by any path, was initialized before. Returns an error message naming the path and
  /// saying what to do, or nothing on success. Libraries stay loaded for the life of the process.
  std::optional<std::string> Load(std::string_view path);

 private:
  std::set<void*> initialized_;  // dlopen handles whose ORVEX_InitExtension returned 0
};

}  // namespace orvex::sim

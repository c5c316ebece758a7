/*
 * Takes an extension from a path to a started library: the path is resolved, the library opened,
 * its entry point found through a table of symbols, and then called. OpenExtension does everything
 * up to the call and reports failure as text beside the handle; ExtensionLoader::Load adds the
 * call and remembers by handle which libraries have started. The failures detected here come back
 * as messages for the host to print.
 */
#include "ExtensionLoader.h"

#include <dlfcn.h>

#include <cstdint>
#include <exception>

#include "orvex/Extension.h"

namespace orvex::sim {
namespace {

// What the host looks up in every extension; each must be present.
struct EntryPoints {
  void* init = nullptr;
};

struct Symbol {
  const char* name;
  // A pointer to member says which field of EntryPoints receives the address, so another entry
  // point needs only a field there and a row in kSymbols.
  void* EntryPoints::*slot;
  const char* remedy;
};

constexpr Symbol kSymbols[] = {
    {ORVEX_INIT_EXTENSION_SYMBOL, &EntryPoints::init,
     "define it as extern \"C\" int32_t ORVEX_InitExtension(void) marked ORVEX_EXTENSION_EXPORT "
     "(orvex/Extension.h)"},
};

// Appended rather than `"\"" + std::string(path)`, which GCC 12 at -O3 warns about wrongly (-Wrestrict).
std::string Quoted(std::string_view path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  quoted.append(1, '"').append(path).append(1, '"');
  return quoted;
}

std::string LastDlError() {
  // dlerror returns null when no error is pending, and building a std::string from null is
  // undefined. Reading the error also clears it, so it can be fetched only once.
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

}  // namespace

std::vector<std::string> SplitExtensionList(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    // With no colon left, substr(0, npos) takes the whole rest. "a::b" gives "a", then an empty
    // item that is dropped, then "b".
    const std::string_view item = list.substr(0, colon);
    if (!item.empty()) paths.emplace_back(item);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return paths;
}

std::string ResolveExtensionPath(std::string_view path) {
  if (path.find('/') == std::string_view::npos) return "./" + std::string(path);
  return std::string(path);
}

OpenedExtension OpenExtension(std::string_view given) {
  if (given.empty()) return {.handle = nullptr, .init = nullptr, .error = "orvex-sim: an extension path is empty; give the path of an extension library"};
  const std::string path = ResolveExtensionPath(given);

  // Clear any earlier error so that the dlerror() calls below report this library's.
  dlerror();
  // RTLD_NOW resolves the library's undefined symbols here, so a missing function is reported as a
  // load error rather than ending the process at its first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    return {.handle = nullptr, .init = nullptr, .error = "orvex-sim: cannot load extension " + Quoted(path) + ": " + LastDlError() +
                     "\nCheck the path (given with --extension or in ORVEX_EXTENSIONS) and that the library and "
                     "its dependencies are built for this host."};
  }
  EntryPoints entry;
  for (const Symbol& symbol : kSymbols) {
    dlerror();
    void* address = dlsym(handle, symbol.name);
    if (address == nullptr) {
      // The handle is returned even though the lookup failed, because the library remains loaded.
      return {.handle = handle,
              .init = nullptr,
              .error = "orvex-sim: extension " + Quoted(path) + " has no entry point " + symbol.name + ": " +
                       LastDlError() + "\nIs it an orvex extension? If so, " + symbol.remedy + "."};
    }
    entry.*symbol.slot = address;
  }
  // dlsym yields an object pointer, and POSIX platforms allow it to be converted to a function
  // pointer.
  return {.handle = handle, .init = reinterpret_cast<ORVEX_InitExtensionFn>(entry.init), .error = {}};
}

std::optional<std::string> ExtensionLoader::Load(std::string_view given) {
  const OpenedExtension opened = OpenExtension(given);
  // dlopen gives the same handle for a library already loaded, whichever path reached it.
  if (opened.handle != nullptr && initialized_.contains(opened.handle)) return std::nullopt;
  // A library that could not be opened has a null handle, skips the test above and leaves here
  // with its message. Past this point init is not null.
  if (!opened.error.empty()) return opened.error;
  const std::string path = ResolveExtensionPath(given);

  int32_t result = 0;
  try {
    // The entry point has C linkage but may be written in C++, so a std::exception can come out of
    // it and is turned into a message.
    result = opened.init();
  } catch (const std::exception& e) {
    return "orvex-sim: extension " + Quoted(path) + " failed to start: " ORVEX_INIT_EXTENSION_SYMBOL
           " threw: " + e.what() + "\nFix the extension's setup, or leave it out.";
  }
  if (result != 0) {
    return "orvex-sim: extension " + Quoted(path) + " failed to start: " ORVEX_INIT_EXTENSION_SYMBOL
           " returned " + std::to_string(result) +
           "\nSee the extension's own messages above, fix its setup, or leave it out.";
  }
  // The handle is recorded only after a result of 0, so loading a library again after a failed
  // start calls its entry point again.
  initialized_.insert(opened.handle);
  return std::nullopt;
}

}  // namespace orvex::sim

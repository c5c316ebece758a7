/*
 * Opens a shared library and looks up its entry point, throwing if either step fails.
 */
#include "dsqx/testing/PluginLoader.h"

#include <dlfcn.h>

#include <stdexcept>

namespace dsqx::testing {

ORVEX_InitExtensionFn LoadExtension(const std::string& path) {
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW);
  if (!library) throw std::runtime_error("cannot load " + path + ": " + dlerror());
  // Drops any older message, so that a symbol found but null is reported as such.
  dlerror();
  void* init = dlsym(library, ORVEX_INIT_EXTENSION_SYMBOL);
  if (!init) {
    const char* why = dlerror();
    throw std::runtime_error(path + " has no " ORVEX_INIT_EXTENSION_SYMBOL ": " + (why ? why : "it is null"));
  }
  return reinterpret_cast<ORVEX_InitExtensionFn>(init);
}

}  // namespace dsqx::testing

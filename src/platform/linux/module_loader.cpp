#include "platform/linux/module_loader.h"

#include "platform/linux/executable_path.h"

#include <dlfcn.h>

namespace corvane {

namespace fs = std::filesystem;

fs::path module_dir() {
  static const fs::path dir = [] {
    auto exe = running_executable_path();
    if (!exe) return fs::path(CORVANE_INSTALL_MODULEDIR);
    const fs::path exe_dir = exe->lexically_normal().parent_path();
    if (exe_dir == fs::path(CORVANE_INSTALL_BINDIR).lexically_normal()) return fs::path(CORVANE_INSTALL_MODULEDIR);
    return (exe_dir / CORVANE_MODULEDIR_FROM_EXE).lexically_normal();
  }();
  return dir;
}

Result<void*> open_library(const std::string& name) {
  if (void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return lib;
  const char* why = ::dlerror();
  return Error(why ? why : name + ": could not be loaded");
}

Result<void*> library_symbol(void* lib, const char* symbol) {
  ::dlerror();
  if (void* address = ::dlsym(lib, symbol)) return address;
  const char* why = ::dlerror();
  return Error(why ? why : std::string(symbol) + ": no such symbol");
}

}  // namespace corvane

/*
 * Finds the folder of the agent's modules and opens shared libraries and their symbols through the
 * dynamic linker, turning each failure into an Error with the loader's text. The folder is worked
 * out on the first call and cached for the process.
 */
#include "base/module_loader.h"

#include <dlfcn.h>

#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

fs::path module_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path(CORVANE_INSTALL_MODULEDIR);
    const fs::path exe_dir = exe.lexically_normal().parent_path();
    if (exe_dir == fs::path(CORVANE_INSTALL_BINDIR).lexically_normal()) return fs::path(CORVANE_INSTALL_MODULEDIR);
    const fs::path beside = (exe_dir / CORVANE_MODULEDIR_FROM_EXE).lexically_normal();
    if (fs::is_directory(beside, ec)) return beside;
    // The build tree's tests and benchmarks, in folders of their own.
    const fs::path build_dir = fs::path(CORVANE_BUILD_DIR).lexically_normal();
    const fs::path from_build = exe_dir.lexically_relative(build_dir);
    // lexically_relative gives an empty path when the two paths cannot be related, and one
    // starting with ".." when the executable lies outside the build folder; only an executable
    // inside it gets the build tree's module folder.
    if (!from_build.empty() && *from_build.begin() != "..") return fs::path(CORVANE_BUILD_MODULEDIR);
    return beside;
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

// Code loaded at run time, so that the libraries it needs are mapped only
// once it is needed: the agent's own modules (the X11 desktop, the AT-SPI
// reader, the receipt's PDF writer) and system libraries opened by name.
// What is loaded stays loaded for the process's life. Any thread.
#pragma once

#include "base/error.h"

#include <filesystem>
#include <string>

namespace corvane {

// Where the agent's modules are: the installed copy's folder (compiled in)
// when the running executable is in the installed bin folder; else
// lib/corvane beside the executable's folder when there is one (a copy of
// the agent with its modules, the build tree's agent); else the build
// tree's for an executable inside it (its tests and benchmarks); else
// that folder beside it, where none is.
std::filesystem::path module_dir();

// The library at path, or found by the dynamic linker under that name,
// with every symbol bound now; the error carries the loader's reason.
Result<void*> open_library(const std::string& name);

// The address of symbol in lib; the error carries the loader's reason.
Result<void*> library_symbol(void* lib, const char* symbol);

// Binds slot to symbol in lib; false when lib has no such symbol.
template <class F>
bool bind_symbol(void* lib, const char* symbol, F& slot) {
  auto address = library_symbol(lib, symbol);
  slot = address ? reinterpret_cast<F>(*address) : nullptr;
  return slot != nullptr;
}

// The module file in dir, opened, and the table its function `entry`
// returns when called with the interface version the caller was built
// with; or why there is none (the loader's reason, "…: cannot open shared
// object file…", "…: undefined symbol: …", or "… was built for another
// version of Corvane").
template <class Api>
Result<const Api*> load_module(const std::filesystem::path& dir, const std::string& file, const char* entry,
                               unsigned interface_version) {
  const std::string path = (dir / file).string();
  auto lib = open_library(path);
  if (!lib) return std::move(lib).error();
  auto address = library_symbol(*lib, entry);
  if (!address) return std::move(address).error();
  auto* table = reinterpret_cast<const Api* (*)(unsigned)>(*address);
  if (const Api* api = table(interface_version)) return api;
  return Error(path + " was built for another version of Corvane");
}

}  // namespace corvane

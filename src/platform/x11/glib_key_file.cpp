#include "platform/x11/glib_key_file.h"

#include "base/module_loader.h"

#include <mutex>

namespace corvane::x11 {

namespace {

Result<const KeyFileApi*> load() {
  auto lib = open_library("libglib-2.0.so.0");
  if (!lib) return std::move(lib).error().context("GLib could not be loaded");
  static KeyFileApi api;
  const bool ok = bind_symbol(*lib, "g_key_file_new", api.key_file_new) &&
                  bind_symbol(*lib, "g_key_file_free", api.key_file_free) &&
                  bind_symbol(*lib, "g_key_file_load_from_data", api.key_file_load_from_data) &&
                  bind_symbol(*lib, "g_key_file_get_string", api.key_file_get_string) &&
                  bind_symbol(*lib, "g_free", api.free);
  if (!ok) return Error("GLib could not be loaded: a key-file function is missing");
  return static_cast<const KeyFileApi*>(&api);
}

}  // namespace

Result<const KeyFileApi*> key_file_api() {
  static std::once_flag once;
  static Result<const KeyFileApi*> loaded = Error("not loaded");
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace corvane::x11

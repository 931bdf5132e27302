// GLib's key-file reader, loaded on first use.
//
// Desktop entries are read only once a window's application is named (at
// a copy or a paste), yet GLib would otherwise be mapped for the agent's
// whole life. key_file_api() loads it once and keeps it loaded.
// Thread-safe.
#pragma once

#include "base/error.h"

#include <glib.h>

namespace corvane::x11 {

struct KeyFileApi {
  decltype(&::g_key_file_new) key_file_new;
  decltype(&::g_key_file_free) key_file_free;
  decltype(&::g_key_file_load_from_data) key_file_load_from_data;
  decltype(&::g_key_file_get_string) key_file_get_string;
  decltype(&::g_free) free;
};

// The loaded library, or why it could not be loaded ("GLib could not be
// loaded: ...").
Result<const KeyFileApi*> key_file_api();

}  // namespace corvane::x11

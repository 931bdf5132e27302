/*
 * Loads the PDF module at most once; every caller, on any thread, gets that one result.
 */
#include "render/pdf_module.h"

#include "base/module_loader.h"

#include <mutex>

namespace corvane::pdf {

Result<const ModuleApi*> pdf_module() {
  static std::once_flag once;
  // A failure is kept like a success; no later call retries the load.
  static Result<const ModuleApi*> loaded = Error("not loaded");
  std::call_once(once, [] {
    loaded = load_module<ModuleApi>(module_dir(), kModuleFile, kModuleEntry, kModuleInterface)
                 .context("the PDF and QR libraries could not be loaded");
  });
  return loaded;
}

}  // namespace corvane::pdf

/*
 * Exports the entry point: a static table of the library-backed functions, handed only to callers
 * asking with the matching interface version.
 */
#include "render/pdf_libraries.h"

extern "C" __attribute__((visibility("default"))) const corvane::pdf::ModuleApi* corvane_pdf_module(
    unsigned interface_version) {
  static constexpr corvane::pdf::ModuleApi kApi{corvane::new_hpdf_document, corvane::hpdf_win_ansi_widths,
                                                corvane::qrcodegen_encode};
  return interface_version == corvane::pdf::kModuleInterface ? &kApi : nullptr;
}

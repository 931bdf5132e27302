#include "platform/x11/x11_module.h"

#include "platform/x11/x11_connection.h"

namespace {

corvane::x11::X11Desktop* open_desktop(corvane::PasteCaptureReason* why, corvane::x11::TabAddressLookup tab_address,
                                       bool wayland_session) {
  return corvane::x11::open_x11_desktop(why, tab_address, wayland_session).release();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const corvane::x11::ModuleApi* corvane_x11_module(
    unsigned interface_version) {
  static constexpr corvane::x11::ModuleApi kApi{corvane::x11::on_server_gone, open_desktop};
  return interface_version == corvane::x11::kModuleInterface ? &kApi : nullptr;
}

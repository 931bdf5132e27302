#include "platform/x11/browser_classes.h"

#include <array>

namespace corvane::x11 {

namespace {

struct BrowserClass {
  std::string_view wm_class;
  BrowserFamily family;
};
constexpr std::array<BrowserClass, 17> kBrowserClasses = {{
    {"Chromium", BrowserFamily::chromium},
    {"chromium", BrowserFamily::chromium},
    {"Chromium-browser", BrowserFamily::chromium},
    {"Google-chrome", BrowserFamily::chromium},
    {"Google-chrome-beta", BrowserFamily::chromium},
    {"Google-chrome-unstable", BrowserFamily::chromium},
    {"Brave-browser", BrowserFamily::chromium},
    {"Brave-browser-beta", BrowserFamily::chromium},
    {"Microsoft-edge", BrowserFamily::chromium},
    {"Microsoft-edge-beta", BrowserFamily::chromium},
    {"Microsoft-edge-dev", BrowserFamily::chromium},
    {"Vivaldi-stable", BrowserFamily::chromium},
    {"firefox", BrowserFamily::firefox},
    {"Firefox", BrowserFamily::firefox},
    {"firefox-esr", BrowserFamily::firefox},
    {"Firefox-esr", BrowserFamily::firefox},
    {"firefoxdeveloperedition", BrowserFamily::firefox},
}};

}  // namespace

std::optional<BrowserFamily> browser_family_for_class(std::string_view wm_class) {
  for (const auto& b : kBrowserClasses) {
    if (b.wm_class == wm_class) return b.family;
  }
  return std::nullopt;
}

}  // namespace corvane::x11

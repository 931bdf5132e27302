// The X11 adapters against a private X server: the clipboard as the
// pasteboard (set with xclip), and the paste chord typed through XTEST into
// a GTK editor (mousepad) that really pastes on it, with and without a
// window manager and in the keyboard layouts users have.
#include "platform/x11/x11_desktop.h"

#include "agent/paste_observer.h"
#include "platform/x11/x11_pasteboard.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include "desktop/desktop_session.h"
#include "desktop/desktop_tools.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
namespace fs = std::filesystem;

using testing::eventually;
using testing::run_tool;

std::unique_ptr<DesktopSession> start_desktop(bool window_manager, std::string* why) {
  auto desktop = DesktopSession::start({true, window_manager, false}, why);
  if (desktop) desktop->use_in_this_process();
  return desktop;
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop = start_desktop(false, &why);
    ASSERT_NE(desktop, nullptr) << why;
    pasteboard =
        x11::X11Pasteboard::start({1000ms, 2000ms});  // the manager window of the agent: xclip may start slowly
    ASSERT_NE(pasteboard, nullptr);
  }
  void TearDown() override {
    pasteboard.reset();
    desktop.reset();
  }
  // xclip owns the clipboard with these bytes under this target until ended.
  pid_t copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    fs::path file = desktop->home() / ("clip" + std::to_string(++copies));
    std::ofstream(file, std::ios::binary) << bytes;
    return desktop->spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()});
  }
  // Waits for the count to reach `count`, then gives the length.
  uint32_t length_at(int64_t count, std::chrono::milliseconds deadline = 20s) {
    EXPECT_TRUE(eventually([&] { return pasteboard->pasteboard_snapshot().change_count >= count; }, deadline))
        << "count stayed at " << pasteboard->pasteboard_snapshot().change_count;
    const PasteboardSnapshot now = pasteboard->pasteboard_snapshot();
    EXPECT_EQ(now.change_count, count);
    return now.text_length;
  }

  // Whether anyone owns the clipboard now.
  bool owned() {
    Display* d = XOpenDisplay(desktop->display().c_str());
    if (!d) return false;
    bool owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False)) != 0;
    XCloseDisplay(d);
    return owner;
  }

  std::unique_ptr<DesktopSession> desktop;
  std::unique_ptr<x11::X11Pasteboard> pasteboard;
  int copies = 0;
};

TEST_F(Clipboard, EachNewOwnerCountsOnceWithItsLengthInUtf16Units) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string target;
    uint32_t length;
  };
  const Case cases[] = {
      {"ascii", "hello, world", "UTF8_STRING", 12},
      {"e acute", "caf\xc3\xa9", "UTF8_STRING", 4},
      {"emoji: two units", "\xf0\x9f\x98\x80!", "UTF8_STRING", 3},
      {"1 MiB through INCR", std::string(1 << 20, 'a'), "UTF8_STRING", 1u << 20},
      {"only text/plain;charset=utf-8", "\xe2\x80\x94 dash", "text/plain;charset=utf-8", 6},
      {"Latin-1 STRING", "caf\xe9", "STRING", 4},
      {"image only", "\x89PNG\r\n\x1a\n", "image/png", 0},
  };
  int64_t count = 0;
  for (const auto& c : cases) {
    pid_t owner = copy(c.bytes, c.target);
    EXPECT_EQ(length_at(++count), c.length) << c.what;
    desktop->end(owner);  // the clipboard empties: no copy
  }
  pid_t last = copy("after");
  EXPECT_EQ(length_at(++count), 5u) << "an owner going away counted as a copy";
  desktop->end(last);
}

TEST_F(Clipboard, TheSameTextTakenOverRightAwayIsNoSecondCopy) {
  pid_t first = copy("kept by a manager");
  EXPECT_EQ(length_at(1), 17u);
  desktop->end(first);
  pid_t manager = copy("kept by a manager");  // right after the owner left
  ASSERT_TRUE(eventually([&] { return owned(); }));
  pid_t other = copy("something else");
  EXPECT_EQ(length_at(2), 14u);
  desktop->end(manager);
  desktop->end(other);
  std::this_thread::sleep_for(2200ms);  // past the manager window
  pid_t again = copy("something else");
  EXPECT_EQ(length_at(3), 14u) << "the same text copied again later is a copy";
  desktop->end(again);
}

TEST_F(Clipboard, AnOwnerThatNeverAnswersGivesZeroWithinTheDeadline) {
  Display* d = XOpenDisplay(desktop->display().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const auto t0 = std::chrono::steady_clock::now();
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XFlush(d);  // and never reads its requests
  EXPECT_EQ(length_at(1, 5s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  pid_t owner = copy("answered");
  EXPECT_EQ(length_at(2), 8u);
  desktop->end(owner);
  XCloseDisplay(d);
}

TEST_F(Clipboard, FortyMegabytesAreMeasuredOrGiveZeroButNeverStallTheWatcher) {
  pid_t big = copy(std::string(40 << 20, 'x'));
  uint32_t length = length_at(1, 30s);
  EXPECT_TRUE(length == (40u << 20) || length == 0u) << length;
  desktop->end(big);
  pid_t next = copy("next");
  EXPECT_EQ(length_at(2), 4u);
  desktop->end(next);
}

// A hostile owner on a connection of its own: answers a text request with
// INCR and then keeps appending small pieces, each a new-value notice,
// without waiting for the reader (for at most 10 s).
class EndlessIncrOwner {
 public:
  explicit EndlessIncrOwner(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w_, CurrentTime);
    XFlush(d_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessIncrOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  void serve() {
    const Atom incr = XInternAtom(d_, "INCR", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
    const std::string piece(64, 'x');
    Window requestor = None;
    Atom property = None;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionRequest) {
          XSelectionRequestEvent& r = ev.xselectionrequest;
          requestor = r.requestor;
          property = r.property;
          XSelectInput(d_, requestor, PropertyChangeMask);
          long size = 1 << 20;
          XChangeProperty(d_, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                          1);
          XSelectionEvent reply{SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
          XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        }
      }
      if (requestor != None) {
        for (int i = 0; i < 16; ++i) {
          XChangeProperty(d_, requestor, property, utf8, 8, PropModeAppend,
                          reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
        }
      }
      XFlush(d_);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  Display* d_;
  Window w_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Clipboard, AnOwnerThatKeepsSendingIsCutOffAtTheDeadline) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    EndlessIncrOwner hostile(desktop->display());
    EXPECT_EQ(length_at(1, 5s), 0u) << "the endless text was counted";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  pid_t owner = copy("honest");
  EXPECT_EQ(length_at(2), 6u);
  desktop->end(owner);
}

// Owners taking the clipboard 1,000 times a second and answering nothing:
// only the newest owner is measured, so the one after the churn is seen at
// once rather than after every change before it.
TEST_F(Clipboard, OwnerChurnIsCoalescedToTheNewestOwner) {
  Display* d = XOpenDisplay(desktop->display().c_str());
  ASSERT_NE(d, nullptr);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Window windows[2] = {XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0),
                       XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)};
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    XSetSelectionOwner(d, clipboard, windows[i % 2], CurrentTime);  // and never reads its requests
    XFlush(d);
    std::this_thread::sleep_for(1ms);
  }
  XSync(d, False);
  const auto end = std::chrono::steady_clock::now();
  pid_t owner = copy("after the churn");
  ASSERT_TRUE(eventually([&] { return pasteboard->pasteboard_snapshot().text_length == 15u; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - end, 5s) << "the changes were measured one by one";
  EXPECT_LT(pasteboard->pasteboard_snapshot().change_count, 100) << "replaced owners were measured";
  desktop->end(owner);
  XCloseDisplay(d);
}

// Windows as odd clients make them: no class, titles in Latin-1, in
// broken UTF-8, or none; the focus read and the frontmost application
// give what can be had and fill in the rest.
TEST(OddWindows, TitlesAndClassesAsTheyCome) {
  std::string why;
  auto desktop = start_desktop(false, &why);
  ASSERT_NE(desktop, nullptr) << why;
  Display* d = XOpenDisplay(desktop->display().c_str());
  ASSERT_NE(d, nullptr);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False), net_name = XInternAtom(d, "_NET_WM_NAME", False);
  struct Case {
    const char* what;
    std::optional<std::string> net_wm_name, wm_name_latin1, wm_class;
    std::optional<std::string> title, app;
  };
  const Case cases[] = {
      {"no class, Latin-1 title", std::nullopt, "caf\xe9", std::nullopt, "caf\xc3\xa9", std::nullopt},
      {"broken UTF-8 title",
       "a\xff"
       "b",
       std::nullopt, std::string("ed\0Editor\0", 10),
       "a\xef\xbf\xbd"
       "b",
       "Editor"},
      {"UTF-8 title first", "Brief \xe2\x80\x94 A", "ignored", std::string("xterm\0XTerm\0", 12),
       "Brief \xe2\x80\x94 A", "XTerm"},
      {"no title at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  x11::X11PasteAccess paste_access;
  x11::X11Frontmost frontmost;
  for (const auto& c : cases) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    auto text = [&](Atom prop, Atom type, const std::string& v) {
      XChangeProperty(d, w, prop, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                      static_cast<int>(v.size()));
    };
    if (c.net_wm_name) text(net_name, utf8, *c.net_wm_name);
    if (c.wm_name_latin1) text(XA_WM_NAME, XA_STRING, *c.wm_name_latin1);
    if (c.wm_class) text(XA_WM_CLASS, XA_STRING, *c.wm_class);
    XMapWindow(d, w);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] {
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      return paste_access.read_focus().app_found;
    }));
    FocusReads focus = paste_access.read_focus();
    EXPECT_EQ(focus.window_title, c.title) << c.what;
    EXPECT_EQ(focus.app_title, c.app) << c.what;
    FrontmostApp app = frontmost.frontmost_application();
    EXPECT_EQ(app.name, c.app) << c.what;
    EXPECT_TRUE(app.pid.has_value()) << c.what << ": the X-Resource client id when there is no _NET_WM_PID";
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

// The paste observer over the X11 adapters, as the agent runs it.
class PasteChord : public ::testing::TestWithParam<bool> {};

TEST_P(PasteChord, ControlVWithAnyOtherModifiersIntoTheFocusedWindow) {
  std::string why;
  auto desktop = start_desktop(GetParam(), &why);
  ASSERT_NE(desktop, nullptr) << why;
  auto pasteboard = x11::X11Pasteboard::start();
  ASSERT_NE(pasteboard, nullptr);
  const std::string document = (desktop->home() / "Brief.docx").string();
  pid_t editor = desktop->spawn({"mousepad", document});
  // A window manager activates a window; without one the focus is set,
  // which fails until the window is mapped.
  ASSERT_TRUE(eventually([&] {
    return run_tool(*desktop, {"xdotool", "search", "--sync", "--name", "Brief.docx",
                               GetParam() ? "windowactivate" : "windowfocus", "--sync"});
  }));

  static x11::X11KeyTap tap;  // outlive the observer thread
  static x11::X11PasteAccess paste_access;
  ASSERT_TRUE(paste_access.is_granted(true));
  // Named, not bound: lambdas below take rx, which clang 14 cannot do for a binding.
  auto channel = make_channel<PasteObservation>();
  auto& rx = channel.second;
  ASSERT_TRUE(spawn_paste_observer({tap, paste_access, *pasteboard, system_clock()}, std::move(channel.first)).ok());

  pid_t owner = desktop->spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", "/etc/hostname"});
  ASSERT_TRUE(eventually([&] { return pasteboard->pasteboard_snapshot().change_count == 1; }));
  const uint32_t copied = pasteboard->pasteboard_snapshot().text_length;
  // The observer thread selects raw keys once it runs: type until it hears.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(run_tool(*desktop, {"xdotool", "key", "ctrl+v"}));
    return eventually([&] { return rx.try_recv().has_value(); }, 300ms);
  }));
  std::this_thread::sleep_for(300ms);
  while (rx.try_recv()) {
  }
  for (const char* keys : {"v", "alt+v", "ctrl+shift+v", "ctrl+v"}) {
    ASSERT_TRUE(run_tool(*desktop, {"xdotool", "key", keys})) << keys;
  }
  std::vector<PasteObservation> seen;
  ASSERT_TRUE(eventually([&] {
    while (auto o = rx.try_recv()) seen.push_back(*o);
    return seen.size() >= 2;
  }));
  std::this_thread::sleep_for(200ms);
  while (auto o = rx.try_recv()) seen.push_back(*o);
  ASSERT_EQ(seen.size(), 2u) << "v alone or Alt+V counted";
  const std::string title = document + " - Mousepad";
  for (const auto& o : seen) {
    EXPECT_EQ(o.app, "Mousepad");
    // Read as the key goes down; the editor may have marked the document
    // changed by then.
    EXPECT_TRUE(o.window_title == title || o.window_title == "*" + title) << o.window_title.value_or("(none)");
    EXPECT_EQ(o.length, copied);
  }
  desktop->end(owner);
  desktop->end(editor);
  desktop.reset();  // the observer's server goes, and with it its thread
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, PasteChord, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

// Physical keys by their XKB names (the same keys whatever the layout),
// pressed and released through XTEST as a keyboard sends them.
class Keyboard {
 public:
  explicit Keyboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Keyboard() {
    if (d_) XCloseDisplay(d_);
  }
  // Holds the keys down in order, then lets them go in reverse order.
  void chord(const std::vector<std::string>& names) {
    std::vector<KeyCode> codes;
    for (const auto& n : names) codes.push_back(code_of(n));
    for (KeyCode k : codes) XTestFakeKeyEvent(d_, k, True, 0);
    for (auto k = codes.rbegin(); k != codes.rend(); ++k) XTestFakeKeyEvent(d_, *k, False, 0);
    XSync(d_, False);
  }

 private:
  KeyCode code_of(const std::string& name) {
    KeyCode found = 0;
    XkbDescPtr kb = XkbGetMap(d_, 0, XkbUseCoreKbd);
    if (kb && XkbGetNames(d_, XkbKeyNamesMask, kb) == Success) {
      for (int code = kb->min_key_code; code <= kb->max_key_code && !found; ++code) {
        if (name.compare(0, XkbKeyNameLength, kb->names->keys[code].name,
                         strnlen(kb->names->keys[code].name, XkbKeyNameLength)) == 0)
          found = static_cast<KeyCode>(code);
      }
    }
    if (kb) XkbFreeKeyboard(kb, 0, True);
    EXPECT_NE(found, 0) << name;
    return found;
  }
  Display* d_;
};

// Each layout as its users type the paste: the observer sees what the
// editor does, the map followed as setxkbmap changes it.
TEST(PasteChordLayouts, TheKeyGivingVInTheLatinGroupOrShiftInsert) {
  std::string why;
  auto desktop = start_desktop(true, &why);
  ASSERT_NE(desktop, nullptr) << why;
  auto pasteboard = x11::X11Pasteboard::start();
  ASSERT_NE(pasteboard, nullptr);
  static x11::X11KeyTap tap;  // outlive the observer thread
  static x11::X11PasteAccess paste_access;
  auto channel = make_channel<PasteObservation>();
  auto& rx = channel.second;
  ASSERT_TRUE(spawn_paste_observer({tap, paste_access, *pasteboard, system_clock()}, std::move(channel.first)).ok());
  pid_t owner = desktop->spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", "/etc/hostname"});
  ASSERT_TRUE(eventually([&] { return pasteboard->pasteboard_snapshot().change_count == 1; }));
  auto typing = std::make_unique<Keyboard>(desktop->display());  // closed before its server goes
  Keyboard& keyboard = *typing;
  ASSERT_TRUE(eventually([&] {  // until the observer thread hears keys
    keyboard.chord({"LFSH", "INS"});
    return eventually([&] { return rx.try_recv().has_value(); }, 300ms);
  }));
  std::this_thread::sleep_for(300ms);
  while (rx.try_recv()) {
  }

  struct Case {
    const char* layout;
    const char* variant;
    std::vector<std::string> keys;
    bool paste;
  };
  const Case cases[] = {
      {"us", "", {"LCTL", "AB04"}, true},
      {"de", "", {"LCTL", "AB04"}, true},
      {"fr", "", {"LCTL", "AB04"}, true},
      {"us", "dvorak", {"LCTL", "AB09"}, true},   // the key that carries v there
      {"us", "dvorak", {"LCTL", "AB04"}, false},  // Control+K, at the US V position
      {"ru,us", "", {"LCTL", "AB04"}, true},      // typed in ru: the us group decides
      {"us", "", {"LFSH", "INS"}, true},
      {"us", "", {"LCTL", "LFSH", "AB04"}, true},
      {"ru", "", {"LFSH", "INS"}, true},  // no Latin group at all
      {"ru", "", {"LCTL", "AB04"}, false},
  };
  std::vector<pid_t> editors;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string what = std::string(c.layout) + " " + c.variant + " " + c.keys.back();
    std::vector<std::string> setxkbmap = {"setxkbmap", "-display", desktop->display(), "-layout", c.layout};
    if (*c.variant) setxkbmap.insert(setxkbmap.end(), {"-variant", c.variant});
    ASSERT_TRUE(run_tool(*desktop, setxkbmap)) << what;
    const std::string name = "case-" + std::to_string(i) + ".txt";
    editors.push_back(desktop->spawn({"mousepad", (desktop->home() / name).string()}));
    ASSERT_TRUE(eventually([&] {
      return run_tool(*desktop, {"xdotool", "search", "--sync", "--name", name, "windowactivate", "--sync"});
    })) << what;
    keyboard.chord(c.keys);
    if (c.paste) {
      EXPECT_TRUE(eventually([&] { return rx.try_recv().has_value(); }, 3s)) << what << ": no paste seen";
      EXPECT_TRUE(eventually(
          [&] {
            return run_tool(*desktop, {"xdotool", "search", "--name", "^\\*.*" + name});
          },
          5s))
          << what << ": the editor did not paste";
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(rx.try_recv().has_value()) << what << ": seen as a paste";
    }
    std::this_thread::sleep_for(100ms);
    while (rx.try_recv()) {
    }
  }
  desktop->end(owner);
  for (pid_t e : editors) desktop->end(e);
  typing.reset();
  desktop.reset();
}

}  // namespace
}  // namespace corvane

// What the X11 adapters work out without a server: UTF-16 lengths of
// text arriving in pieces, the paste chord's keys in a keyboard map, application names
// from desktop entries and the browsers known by window class.
#include "base/text.h"
#include "base/text_measure.h"
#include "fakes/temp_dir.h"
#include "platform/x11/browser_classes.h"
#include "platform/x11/desktop_entries.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_key_tap.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/X.h>
#include <X11/keysym.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

namespace corvane {
namespace {

// The UTF-16 length of text as utf8_lossy gives it.
uint64_t utf16_units_of_lossy(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  uint64_t units = 0;
  for (size_t i = 0; i < text.size();) units += next_code_point(text, i) >= 0x10000 ? 2 : 1;
  return units;
}

TEST(Utf16Counter, CountsUnitsWhereverThePiecesAreCutAsTheTextIsReplaced) {
  struct Case {
    std::string bytes;
    uint64_t units;
  };
  const Case cases[] = {
      {"hello", 5},
      {"caf\xc3\xa9", 4},
      {"\xe2\x80\x94", 1},      // one BMP character of three bytes
      {"\xf0\x9f\x98\x80", 2},  // an emoji: a surrogate pair
      {"a\xffz", 3},            // a stray byte is one replacement
      {"\xe2\x80z", 2},         // a sequence broken off, then z
      {"\xf0\x9f\x98z", 2},     // a 4-byte one broken off: still one
      {"\xed\xa0\x80", 3},      // an encoded surrogate: each byte replaced
      {"\xc0\xaf", 2},          // an overlong form: each byte replaced
      {"\xf4\x90\x80\x80", 4},  // above U+10FFFF: each byte replaced
      {"x\xf0\x9f", 2},         // cut off at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_units_of_lossy(c.bytes), c.units) << c.bytes;
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      Utf16Counter counter;
      counter.feed(std::string_view(c.bytes).substr(0, cut));
      counter.feed(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(counter.finish(), c.units) << c.bytes << " cut at " << cut;
    }
  }
  // Byte by byte, over more than the converter's scratch space.
  std::string long_text;
  for (int i = 0; i < 1500; ++i) long_text += "\xf0\x9f\x98\x80\xe2\x80";
  Utf16Counter counter;
  for (char b : long_text) counter.feed(std::string_view(&b, 1));
  EXPECT_EQ(counter.finish(), 1500u * 3);
  Utf16Counter whole;
  whole.feed(long_text);
  EXPECT_EQ(whole.finish(), 1500u * 3);
}

// Keyboard maps as setxkbmap makes them, by evdev keycode: 55 is the key at
// the V position of a US keyboard, 60 its full stop, 118 Insert.
TEST(PasteChordKeys, ControlWithTheKeyGivingVInTheLatinGroupOrShiftInsert) {
  using Map = std::map<unsigned, std::vector<unsigned long>>;  // keycode → level-one keysym of each group
  const Map us = {{38, {XK_a}}, {55, {XK_v}}, {60, {XK_period}}, {118, {XK_Insert}}};
  const Map dvorak = {{38, {XK_a}}, {55, {XK_k}}, {60, {XK_v}}, {118, {XK_Insert}}};
  const Map ru_us = {{38, {XK_Cyrillic_ef, XK_a}}, {55, {XK_Cyrillic_em, XK_v}}, {118, {XK_Insert}}};
  const Map us_ru = {{38, {XK_a, XK_Cyrillic_ef}}, {55, {XK_v, XK_Cyrillic_em}}, {118, {XK_Insert}}};
  const Map ru = {{38, {XK_Cyrillic_ef}}, {55, {XK_Cyrillic_em}}, {118, {XK_Insert}}};
  auto keys_of = [](const Map& map) {
    int groups = 1;
    for (const auto& [code, syms] : map) groups = std::max(groups, static_cast<int>(syms.size()));
    return x11::PasteChordKeys(8, 255, groups, [&](unsigned code, int group) -> unsigned long {
      auto it = map.find(code);
      if (it == map.end()) return 0;
      return it->second[static_cast<size_t>(group) % it->second.size()];  // a one-group key wraps
    });
  };
  struct Case {
    const char* what;
    const Map& map;
    unsigned keycode;
    int group;
    unsigned mods;
    bool paste;
  };
  const Case cases[] = {
      {"us Control+V", us, 55, 0, ControlMask, true},
      {"us Control+Shift+V", us, 55, 0, ControlMask | ShiftMask, true},
      {"us Control+Alt+V, locks on", us, 55, 0, ControlMask | Mod1Mask | LockMask | Mod2Mask, true},
      {"us V alone", us, 55, 0, 0, false},
      {"us Alt+V", us, 55, 0, Mod1Mask, false},
      {"us Control+full stop", us, 60, 0, ControlMask, false},
      {"dvorak Control+the key giving v", dvorak, 60, 0, ControlMask, true},
      {"dvorak Control+K at the US V position", dvorak, 55, 0, ControlMask, false},
      {"ru,us in ru: the us group decides", ru_us, 55, 0, ControlMask, true},
      {"ru,us in us", ru_us, 55, 1, ControlMask, true},
      {"us,ru in ru: the first Latin group decides", us_ru, 55, 1, ControlMask, true},
      {"ru alone: no Latin group, no Control+V", ru, 55, 0, ControlMask, false},
      {"Shift+Insert", us, 118, 0, ShiftMask, true},
      {"Shift+Insert with no Latin group", ru, 118, 0, ShiftMask, true},
      {"Shift+Insert in the second group", ru_us, 118, 1, ShiftMask, true},
      {"Insert alone", us, 118, 0, 0, false},
      {"Control+Insert is a copy", us, 118, 0, ControlMask, false},
      {"Control+Shift+Insert", us, 118, 0, ControlMask | ShiftMask, false},
      {"a group out of range", us, 55, 7, ControlMask, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.map).is_paste(c.keycode, c.group, c.mods), c.paste) << c.what;
  EXPECT_TRUE(keys_of(ru_us).has_latin_group());
  EXPECT_FALSE(keys_of(ru).has_latin_group());
  EXPECT_FALSE(x11::PasteChordKeys().is_paste(55, 0, ControlMask)) << "no map read: nothing is the chord";
}

TEST(DesktopEntries, NameByStartupWmClassThenDesktopFileIdUserEntriesFirst) {
  testing::TempDir dir;
  auto entry = [&](const std::string& rel, const std::string& text) {
    auto path = dir.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  entry("home/applications/org.example.Editor.desktop",
        "[Desktop Entry]\nName=Word Processor\nStartupWMClass=WordProc\n");
  entry("sys/applications/wordproc.desktop", "[Desktop Entry]\nName=Hidden By Class\n");
  entry("sys/applications/sheet.desktop", "[Desktop Entry]\nName = Sheets \n[Desktop Action new]\nName=New\n");
  entry("sys/applications/kde/notes.desktop", "[Desktop Entry]\nName=Notes\n");
  entry("home/applications/kde-mail.desktop", "[Desktop Entry]\nName=My Mail\n");
  entry("sys/applications/kde/mail.desktop", "[Desktop Entry]\nName=Shadowed Mail\n");
  entry("sys/applications/escapes.desktop",
        "# a comment\n[Desktop Entry]\nName=Two\\sWords\\tTab\\nLine\\rCr\\\\Back\nStartupWMClass=Esc\\saped\n");
  entry("sys/applications/broken.desktop", "Name=No Group\n");
  entry("sys/applications/org.example.Editor.desktop", "[Desktop Entry]\nName=Shadowed\n");
  const std::string padding = "#" + std::string(200 * 1024, 'x') + "\n";
  entry("sys/applications/big.desktop", "[Desktop Entry]\nName=Big\n" + padding);
  entry("sys/applications/huge.desktop", "[Desktop Entry]\nName=Huge\n" + padding + padding);
  // A pipe in an entry's place is passed over, never waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "sys/applications/pipe.desktop").c_str(), 0600), 0);
  ::setenv("XDG_DATA_HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir.path() / "sys").c_str(), 1);
  struct Case {
    const char *klass, *instance;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"WordProc", "wordproc", "Word Processor"},  // StartupWMClass beats a desktop-file ID
      {"Sheet", "sheet", "Sheets"},                // the ID, letter case aside
      {"Other", "kde-notes", "Notes"},             // in a subfolder: its name is in the ID
      {"Notes", "notes", std::nullopt},
      {"Mail", "kde-mail", "My Mail"},                      // the user's kde-mail hides the system's kde/mail
      {"org.example.Editor", "x", "Word Processor"},        // the user's entry hides the system's
      {"esc aped", "x", "Two Words\tTab\nLine\rCr\\Back"},  // escapes undone
      {"Big", "big", "Big"},
      {"Huge", "huge", std::nullopt},  // over the size limit
      {"Pipe", "pipe", std::nullopt},
      {"Broken", "broken", std::nullopt},
      {"Unknown", "unknown", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x11::desktop_entry_name(c.klass, c.instance), c.name) << c.klass;
  // A new entry is found without a restart.
  entry("sys/applications/late.desktop", "[Desktop Entry]\nName=Late\n");
  EXPECT_EQ(x11::desktop_entry_name("Late", "late"), std::optional<std::string>("Late"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}

TEST(BrowserClasses, ChromiumAndFirefoxFamiliesByExactClass) {
  struct Case {
    const char* wm_class;
    std::optional<BrowserFamily> family;
  };
  const Case cases[] = {
      {"Chromium", BrowserFamily::chromium},
      {"Google-chrome", BrowserFamily::chromium},
      {"Brave-browser", BrowserFamily::chromium},
      {"Microsoft-edge", BrowserFamily::chromium},
      {"firefox-esr", BrowserFamily::firefox},
      {"firefox", BrowserFamily::firefox},
      {"Navigator", std::nullopt},  // Firefox's instance, not its class
      {"XTerm", std::nullopt},
      {"CHROMIUM", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x11::browser_family_for_class(c.wm_class), c.family) << c.wm_class;
}

// A browser without its tree is said once per family, with the remedy
// itself: an installed copy has no README to point to.
TEST(BrowserWithoutATree, IsSaidOncePerFamilyWithWhatTurnsItOn) {
  x11::X11Frontmost frontmost(false, [](int32_t, BrowserFamily, std::chrono::milliseconds, bool* no_tree) {
    *no_tree = true;
    return std::optional<std::string>();
  });
  const FrontmostApp chrome{"Google-chrome", "Google Chrome", 10}, firefox{"firefox", std::nullopt, 11};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(frontmost.front_tab_address(chrome), std::nullopt);
    EXPECT_EQ(frontmost.front_tab_address(firefox), std::nullopt);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string gsettings = "gsettings set org.gnome.desktop.interface toolkit-accessibility true";
  EXPECT_EQ(said,
            "[corvane-agent] Google Chrome publishes no accessibility tree: copies there are named by the "
            "application — turn accessibility on (" +
                gsettings +
                ") and start it with --force-renderer-accessibility, then restart Google Chrome\n"
                "[corvane-agent] Firefox publishes no accessibility tree: copies there are named by the application "
                "— turn accessibility on (" +
                gsettings + "), then restart Firefox\n");
}

}  // namespace
}  // namespace corvane

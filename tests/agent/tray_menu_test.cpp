/*
 * Checks the menu that build_tray_menu makes from the event count, the recent documents, the
 * identity certificate, the enrolling, login-item and capture flags and the current time. Each
 * built menu is flattened to text by shape and compared whole, so every row's label, enabled
 * state, nesting and mapped action are checked together. Other tests pin account_live's inclusive
 * window, how certificate subject text is cleaned and cut for labels, and how item ids persist
 * across rebuilds on one tray, are never reused and stay unique. They also check that a toolkit
 * failure comes back unchanged and that the tray icon meets WCAG contrast on light, grey and black
 * panels.
 */
#include "agent/tray_menu.h"

#include "agent/tray_icon.h"
#include "fakes/fake_desktop.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <set>

namespace corvane {
namespace {

using testing::FakeTray;
using Kind = MenuAction::Kind;
using namespace std::chrono_literals;

// A fixed instant, so the validity windows below are judged the same on every run, whatever the
// system clock says.
const UtcTime kNow = UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 2).time_since_epoch());

// Only the validity window varies, so the "Ada Byron" and "Byron & Co" in the expected labels come
// from here.
IdentityCertificate certificate(UtcTime issued, UtcTime expires) {
  IdentityCertificate c;
  c.claim.subject.name = "Ada Byron";
  c.claim.subject.organization = "Byron & Co";
  c.claim.issued_at = issued;
  c.claim.expires_at = expires;
  return c;
}

// The menu as lines: "text" for enabled items, "(text)" for disabled ones,
// "--" for separators, submenu items indented; then " => action" where the
// item is mapped.
std::string shape(const Menu& menu, const TrayMenu& built, int depth = 0) {
  std::string out;
  for (const auto& item : menu) {
    // Indentation is written before the separator check, so a separator inside a submenu appears
    // as "  --".
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (item.kind == MenuItem::Kind::separator) {
      out += "--\n";
      continue;
    }
    out += item.enabled ? item.text : "(" + item.text + ")";
    if (auto it = built.actions.find(item.id); it != built.actions.end()) {
      // The kind is printed as its enum number, as listed at the top of the first test, and a
      // document action adds its file name, e.g. "b.pdf => 4:b.pdf".
      out += " => " + std::to_string(static_cast<int>(it->second.kind));
      if (!it->second.document.empty()) out += ":" + it->second.document;
    }
    out += "\n";
    // Children follow their parent two spaces deeper; an item with no children adds nothing.
    out += shape(item.items, built, depth + 1);
  }
  return out;
}

// A Mac's words, as the Accessibility permission's help gives them.
const MenuWords kWords{"⚠ Accessibility off — receipts disabled. Fix…", "Turn on Accessibility to issue — see ⚠ above",
                       "~/Documents"};

struct MenuCase {
  const char* name;
  std::optional<IdentityCertificate> identity;
  bool enrolling, login_item, capture;
  std::vector<std::string> docs;
  uint64_t events;
  const char* expected;
};

TEST(TrayMenu, RowsTextsStatesAndActionsForEachCase) {
  // Action numbers: 0 Quit, 1 OpenVerifyPage, 2 RevealDataFolder, 3 IssueWholeDay,
  // 4 IssueForDocument, 5 Enroll, 6 ToggleLoginItem, 7 FixAccessibility.
  const auto live = certificate(kNow - 24h, kNow + 24h);
  // This one ends one second before kNow and the next starts one second after it. The expected
  // texts show that both fall outside the window and get the same "Account expired" label.
  const auto expired = certificate(kNow - 48h, kNow - 1s);
  const auto not_yet = certificate(kNow + 1s, kNow + 48h);
  // Across the cases: without a live identity the documents are not listed. With capture off the
  // Fix row is added and issuing stays blocked even with documents. While enrolling, the enrol row
  // is disabled yet still mapped to action 5.
  const MenuCase cases[] = {
      {"no identity, capture on",
       std::nullopt,
       false,
       false,
       true,
       {"a.docx"},
       3,
       "(No account — enroll to start issuing receipts)\n(Corvane — 3 event(s) today)\n--\n"
       "Issue receipt for…\n  (Enroll first — see “Enroll identity…” below)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nEnroll identity… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"expired identity",
       expired,
       false,
       true,
       true,
       {},
       0,
       "(Account expired — re-enroll (Ada Byron))\n(Corvane — 0 event(s) today)\n--\n"
       "Issue receipt for…\n  (Enroll first — see “Enroll identity…” below)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "✓ Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"identity not yet valid",
       not_yet,
       false,
       false,
       true,
       {},
       0,
       "(Account expired — re-enroll (Ada Byron))\n(Corvane — 0 event(s) today)\n--\n"
       "Issue receipt for…\n  (Enroll first — see “Enroll identity…” below)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"live, capture off",
       live,
       false,
       false,
       false,
       {"a.docx"},
       1,
       "(Signed by Ada Byron (Byron & Co))\n(Corvane — 1 event(s) today)\n"
       "⚠ Accessibility off — receipts disabled. Fix… => 7\n--\n"
       "Issue receipt for…\n  (Turn on Accessibility to issue — see ⚠ above)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"live, capture on, nothing saved",
       live,
       false,
       false,
       true,
       {},
       0,
       "(Signed by Ada Byron (Byron & Co))\n(Corvane — 0 event(s) today)\n--\n"
       "Issue receipt for…\n  ((save a file in ~/Documents to list it here))\n  --\n  Whole day (0 events) => 3\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"live, capture on, documents, enrolling",
       live,
       true,
       true,
       true,
       {"b.pdf", "a.docx"},
       1,
       "(Signed by Ada Byron (Byron & Co))\n(Corvane — 1 event(s) today)\n--\n"
       "Issue receipt for…\n  b.pdf => 4:b.pdf\n  a.docx => 4:a.docx\n  --\n  Whole day (1 events) => 3\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\n(Enrolling… open browser to finish) => 5\n"
       "✓ Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
  };
  for (const auto& c : cases) {
    // A new fake tray for each case keeps one build's state out of the next.
    FakeTray tray;
    auto built =
        build_tray_menu(tray, c.events, c.docs, c.identity, c.enrolling, c.login_item, c.capture, kNow, kWords);
    ASSERT_TRUE(built.ok()) << c.name;
    EXPECT_EQ(shape(built->menu, *built), c.expected) << c.name;
  }
}

// The window is inclusive at both ends: exactly issued_at and exactly expires_at are live. One
// nanosecond outside either end is not, and an absent certificate never is.
TEST(TrayMenu, AccountIsLiveAtBothEndsOfItsValidity) {
  const auto cert = certificate(kNow - 10s, kNow + 10s);
  EXPECT_TRUE(account_live(cert, kNow - 10s));
  EXPECT_TRUE(account_live(cert, kNow + 10s));
  EXPECT_FALSE(account_live(cert, kNow + 10s + 1ns));
  EXPECT_FALSE(account_live(cert, kNow - 10s - 1ns));
  EXPECT_FALSE(account_live(std::nullopt, kNow));
}

// A certificate's subject is outside text: the labels show it as a name.
TEST(TrayMenu, SubjectNamesReachTheLabelsAsNames) {
  auto cert = certificate(kNow - 24h, kNow + 24h);
  cert.claim.subject.name =
      "Ada\x1b]0;owned\x07\n\xE2\x80\xAE"
      "Byron" +
      std::string(100'000, 'x');
  // The expected label shows the CR LF pair becoming one space and the byte 0xFF becoming U+FFFD.
  cert.claim.subject.organization = "Byron\r\n& Co\xFF";
  // From the expected text: the control bytes and the three-byte sequence vanish, one space is
  // left between "owned" and "Byron", and the name is cut to 63 characters (17 kept plus 46 x's)
  // with "…" added.
  const std::string shown = "Ada]0;owned Byron" + std::string(63 - 17, 'x') + "…";
  FakeTray tray;
  auto live = build_tray_menu(tray, 0, {}, cert, false, false, true, kNow, kWords);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->menu.at(0).text, "Signed by " + shown + " (Byron & Co\uFFFD)");
  EXPECT_NE(find_menu_item(live->menu, "Re-enroll (currently " + shown + ")…"), nullptr);
  // Two days later the certificate has expired, and the expired label carries the same cleaned
  // name.
  auto expired = build_tray_menu(tray, 0, {}, cert, false, false, true, kNow + 48h, kWords);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->menu.at(0).text, "Account expired — re-enroll (" + shown + ")");
}

// A click is made on the menu shown; when a rebuild replaced it meanwhile,
// the click must still find its item if that item stands.
TEST(TrayMenu, AnItemKeepsItsIdWhileItStands) {
  // One tray is shared by every build here, so the ids it hands out can be compared across builds.
  FakeTray tray;
  const auto live = certificate(kNow - 24h, kNow + 24h);
  auto build = [&](std::vector<std::string> docs, uint64_t events, bool enrolling) {
    auto built = build_tray_menu(tray, events, docs, live, enrolling, false, true, kNow, kWords);
    EXPECT_TRUE(built.ok());
    return std::move(*built);
  };
  auto id = [](const TrayMenu& m, std::string_view text) {
    const MenuItem* item = find_menu_item(m.menu, text);
    return item ? item->id : "(none)";
  };
  TrayMenu first = build({"a.docx", "b.docx"}, 2, false);
  TrayMenu second = build({"c.docx", "a.docx"}, 3, true);
  EXPECT_EQ(id(second, "Quit Corvane"), id(first, "Quit Corvane"));
  EXPECT_EQ(id(second, "a.docx"), id(first, "a.docx"));
  // An item keeps its id through label changes: here the day item's count and the enrol row's text
  // both change.
  EXPECT_EQ(id(second, "Whole day (3 events)"), id(first, "Whole day (2 events)")) << "same item, new count";
  EXPECT_EQ(id(second, "Enrolling… open browser to finish"), id(first, "Re-enroll (currently Ada Byron)…"));
  EXPECT_EQ(second.actions.at(id(second, "a.docx")), (MenuAction{Kind::IssueForDocument, "a.docx"}));

  // Items that left get no entry, and their ids are never given again.
  EXPECT_EQ(second.actions.count(id(first, "b.docx")), 0u);
  std::set<std::string> first_ids;
  for (const auto& [item_id, action] : first.actions) first_ids.insert(item_id);
  // The new c.docx received an id that no mapped item of the first menu had.
  EXPECT_EQ(first_ids.count(id(second, "c.docx")), 0u);
  TrayMenu third = build({"b.docx"}, 3, false);
  // b.docx returns in the third build but gets a new id, not the one it had before it left.
  EXPECT_NE(id(third, "b.docx"), id(first, "b.docx"));

  // Ids stay unique within a menu.
  std::set<std::string> ids;
  size_t items = 0;
  std::function<void(const Menu&)> walk = [&](const Menu& m) {
    for (const auto& item : m) {
      if (item.kind == MenuItem::Kind::separator) continue;
      ids.insert(item.id);
      ++items;
      walk(item.items);
    }
  };
  walk(third.menu);
  // Separators are skipped; if two items shared an id, the set would be smaller than the count.
  EXPECT_EQ(ids.size(), items);
}

TEST(TrayMenu, ToolkitFailureIsReturnedWithoutContext) {
  FakeTray tray;
  // The fake is set to fail through fail_after. The error's whole chain must be the toolkit's
  // single message, with nothing added around it.
  tray.fail_after = 5;
  auto built = build_tray_menu(tray, 0, {}, std::nullopt, false, false, true, kNow, kWords);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display_chain(), "item could not be added");
}

// WCAG's relative luminance of an sRGB colour and the contrast ratio of two.
double luminance(const std::array<double, 3>& rgb) {
  // Each channel is scaled to 0..1 and linearised per sRGB. E.g. grey 0x35 gives v ≈ 0.208 and a
  // linear value ≈ 0.036, which is also its luminance because the three weights sum to 1.
  double l[3];
  for (int c = 0; c < 3; ++c) {
    const double v = rgb[c] / 255.0;
    l[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  }
  return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
}
// Symmetric in its arguments; it runs from 1 for equal colours to 21 for black on white, (1 +
// 0.05) / (0 + 0.05).
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// The panels here show the image untinted. The mark shows when its dark
// strokes stand out from what lies around them as the panel shows it: the
// pixels two steps from the nearest stroke pixel, composited over the
// panel's colour.
TEST(TrayIcon, StrokesStandOutOnLightAndDarkPanels) {
  const TrayIcon& icon = tray_icon_image();
  ASSERT_EQ(icon.width, 36u);
  ASSERT_EQ(icon.height, 36u);
  ASSERT_EQ(icon.rgba.size(), 36u * 36 * 4);
  // Pixels are stored row by row, four bytes each (R, G, B, A), so pixel (x, y) starts at byte
  // (y·36 + x)·4.
  auto px = [&](int x, int y) { return &icon.rgba[static_cast<size_t>(y * 36 + x) * 4]; };
  std::vector<std::pair<int, int>> strokes;
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 36; ++x)
      if (px(x, y)[3] == 255 && (px(x, y)[0] | px(x, y)[1] | px(x, y)[2]) == 0) strokes.emplace_back(x, y);
  ASSERT_GE(strokes.size(), 81u) << "the mark has strokes";
  auto steps_to_stroke = [&](int x, int y) {
    int best = 99;
    // A diagonal move counts as one step (the larger of the two axis gaps), so a pixel two steps
    // away lies on a square ring around the strokes.
    for (auto [sx, sy] : strokes) best = std::min(best, std::max(std::abs(sx - x), std::abs(sy - y)));
    return best;
  };
  const struct {
    const char* panel;
    double grey;
  } panels[] = {{"white", 255}, {"#353535", 0x35}, {"black", 0}};
  for (const auto& panel : panels) {
    double worst = 99;
    for (int y = 0; y < 36; ++y) {
      for (int x = 0; x < 36; ++x) {
        if (steps_to_stroke(x, y) != 2) continue;
        const double a = px(x, y)[3] / 255.0;
        std::array<double, 3> shown;
        // Alpha compositing over the panel: a transparent pixel shows the panel's grey, an opaque
        // one its own colour.
        for (int c = 0; c < 3; ++c) shown[c] = px(x, y)[c] * a + panel.grey * (1 - a);
        worst = std::min(worst, contrast(luminance({0, 0, 0}), luminance(shown)));
      }
    }
    EXPECT_GE(worst, 3.0) << "on " << panel.panel;
  }
  EXPECT_EQ(tray_tooltip(), "Corvane — cryptographic AI-use attestation");
}

}  // namespace
}  // namespace corvane

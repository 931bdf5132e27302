#include "agent/tray_icon.h"
#include "agent/tray_menu.h"
#include "fakes/fake_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace corvane {
namespace {

using testing::FakeTray;
using Kind = MenuAction::Kind;
using namespace std::chrono_literals;

const UtcTime kNow = UtcTime(std::chrono::sys_days(std::chrono::year{2026} / 3 / 2).time_since_epoch());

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
    out.append(static_cast<size_t>(depth) * 2, ' ');
    if (item.kind == MenuItem::Kind::separator) {
      out += "--\n";
      continue;
    }
    out += item.enabled ? item.text : "(" + item.text + ")";
    if (auto it = built.actions.find(item.id); it != built.actions.end()) {
      out += " => " + std::to_string(static_cast<int>(it->second.kind));
      if (!it->second.document.empty()) out += ":" + it->second.document;
    }
    out += "\n";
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
  const auto expired = certificate(kNow - 48h, kNow - 1s);
  const auto not_yet = certificate(kNow + 1s, kNow + 48h);
  const MenuCase cases[] = {
      {"no identity, capture on", std::nullopt, false, false, true, {"a.docx"}, 3,
       "(No account — enroll to start issuing receipts)\n(Corvane — 3 event(s) today)\n--\n"
       "Issue receipt for…\n  (Enroll first — see “Enroll identity…” below)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nEnroll identity… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"expired identity", expired, false, true, true, {}, 0,
       "(Account expired — re-enroll (Ada Byron))\n(Corvane — 0 event(s) today)\n--\n"
       "Issue receipt for…\n  (Enroll first — see “Enroll identity…” below)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "✓ Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"identity not yet valid", not_yet, false, false, true, {}, 0,
       "(Account expired — re-enroll (Ada Byron))\n(Corvane — 0 event(s) today)\n--\n"
       "Issue receipt for…\n  (Enroll first — see “Enroll identity…” below)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"live, capture off", live, false, false, false, {"a.docx"}, 1,
       "(Signed by Ada Byron (Byron & Co))\n(Corvane — 1 event(s) today)\n"
       "⚠ Accessibility off — receipts disabled. Fix… => 7\n--\n"
       "Issue receipt for…\n  (Turn on Accessibility to issue — see ⚠ above)\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"live, capture on, nothing saved", live, false, false, true, {}, 0,
       "(Signed by Ada Byron (Byron & Co))\n(Corvane — 0 event(s) today)\n--\n"
       "Issue receipt for…\n  ((save a file in ~/Documents to list it here))\n  --\n  Whole day (0 events) => 3\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\nRe-enroll (currently Ada Byron)… => 5\n"
       "Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
      {"live, capture on, documents, enrolling", live, true, true, true, {"b.pdf", "a.docx"}, 1,
       "(Signed by Ada Byron (Byron & Co))\n(Corvane — 1 event(s) today)\n--\n"
       "Issue receipt for…\n  b.pdf => 4:b.pdf\n  a.docx => 4:a.docx\n  --\n  Whole day (1 events) => 3\n"
       "Open verify page => 1\nReveal Corvane data folder => 2\n--\n(Enrolling… open browser to finish) => 5\n"
       "✓ Start Corvane at login => 6\n--\nQuit Corvane => 0\n"},
  };
  for (const auto& c : cases) {
    FakeTray tray;
    auto built = build_tray_menu(tray, c.events, c.docs, c.identity, c.enrolling, c.login_item, c.capture, kNow, kWords);
    ASSERT_TRUE(built.ok()) << c.name;
    EXPECT_EQ(shape(built->menu, *built), c.expected) << c.name;
  }
}

TEST(TrayMenu, AccountIsLiveAtBothEndsOfItsValidity) {
  const auto cert = certificate(kNow - 10s, kNow + 10s);
  EXPECT_TRUE(account_live(cert, kNow - 10s));
  EXPECT_TRUE(account_live(cert, kNow + 10s));
  EXPECT_FALSE(account_live(cert, kNow + 10s + 1ns));
  EXPECT_FALSE(account_live(cert, kNow - 10s - 1ns));
  EXPECT_FALSE(account_live(std::nullopt, kNow));
}

// A click is made on the menu shown; when a rebuild replaced it meanwhile,
// the click must still find its item if that item stands.
TEST(TrayMenu, AnItemKeepsItsIdWhileItStands) {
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
  EXPECT_EQ(id(second, "Whole day (3 events)"), id(first, "Whole day (2 events)")) << "same item, new count";
  EXPECT_EQ(id(second, "Enrolling… open browser to finish"), id(first, "Re-enroll (currently Ada Byron)…"));
  EXPECT_EQ(second.actions.at(id(second, "a.docx")), (MenuAction{Kind::IssueForDocument, "a.docx"}));

  // Items that left get no entry, and their ids are never given again.
  EXPECT_EQ(second.actions.count(id(first, "b.docx")), 0u);
  std::set<std::string> first_ids;
  for (const auto& [item_id, action] : first.actions) first_ids.insert(item_id);
  EXPECT_EQ(first_ids.count(id(second, "c.docx")), 0u);
  TrayMenu third = build({"b.docx"}, 3, false);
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
  EXPECT_EQ(ids.size(), items);
}

TEST(TrayMenu, ToolkitFailureIsReturnedWithoutContext) {
  FakeTray tray;
  tray.fail_after = 5;
  auto built = build_tray_menu(tray, 0, {}, std::nullopt, false, false, true, kNow, kWords);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display_chain(), "item could not be added");
}

TEST(TrayIcon, PixelCountsAndExtentOfTheMark) {
  const TrayIcon& icon = tray_icon_image();
  ASSERT_EQ(icon.width, 36u);
  ASSERT_EQ(icon.height, 36u);
  ASSERT_EQ(icon.rgba.size(), 5184u);
  int clear = 0, opaque = 0, partial = 0;
  uint32_t min_x = 99, max_x = 0, min_y = 99, max_y = 0;
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 36; ++x) {
      const uint8_t* px = &icon.rgba[(y * 36 + x) * 4];
      EXPECT_EQ(px[0] | px[1] | px[2], 0) << "every pixel is black";
      if (px[3] == 0) {
        ++clear;
        continue;
      }
      (px[3] == 255 ? opaque : partial)++;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  EXPECT_EQ(clear, 813);
  EXPECT_EQ(opaque, 81);
  EXPECT_EQ(partial, 402);
  EXPECT_EQ(std::tie(min_x, max_x, min_y, max_y), std::make_tuple(2u, 33u, 3u, 31u));
  EXPECT_EQ(tray_tooltip(), "Corvane — cryptographic AI-use attestation");
}

}  // namespace
}  // namespace corvane

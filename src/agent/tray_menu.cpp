#include "agent/tray_menu.h"

#include "base/text.h"

namespace corvane {

bool account_live(const std::optional<IdentityCertificate>& identity, UtcTime now) {
  return identity && identity->claim.issued_at <= now && now <= identity->claim.expires_at;
}

namespace {

using Kind = MenuAction::Kind;

// Appends items to one menu level. Each item is named by a key of what it
// does or shows, so it keeps its id while it stands in successive menus and
// a click on it is not lost to a rebuild.
class MenuBuilder {
 public:
  MenuBuilder(TrayToolkit& toolkit, TrayMenu& out) : toolkit_(toolkit), out_(out) {}

  Status item(Menu& into, const std::string& key, std::string text, bool enabled,
              std::optional<MenuAction> action = std::nullopt) {
    auto id = toolkit_.item_id(key);
    if (!id) return std::move(id).error();
    if (action) out_.actions.emplace(*id, std::move(*action));
    into.push_back(MenuItem{MenuItem::Kind::item, std::move(*id), std::move(text), enabled, {}});
    return ok_status();
  }

  void separator(Menu& into) { into.push_back(MenuItem{MenuItem::Kind::separator, "", "", true, {}}); }

  Status submenu(Menu& into, const std::string& key, std::string text, Menu items) {
    auto id = toolkit_.item_id(key);
    if (!id) return std::move(id).error();
    into.push_back(MenuItem{MenuItem::Kind::submenu, std::move(*id), std::move(text), true, std::move(items)});
    return ok_status();
  }

 private:
  TrayToolkit& toolkit_;
  TrayMenu& out_;
};

#define CORVANE_TRY(expr)            \
  do {                               \
    if (auto st_ = (expr); !st_) {   \
      return std::move(st_).error(); \
    }                                \
  } while (0)

}  // namespace

Result<TrayMenu> build_tray_menu(TrayToolkit& toolkit, uint64_t events_today,
                                 const std::vector<std::string>& recent_documents,
                                 const std::optional<IdentityCertificate>& identity, bool enrolling, bool login_item,
                                 bool paste_capture_active, UtcTime now, const MenuWords& words) {
  TrayMenu out;
  MenuBuilder b(toolkit, out);
  Menu& menu = out.menu;
  const bool live = account_live(identity, now);

  // The certificate keeps the names as issued; a label shows them as names.
  const std::string name = identity ? display_name(identity->claim.subject.name) : std::string();
  std::string account;
  if (live) {
    account = fmt::format("Signed by {} ({})", name, display_name(identity->claim.subject.organization));
  } else if (identity) {
    account = fmt::format("Account expired — re-enroll ({})", name);
  } else {
    account = "No account — enroll to start issuing receipts";
  }
  CORVANE_TRY(b.item(menu, "account", std::move(account), false));
  CORVANE_TRY(b.item(menu, "day", fmt::format("Corvane — {} event(s) today", events_today), false));
  if (!paste_capture_active) {
    CORVANE_TRY(b.item(menu, "fix-accessibility", words.paste_off_item, true, MenuAction{Kind::FixAccessibility}));
  }
  b.separator(menu);

  Menu issue;
  if (!live) {
    CORVANE_TRY(b.item(issue, "hint-enroll", "Enroll first — see “Enroll identity…” below", false));
  } else if (!paste_capture_active) {
    CORVANE_TRY(b.item(issue, "hint-accessibility", words.paste_off_hint, false));
  } else {
    for (const auto& doc : recent_documents) {
      CORVANE_TRY(b.item(issue, "document:" + doc, doc, true, MenuAction{Kind::IssueForDocument, doc}));
    }
    if (recent_documents.empty()) {
      CORVANE_TRY(b.item(issue, "no-documents",
                         fmt::format("(save a file in {} to list it here)", words.documents_folder), false));
    }
    b.separator(issue);
    CORVANE_TRY(b.item(issue, "whole-day", fmt::format("Whole day ({} events)", events_today), true,
                       MenuAction{Kind::IssueWholeDay}));
  }
  CORVANE_TRY(b.submenu(menu, "issue", "Issue receipt for…", std::move(issue)));
  CORVANE_TRY(b.item(menu, "verify-page", "Open verify page", true, MenuAction{Kind::OpenVerifyPage}));
  CORVANE_TRY(b.item(menu, "data-folder", "Reveal Corvane data folder", true, MenuAction{Kind::RevealDataFolder}));
  b.separator(menu);

  if (enrolling) {
    CORVANE_TRY(b.item(menu, "enroll", "Enrolling… open browser to finish", false, MenuAction{Kind::Enroll}));
  } else if (identity) {
    CORVANE_TRY(b.item(menu, "enroll", fmt::format("Re-enroll (currently {})…", name), true, MenuAction{Kind::Enroll}));
  } else {
    CORVANE_TRY(b.item(menu, "enroll", "Enroll identity…", true, MenuAction{Kind::Enroll}));
  }
  CORVANE_TRY(b.item(menu, "login-item", login_item ? "✓ Start Corvane at login" : "Start Corvane at login", true,
                     MenuAction{Kind::ToggleLoginItem}));
  b.separator(menu);
  CORVANE_TRY(b.item(menu, "quit", "Quit Corvane", true, MenuAction{Kind::Quit}));
  toolkit.finish_menu();
  return out;
}

}  // namespace corvane

// What a click on a menu item asks the agent to do.
#pragma once

#include <string>

namespace corvane {

struct MenuAction {
  enum class Kind {
    Quit,
    OpenVerifyPage,
    RevealDataFolder,
    IssueWholeDay,
    IssueForDocument,  // with `document`
    Enroll,
    ToggleLoginItem,
    FixAccessibility,
  };
  MenuAction() = default;
  explicit MenuAction(Kind k, std::string doc = {}) : kind(k), document(std::move(doc)) {}

  Kind kind = Kind::Quit;
  std::string document;  // IssueForDocument only
  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

}  // namespace corvane

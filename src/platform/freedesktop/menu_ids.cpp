/*
 * Keeps the int32-numbered rows a D-Bus menu host sees and lays each new menu onto them. lay()
 * clears the waiting flag and walks the levels depth-first through lay_level. At each level,
 * lay_items finds the best matching of old rows to new items. Matched rows are kept and their
 * properties updated through set_props, and rows are added or dropped only when reshaping. Every
 * change lands in one Changes: property diffs for kept rows and the parents whose child lists
 * differ, which lay() then prunes and sorts.
 */
#include "platform/freedesktop/menu_ids.h"

#include <algorithm>
#include <unordered_set>

namespace corvane {

// Each underscore is written twice, so "a_b" becomes "a__b"; other characters pass through.
std::string dbus_menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::vector<int> lay_items(const std::vector<const MenuRows::Row*>& rows, const Menu& items) {
  // best[i][j]: the best laying of items[j..] onto rows[i..]. A row taken
  // outweighs any number of ids kept.
  const size_t n = rows.size(), m = items.size();
  // taken exceeds the largest possible sum of id bonuses (at most min(n, m), below n+m+1), so one
  // more matched row always beats any number of kept ids.
  const int64_t taken = static_cast<int64_t>(n + m + 1);
  // An (n+1)×(m+1) table whose last row and column stay 0 as the empty-suffix base cases.
  std::vector<int64_t> best((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> int64_t& { return best[i * (m + 1) + j]; };
  auto gain = [&](size_t i, size_t j) -> int64_t {
    // -1 marks a kind mismatch, so such a pair is never matched.
    if (rows[i]->kind != items[j].kind) return -1;
    return taken + (rows[i]->id == items[j].id ? 1 : 0);
  };
  // Filled from the bottom right so that at(i+1, ·) and at(·, j+1) are ready; the unsigned i-- > 0
  // form counts down to 0 without wrapping.
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      if (i == n || j == m) continue;
      int64_t b = std::max(at(i + 1, j), at(i, j + 1));
      if (const int64_t g = gain(i, j); g >= 0) b = std::max(b, g + at(i + 1, j + 1));
      at(i, j) = b;
    }
  }
  // Items left at -1 get no existing row.
  std::vector<int> out(m, -1);
  size_t i = 0, j = 0;
  // Reads the table forward, taking a pair only where its gain plus the rest equals the best
  // value, so one optimal laying is recovered. Example: rows [item, separator] and items
  // [separator]: (0,0) mismatches, so skipping the first row keeps the value and the separator
  // takes row 1, giving out = {1}.
  while (i < n && j < m) {
    if (const int64_t g = gain(i, j); g >= 0 && g + at(i + 1, j + 1) == at(i, j)) {
      out[j++] = static_cast<int>(i++);
    } else if (at(i + 1, j) == at(i, j)) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

MenuRows::Props MenuRows::props_of(const MenuItem& item) {
  // A separator carries only its type, with no label or enabled flag.
  if (item.kind == MenuItem::Kind::separator) return {{"type", std::string("separator")}};
  Props props{{"label", dbus_menu_label(item.text)}, {"enabled", item.enabled}};
  if (item.kind == MenuItem::Kind::submenu) props["children-display"] = std::string("submenu");
  return props;
}

MenuRows::MenuRows() {
  Row root;
  // Row 0 is the protocol's root; next_ starts at 1, so no item is ever given 0.
  root.props = {{"children-display", std::string("submenu")}};
  rows_.emplace(0, std::move(root));
}

const MenuRows::Row* MenuRows::row(int32_t number) const {
  auto it = rows_.find(number);
  return it == rows_.end() ? nullptr : &it->second;
}

MenuRows::Row* MenuRows::mutable_row(int32_t number) {
  auto it = rows_.find(number);
  return it == rows_.end() ? nullptr : &it->second;
}

MenuRows::Changes MenuRows::lay(const Menu& menu, bool reshape, std::chrono::steady_clock::time_point now) {
  Changes out;
  waiting_ = false;
  lay_level(0, menu, reshape, now, out);
  // A parent inside another that changed is covered by the outer one's
  // new layout.
  const std::unordered_set<int32_t> changed(out.layouts.begin(), out.layouts.end());
  // A parent is dropped when any ancestor also needs a new layout.
  std::erase_if(out.layouts, [&](int32_t n) {
    for (const Row* r = row(n); r && r->parent >= 0; r = row(r->parent))
      if (changed.contains(r->parent)) return true;
    return false;
  });
  std::sort(out.layouts.begin(), out.layouts.end());
  return out;
}

void MenuRows::lay_level(int32_t parent, const Menu& items, bool reshape, std::chrono::steady_clock::time_point now,
                         Changes& out) {
  // Copied by value because this level's children are replaced at the end.
  const std::vector<int32_t> old = rows_.at(parent).children;
  std::vector<const Row*> old_rows;
  for (int32_t n : old) old_rows.push_back(&rows_.at(n));
  const std::vector<int> taken = lay_items(old_rows, items);

  std::vector<int32_t> next;
  size_t o = 0;
  // An old row that no item took: reshaping erases it with its subtree. Otherwise it stays in
  // place, marked left and disabled (a separator keeps its props), and waiting_ is set.
  auto leave = [&](int32_t n) {
    if (reshape) {
      drop_row(n, out);
      return;
    }
    waiting_ = true;
    Row& r = rows_.at(n);
    r.left = true;
    if (r.kind != MenuItem::Kind::separator) {
      Props props = r.props;
      props["enabled"] = false;
      set_props(n, std::move(props), out);
    }
    next.push_back(n);
  };
  for (size_t j = 0; j < items.size(); ++j) {
    const MenuItem& item = items[j];
    if (taken[j] < 0) {
      if (reshape) {
        next.push_back(add_row(parent, item, now, out));
      } else {
        // Without reshaping a new item gets no row; waiting_ tells the caller that a reshaping
        // laying is still due.
        waiting_ = true;
      }
      continue;
    }
    // The old rows skipped before the matched one are left in order, so kept rows keep their
    // relative order.
    for (; o < static_cast<size_t>(taken[j]); ++o) leave(old[o]);
    const int32_t n = old[o++];
    Row& r = rows_.at(n);
    // A row that takes a different id restarts took_at and doubt_said, so clicks soon after can be
    // judged against the item it showed before.
    if (r.id != item.id) {
      r.id = item.id;
      r.took_at = now;
      r.doubt_said = false;
    }
    r.left = false;
    set_props(n, props_of(item), out);
    if (item.kind == MenuItem::Kind::submenu) lay_level(n, item.items, reshape, now, out);
    next.push_back(n);
  }
  for (; o < old.size(); ++o) leave(old[o]);
  // Any row added, dropped or reordered changes the list and reports this parent for a new layout.
  if (next != old) out.layouts.push_back(parent);
  rows_.at(parent).children = std::move(next);
}

int32_t MenuRows::add_row(int32_t parent, const MenuItem& item, std::chrono::steady_clock::time_point now,
                          Changes& out) {
  const int32_t n = next_++;
  Row r;
  r.kind = item.kind;
  r.id = item.id;
  r.props = props_of(item);
  r.parent = parent;  // a number new to hosts: no click can have been aimed at an item before
  rows_.emplace(n, std::move(r));
  // A new submenu's items are laid as new rows as well.
  if (item.kind == MenuItem::Kind::submenu) lay_level(n, item.items, true, now, out);
  return n;
}

void MenuRows::set_props(int32_t number, Props props, Changes& out) {
  Row& r = rows_.at(number);
  // Equal props make no entry, so unchanged rows never appear in Changes.props.
  if (r.props == props) return;
  PropChange c;
  for (const auto& [name, value] : props) {
    auto o = r.props.find(name);
    if (o == r.props.end() || o->second != value) c.updated.emplace(name, value);
  }
  for (const auto& [name, value] : r.props)
    if (!props.contains(name)) c.removed.push_back(name);
  r.props = std::move(props);
  out.props[number] = std::move(c);
}

void MenuRows::drop_row(int32_t number, Changes& out) {
  auto it = rows_.find(number);
  if (it == rows_.end()) return;
  // The children are moved out before the erase; a dropped row's pending prop change is discarded
  // with it.
  const std::vector<int32_t> children = std::move(it->second.children);
  rows_.erase(it);
  out.props.erase(number);
  for (int32_t c : children) drop_row(c, out);
}

}  // namespace corvane

// The tray's menu over the D-Bus menu protocol on a private session bus, with
// the test as the tray host and as any other client of the bus: the layout,
// clicks, how each change is announced, and calls with hostile arguments.
#include "platform/tray_fixture.h"

#include <fmt/ranges.h>

#include <climits>

namespace corvane {
namespace {

using namespace std::chrono_literals;

using testing::FakeWatcher;
using testing::LayoutItem;
using testing::MenuSignal;

// The tray's menu with these recent documents, newest first.
Menu documents_menu(const std::vector<std::string>& documents) {
  Menu issue;
  for (const auto& d : documents) issue.push_back(testing::item("document:" + d, d));
  if (documents.empty()) issue.push_back(testing::item("no-documents", "(save a file to list it here)", false));
  issue.push_back(testing::separator());
  issue.push_back(testing::item("whole-day", fmt::format("Whole day ({} events)", documents.size())));
  return {testing::item("day", fmt::format("Corvane — {} event(s) today", documents.size()), false),
          testing::separator(), MenuItem{MenuItem::Kind::submenu, "issue", "Issue receipt for…", true, issue},
          testing::item("quit", "Quit Corvane")};
}

std::string signal_text(const MenuSignal& s) {
  if (s.member == "LayoutUpdated") return fmt::format("layout {} parent {}", s.revision, s.parent);
  std::string out = "properties";
  for (const auto& [id, props] : s.updated) {
    out += fmt::format(" {}:", id);
    for (const auto& [k, v] : props) out += fmt::format(" {}={};", k, v);
  }
  for (const auto& [id, names] : s.removed) out += fmt::format(" removed {}: {}", id, fmt::join(names, ","));
  return out;
}

class DBusMenuTest : public testing::TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    watcher_.emplace(bus_.address());
  }
  void TearDown() override {
    TrayFixture::TearDown();
    watcher_.reset();
  }
  LayoutItem layout() {
    auto l = testing::get_layout(client_, item_service());
    EXPECT_TRUE(l);
    return l ? l->second : LayoutItem{};
  }
  int32_t number(const std::string& label) {
    const LayoutItem root = layout();
    const LayoutItem* item = testing::find_label(root, label);
    return item ? item->id : -1;
  }
  // A call whose arguments are appended by fill; its error name, or "" for
  // a method return (its reply then in *reply when asked for).
  std::string call(const char* method, const std::function<void(sd_bus_message*)>& fill,
                   sd_bus_message** reply = nullptr) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(client_, &m, item_service().c_str(), "/MenuBar", "com.canonical.dbusmenu", method);
    fill(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(client_, m, 30'000'000, &error, reply);
    std::string name = r < 0 ? (error.name ? error.name : "failed") : "";
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return name;
  }

  std::optional<FakeWatcher> watcher_;
};

// Which row each item of a new menu level takes (-1: a new row).
TEST(LayItems, RowsAreKeptInOrderAndKindThenByTheIdTheyShow) {
  using K = MenuItem::Kind;
  auto rows_of = [](std::vector<std::pair<K, std::string>> spec) {
    std::vector<MenuRows::Row> rows;
    for (auto& [kind, id] : spec) rows.push_back(MenuRows::Row{kind, id, {}, {}, 0, false, {}, false});
    return rows;
  };
  auto items_of = [](std::vector<std::pair<K, std::string>> spec) {
    Menu items;
    for (auto& [kind, id] : spec) items.push_back(MenuItem{kind, id, id, true, {}});
    return items;
  };
  const K item = K::item, sep = K::separator, sub = K::submenu;
  struct Case {
    const char* name;
    std::vector<MenuRows::Row> rows;
    Menu items;
    std::vector<int> taken;
  } cases[] = {
      {"as many documents, a new one first: every row in place",
       rows_of({{item, "c"}, {item, "b"}, {item, "a"}, {sep, ""}, {item, "day"}}),
       items_of({{item, "d"}, {item, "c"}, {item, "b"}, {sep, ""}, {item, "day"}}),
       {0, 1, 2, 3, 4}},
      {"one document more: the rows keep theirs",
       rows_of({{item, "a"}, {sep, ""}, {item, "day"}}),
       items_of({{item, "b"}, {item, "a"}, {sep, ""}, {item, "day"}}),
       {-1, 0, 1, 2}},
      {"one fewer",
       rows_of({{item, "b"}, {item, "a"}, {sep, ""}, {item, "day"}}),
       items_of({{item, "a"}, {sep, ""}, {item, "day"}}),
       {1, 2, 3}},
      {"kinds never mix", rows_of({{item, "a"}, {sub, "s"}}), items_of({{sep, ""}, {item, "s"}}), {-1, 0}},
      {"no rows yet", {}, items_of({{item, "a"}, {sep, ""}}), {-1, -1}},
      {"no items", rows_of({{item, "a"}}), {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<const MenuRows::Row*> rows;
    for (const auto& r : c.rows) rows.push_back(&r);
    EXPECT_EQ(lay_items(rows, c.items), c.taken) << c.name;
  }
}

TEST_F(DBusMenuTest, LayoutHoldsEveryItemInOrderWithSubmenuAndEscapedLabels) {
  start(bus_.address());
  const LayoutItem root = layout();
  std::string text;
  testing::render_layout(root, 0, text);
  EXPECT_EQ(text,
            "Corvane — 3 event(s) today (disabled)\n"
            "----\n"
            "Issue receipt for…\n"
            "  my__brief.docx\n"
            "  ----\n"
            "  Whole day (3 events)\n"
            "Quit Corvane\n");
  EXPECT_EQ(root.props.at("children-display"), "submenu");
  EXPECT_EQ(root.children[2].props.at("children-display"), "submenu");

  // Only the submenu, from its own number; an unknown parent is an error.
  auto sub = testing::get_layout(client_, item_service(), "/MenuBar", root.children[2].id);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->second.children.size(), 3u);
  EXPECT_FALSE(testing::get_layout(client_, item_service(), "/MenuBar", 4242));

  sd_bus_message* reply = nullptr;
  ASSERT_EQ(call(
                "GetProperty",
                [&](sd_bus_message* m) { sd_bus_message_append(m, "is", root.children[0].id, "enabled"); }, &reply),
            "");
  int enabled = 1;
  sd_bus_message_read(reply, "v", "b", &enabled);
  EXPECT_EQ(enabled, 0);
  sd_bus_message_unref(reply);
  EXPECT_EQ(
      call("GetProperty", [&](sd_bus_message* m) { sd_bus_message_append(m, "is", root.children[0].id, "nonsense"); }),
      SD_BUS_ERROR_INVALID_ARGS);
}

TEST_F(DBusMenuTest, ClicksReachTheQueueOnlyForEnabledItemsOfTheStandingMenu) {
  start(bus_.address());
  const LayoutItem root = layout();
  const int32_t quit = testing::find_label(root, "Quit Corvane")->id;
  const int32_t whole_day = testing::find_label(root, "Whole day (3 events)")->id;
  struct Case {
    int32_t id;
    const char* type;
    std::vector<std::string> delivered;
  } cases[] = {
      {quit, "clicked", {"5"}},
      {whole_day, "clicked", {"4"}},
      {quit, "hovered", {}},
      {root.children[0].id, "clicked", {}},  // disabled
      {root.children[1].id, "clicked", {}},  // separator
      {root.children[2].id, "clicked", {}},  // submenu
      {0, "clicked", {}},
      {4242, "clicked", {}},
  };
  for (const auto& c : cases) {
    EXPECT_GE(testing::click(client_, item_service(), c.id, c.type), 0) << c.id;
    EXPECT_EQ(clicks_after_settling(), c.delivered) << c.id << " " << c.type;
  }

  // Rows keep their numbers across rebuilds. The whole day's row takes
  // another item (id 14): a click on it as it changes may have been aimed
  // at the item shown before, so it is not taken (said once); a click a
  // moment later is the new item's.
  Menu rebuilt = testing::sample_menu("4");
  rebuilt[2].items[2].id = "14";
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  ::testing::internal::CaptureStderr();
  on_loop([&] { tray_->set_menu(rebuilt); });
  EXPECT_GE(testing::click(client_, item_service(), whole_day), 0);
  EXPECT_GE(testing::click(client_, item_service(), whole_day), 0);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvane-agent] tray: a click came just as its menu item changed, and is not taken: it may have been "
            "meant for the item shown there before\n");
  EXPECT_EQ(number("Quit Corvane"), quit);
  std::this_thread::sleep_for(kClickGrace);
  EXPECT_GE(testing::click(client_, item_service(), whole_day), 0);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{"14"});

  // EventGroup: the clicks go through; unknown numbers come back.
  std::this_thread::sleep_for(MenuEventQueue::kRepeatWindow);
  sd_bus_message* reply = nullptr;
  ASSERT_EQ(call(
                "EventGroup",
                [&](sd_bus_message* m) {
                  sd_bus_message_append(m, "a(isvu)", 2, quit, "clicked", "i", 0, 0u, 4242, "clicked", "i", 0, 0u);
                },
                &reply),
            "");
  const void* ids = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(reply, 'i', &ids, &size);
  ASSERT_EQ(size, sizeof(int32_t));
  EXPECT_EQ(*static_cast<const int32_t*>(ids), 4242);
  sd_bus_message_unref(reply);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{"5"});
}

// A host keeps an open menu open when told only what changed: new labels
// and enabled states come as ItemsPropertiesUpdated for those items alone;
// LayoutUpdated comes only when items come or go, for the parent whose
// children changed, with the next revision.
TEST_F(DBusMenuTest, EachChangeIsAnnouncedAsWhatChanged) {
  start(bus_.address());
  const LayoutItem root = layout();
  const int32_t day = root.children[0].id, submenu = root.children[2].id, whole_day = root.children[2].children[2].id,
                quit = root.children[3].id;
  const uint32_t first = testing::get_layout(client_, item_service())->first;
  testing::MenuSignals signals(client_, item_service());

  Menu labels = testing::sample_menu("4");
  Menu disabled = labels;
  disabled[3].enabled = false;
  Menu document_added = disabled;
  document_added[2].items.insert(document_added[2].items.begin(), testing::item("6", "Memo.pdf"));
  Menu quit_gone = document_added;
  quit_gone.pop_back();
  Menu both_levels = testing::sample_menu("4");  // Quit back in the root, Memo.pdf gone from the submenu

  struct Step {
    const char* name;
    Menu menu;
    std::vector<std::string> expected;  // each signal as text
  };
  const std::vector<Step> steps = {
      {"labels",
       labels,
       {fmt::format("properties {}: label=Corvane — 4 event(s) today; {}: label=Whole day (4 events);", day,
                    whole_day)}},
      {"the same menu", labels, {}},
      {"an item disabled", disabled, {fmt::format("properties {}: enabled=false;", quit)}},
      {"a document comes", document_added, {fmt::format("layout {} parent {}", first + 1, submenu)}},
      {"an item goes", quit_gone, {fmt::format("layout {} parent 0", first + 2)}},
      {"both levels change", both_levels, {fmt::format("layout {} parent 0", first + 3)}},
  };
  for (const auto& step : steps) {
    on_loop([&] { tray_->set_menu(step.menu); });
    std::vector<std::string> got;
    for (const auto& s : signals.take()) got.push_back(signal_text(s));
    EXPECT_EQ(got, step.expected) << step.name;
  }
  auto after = testing::get_layout(client_, item_service());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, first + 3);
  std::string menu;
  testing::render_layout(after->second, 0, menu);
  EXPECT_NE(menu.find("Quit Corvane\n"), std::string::npos) << menu;
}

// Six recent documents and a seventh saved: the rows keep their numbers and
// take the labels at their places, so a host changes them in place and its
// open submenu stays whole.
TEST_F(DBusMenuTest, ASeventhDocumentRelabelsTheRowsInPlace) {
  start(bus_.address(), documents_menu({"f", "e", "d", "c", "b", "a"}));
  const LayoutItem before = layout();
  testing::MenuSignals signals(client_, item_service());
  on_loop([&] { tray_->set_menu(documents_menu({"g", "f", "e", "d", "c", "b"})); });
  std::vector<std::string> got;
  for (const auto& s : signals.take()) got.push_back(signal_text(s));
  std::string labels = "properties";
  const std::vector<LayoutItem>& rows = before.children[2].children;
  for (size_t i = 0; i < 6; ++i) labels += fmt::format(" {}: label={};", rows[i].id, std::string(1, char('g' - i)));
  EXPECT_EQ(got, std::vector<std::string>{labels}) << "the counts stay, and so do the day's lines";

  const LayoutItem after = layout();
  std::vector<int32_t> numbers_before, numbers_after;
  for (const auto& r : rows) numbers_before.push_back(r.id);
  for (const auto& r : after.children[2].children) numbers_after.push_back(r.id);
  EXPECT_EQ(numbers_after, numbers_before);
}

// Rows come and go only while no host shows the menu: an open menu or
// submenu ("opened", not yet "closed") gets only what can change in place,
// and the rest comes when it closes, or when a host is about to show the
// menu anew.
TEST_F(DBusMenuTest, WhileAHostShowsTheMenuRowsNeitherComeNorGo) {
  start(bus_.address(), documents_menu({"a"}));
  const LayoutItem first = layout();
  const int32_t day = first.children[0].id, issue = first.children[2].id;
  const int32_t a = first.children[2].children[0].id, whole_day = first.children[2].children[2].id;
  const uint32_t revision = testing::get_layout(client_, item_service())->first;
  testing::MenuSignals signals(client_, item_service());
  auto taken = [&] {
    std::vector<std::string> got;
    for (const auto& s : signals.take()) got.push_back(signal_text(s));
    return got;
  };
  auto set = [&](const std::vector<std::string>& documents) {
    on_loop([&] { tray_->set_menu(documents_menu(documents)); });
    return taken();
  };
  auto event = [&](int32_t id, const char* type) {
    EXPECT_GE(testing::click(client_, item_service(), id, type), 0);
    return taken();
  };
  // Rows by number, as ItemsPropertiesUpdated names them.
  auto props = [](const std::map<int32_t, std::string>& rows) {
    std::string out = "properties";
    for (const auto& [id, text] : rows) out += fmt::format(" {}: {}", id, text);
    return out;
  };
  auto layout_of = [&](uint32_t r) { return fmt::format("layout {} parent {}", revision + r, issue); };
  auto issue_rows = [&] {
    std::string text;
    testing::render_layout(layout().children[2], 0, text);
    return text;
  };
  using Signals = std::vector<std::string>;

  // Closed: the new document's row comes at once.
  EXPECT_EQ(set({"b", "a"}),
            (Signals{props({{day, "label=Corvane — 2 event(s) today;"}, {whole_day, "label=Whole day (2 events);"}}),
                     layout_of(1)}));
  const int32_t b = layout().children[2].children[0].id;

  // The submenu open: the counts change in place, the row for "c" waits,
  // and comes when the submenu closes.
  EXPECT_EQ(event(issue, "opened"), Signals{});
  EXPECT_EQ(set({"c", "b", "a"}),
            Signals{props({{day, "label=Corvane — 3 event(s) today;"}, {whole_day, "label=Whole day (3 events);"}})});
  EXPECT_EQ(issue_rows(), "b\na\n----\nWhole day (3 events)\n");
  EXPECT_EQ(event(issue, "closed"), Signals{layout_of(2)});
  EXPECT_EQ(issue_rows(), "c\nb\na\n----\nWhole day (3 events)\n");
  const int32_t c = layout().children[2].children[0].id;

  // A new day with the menu and submenu open: the placeholder takes the
  // first row, the rows whose documents left are disabled, and they go when
  // a host is about to show the menu anew.
  EXPECT_EQ(event(0, "opened"), Signals{});
  EXPECT_EQ(event(issue, "opened"), Signals{});
  EXPECT_EQ(set({}), Signals{props({{day, "label=Corvane — 0 event(s) today;"},
                                    {c, "enabled=false; label=(save a file to list it here);"},
                                    {b, "enabled=false;"},
                                    {a, "enabled=false;"},
                                    {whole_day, "label=Whole day (0 events);"}})});
  EXPECT_EQ(issue_rows(),
            "(save a file to list it here) (disabled)\nb (disabled)\na (disabled)\n----\nWhole day (0 "
            "events)\n");
  sd_bus_message* reply = nullptr;
  int update = 0;
  ASSERT_EQ(call(
                "AboutToShow", [](sd_bus_message* m) { sd_bus_message_append(m, "i", 0); }, &reply),
            "");
  sd_bus_message_read(reply, "b", &update);
  sd_bus_message_unref(reply);
  EXPECT_TRUE(update) << "the host is told to read the menu again";
  EXPECT_EQ(taken(), Signals{layout_of(3)});
  EXPECT_EQ(issue_rows(), "(save a file to list it here) (disabled)\n----\nWhole day (0 events)\n");

  // The root stays open for the host that said so: a document saved now
  // takes the placeholder's row in place, and the root closing brings
  // nothing more.
  EXPECT_EQ(set({"d"}), Signals{props({{day, "label=Corvane — 1 event(s) today;"},
                                       {c, "enabled=true; label=d;"},
                                       {whole_day, "label=Whole day (1 events);"}})});
  EXPECT_EQ(event(0, "closed"), Signals{});

  // A client opening and closing the submenu in a flood: the row that
  // waited comes once.
  EXPECT_EQ(event(issue, "opened"), Signals{});
  EXPECT_EQ(set({"e", "d"}).size(), 1u) << "the counts";
  ASSERT_EQ(call("EventGroup",
                 [&](sd_bus_message* m) {
                   sd_bus_message_open_container(m, 'a', "(isvu)");
                   for (int i = 0; i < 10000; ++i)
                     sd_bus_message_append(m, "(isvu)", issue, i % 2 ? "closed" : "opened", "i", 0, 0u);
                   sd_bus_message_close_container(m);
                 }),
            "");
  EXPECT_EQ(taken(), Signals{layout_of(4)});
  EXPECT_EQ(issue_rows(), "e\nd\n----\nWhole day (2 events)\n");
}

// Any client of the bus may call the menu: argument lists are read once and
// bounded by what the menu has, each id is answered once, integers are
// checked, and the agent stays on the bus.
TEST_F(DBusMenuTest, HostileArgumentsAreBoundedAndChecked) {
  start(bus_.address());
  ASSERT_TRUE(wait_shown(DesktopTray::Shown::panel));
  const int32_t quit = number("Quit Corvane");

  struct DepthCase {
    int32_t parent, depth;
    std::string error;
    size_t children, grandchildren;
  } depths[] = {
      {0, INT_MIN, SD_BUS_ERROR_INVALID_ARGS, 0, 0},
      {0, -2, SD_BUS_ERROR_INVALID_ARGS, 0, 0},
      {-1, -1, SD_BUS_ERROR_INVALID_ARGS, 0, 0},
      {INT_MIN, 0, SD_BUS_ERROR_INVALID_ARGS, 0, 0},
      {0, 0, "", 0, 0},
      {0, 1, "", 4, 0},
      {0, INT_MAX, "", 4, 3},
  };
  for (const auto& c : depths) {
    sd_bus_message* reply = nullptr;
    EXPECT_EQ(
        call(
            "GetLayout", [&](sd_bus_message* m) { sd_bus_message_append(m, "iias", c.parent, c.depth, 0); }, &reply),
        c.error)
        << c.parent << " " << c.depth;
    if (!reply) continue;
    uint32_t revision;
    LayoutItem item;
    sd_bus_message_read(reply, "u", &revision);
    testing::read_layout_item(reply, item);
    EXPECT_EQ(item.children.size(), c.children) << c.depth;
    EXPECT_EQ(item.children.size() > 2 ? item.children[2].children.size() : 0, c.grandchildren) << c.depth;
    sd_bus_message_unref(reply);
  }

  // Property names: those the menu lacks are ignored, and so is every name
  // after the first few dozen.
  struct NamesCase {
    const char* name;
    std::vector<std::string> names;
    std::string quit_props;
  };
  std::vector<std::string> junk_then_label(200000, "x-junk");
  junk_then_label.push_back("label");
  std::vector<std::string> label_then_junk = {"label"};
  label_then_junk.resize(200001, "x-junk");
  const NamesCase names[] = {
      {"all", {}, "enabled=true label=Quit Corvane "},
      {"label", {"label"}, "label=Quit Corvane "},
      {"label then 200,000 unknown", label_then_junk, "label=Quit Corvane "},
      {"200,000 unknown then label", junk_then_label, ""},
  };
  for (const auto& c : names) {
    sd_bus_message* reply = nullptr;
    ASSERT_EQ(call(
                  "GetLayout",
                  [&](sd_bus_message* m) {
                    sd_bus_message_append(m, "ii", 0, -1);
                    sd_bus_message_open_container(m, 'a', "s");
                    for (const auto& n : c.names) sd_bus_message_append_basic(m, 's', n.c_str());
                    sd_bus_message_close_container(m);
                  },
                  &reply),
              "")
        << c.name;
    uint32_t revision;
    LayoutItem root;
    sd_bus_message_read(reply, "u", &revision);
    testing::read_layout_item(reply, root);
    sd_bus_message_unref(reply);
    std::string props;
    for (const auto& [k, v] : root.children.at(3).props) props += k + "=" + v + " ";
    EXPECT_EQ(props, c.quit_props) << c.name;
  }

  // A million copies of one id and a thousand unknown ones: one entry. An
  // empty list: every item once.
  struct GroupCase {
    const char* name;
    std::vector<int32_t> ids;
    size_t entries;
  };
  std::vector<int32_t> flood(1000000, quit);
  for (int32_t i = 0; i < 1000; ++i) flood.push_back(100000 + i);
  const GroupCase groups[] = {{"a million copies", flood, 1}, {"none", {}, 7}, {"negative", {-1, INT_MIN}, 0}};
  for (const auto& c : groups) {
    sd_bus_message* reply = nullptr;
    ASSERT_EQ(call(
                  "GetGroupProperties",
                  [&](sd_bus_message* m) {
                    sd_bus_message_append_array(m, 'i', c.ids.data(), c.ids.size() * sizeof(int32_t));
                    sd_bus_message_append(m, "as", 0);
                  },
                  &reply),
              "")
        << c.name;
    size_t entries = 0;
    sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
    while (sd_bus_message_skip(reply, "(ia{sv})") > 0) ++entries;
    sd_bus_message_unref(reply);
    EXPECT_EQ(entries, c.entries) << c.name;
  }

  // Ten thousand clicks on Quit in one EventGroup and a thousand more one by
  // one: the loop takes one click.
  std::vector<int32_t> unknown_named;
  sd_bus_message* reply = nullptr;
  ASSERT_EQ(call(
                "EventGroup",
                [&](sd_bus_message* m) {
                  sd_bus_message_open_container(m, 'a', "(isvu)");
                  for (int i = 0; i < 10000; ++i)
                    sd_bus_message_append(m, "(isvu)", i % 2 ? quit : 4242, "clicked", "i", 0, 0u);
                  sd_bus_message_close_container(m);
                },
                &reply),
            "");
  const void* ids = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(reply, 'i', &ids, &size);
  EXPECT_EQ(size, sizeof(int32_t)) << "the unknown id is named once";
  sd_bus_message_unref(reply);
  for (int i = 0; i < 1000; ++i) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(client_, &m, item_service().c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event");
    sd_bus_message_append(m, "isvu", quit, "clicked", "i", 0, 0u);
    sd_bus_message_set_expect_reply(m, 0);
    sd_bus_send(client_, m, nullptr);
    sd_bus_message_unref(m);
  }
  sd_bus_flush(client_);
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{"5"});

  EXPECT_EQ(shown(), DesktopTray::Shown::panel) << "still on the bus";
  EXPECT_EQ(number("Quit Corvane"), quit);
}

TEST_F(DBusMenuTest, WrongSignaturesAreRefusedAndTheTrayGoesOn) {
  start(bus_.address());
  struct Case {
    const char* method;
    const char* signature;
  } cases[] = {{"Event", "i"}, {"GetLayout", "s"}, {"AboutToShow", "s"}, {"GetGroupProperties", "i"}, {"Nonsense", ""}};
  for (const auto& c : cases) {
    EXPECT_NE(call(c.method,
                   [&](sd_bus_message* m) {
                     if (c.signature[0] == 'i') sd_bus_message_append(m, "i", 1);
                     if (c.signature[0] == 's') sd_bus_message_append(m, "s", "x");
                   }),
              "")
        << c.method;
  }
  EXPECT_TRUE(testing::get_layout(client_, item_service()));
  EXPECT_EQ(clicks_after_settling(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane

// A project list open in the program's real web view while the periodic refresh brings a
// changed project list: the row the user picks is the project the service receives.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_test.hpp"
#include "x_session.hpp"

using namespace ovik::e2e;

namespace {

class OpenProjectList : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_session_with_service("list-token"));
    if (IsSkipped()) return;
    save_connected_settings();
    ASSERT_NO_FATAL_FAILURE(add_project("Birne"));
    ASSERT_NO_FATAL_FAILURE(add_project("Dattel"));
    ASSERT_NO_FATAL_FAILURE(start_program());
  }

  // A project of the client "Nordlicht GmbH", whose group also holds "Website-Relaunch".
  void add_project(const std::string& name) const {
    const std::string created =
        service_request("POST", "/api/v1/projects",
                        R"({"name":")" + name + R"(","client_id":11,"is_billable":true})");
    ASSERT_NE(created.find(R"("id":)"), std::string::npos) << created;
  }

  // A field shows the accent colour on its border while it has the focus: the composer's
  // field is wider than the composer's project select below it.
  static bool composer_ring(const Pixels& p) { return p.has_block(kAccent, 250, 1000, 1); }
  static bool select_ring(const Pixels& p) { return p.has_block(kAccent, 150, 249, 1); }

  // Tab from the composer to its project select, again while the page takes the focus back
  // into the composer as the popover shows.
  bool tab_to_the_select() const {
    return eventually([&] {
      const Pixels now = capture_popover();
      if (select_ring(now) && !composer_ring(now)) return true;
      if (composer_ring(now)) {
        xdo({"key", "Tab"});
        eventually([&] { return !composer_ring(capture_popover()); }, std::chrono::seconds(5));
      }
      return false;
    });
  }

  // Where the composer's select is, in screen coordinates: its focus ring once Tab has
  // moved there; then back to the composer, which leaves the select with its one shown
  // option again.
  void find_the_select(int& x, int& y) const {
    ASSERT_TRUE(tab_to_the_select()) << "the select did not get the focus";
    const Pixels focused = capture_popover();
    const auto top = focused.find_block(kAccent, 150, 249, 1);
    ASSERT_TRUE(top.has_value());
    int bottom = top->y + 1;
    while (bottom < focused.height && !focused.at(top->x + 2, bottom).near(kAccent)) ++bottom;
    ASSERT_LT(bottom, focused.height) << "no lower edge below the ring";
    xdo({"key", "shift+Tab"});
    ASSERT_TRUE(eventually([&] { return composer_ring(capture_popover()); }));
    const Geometry window = session_->geometry(window_);
    x = window.x + top->x + top->width / 2;
    y = window.y + (top->y + bottom) / 2;
  }

  // Start from the composer, which has the focus; the project of the timer the service
  // then holds.
  std::string start_from_the_composer() {
    xdo({"key", "Return"});
    std::string name;
    EXPECT_TRUE(eventually([&] {
      const std::string state = service_request("GET", "/api/v1/desktop/state");
      const auto at = state.find(R"("running":{)");
      if (at == std::string::npos) return false;
      const std::string running = state.substr(at, state.find('}', at) - at);
      const std::string key = R"("project_name":")";
      const auto name_at = running.find(key);
      if (name_at == std::string::npos) return false;
      name = running.substr(name_at + key.size(),
                            running.find('"', name_at + key.size()) - name_at - key.size());
      return true;
    })) << "no timer started";
    return name;
  }

  // In the open list, the row above the shown one; then Start from the composer. The
  // running timer the service then holds goes to running_.
  void pick_the_row_above_and_start() {
    xdo({"key", "Up", "Return"});
    ASSERT_TRUE(eventually([&] { return !menu_window("COMBO").has_value() && popover_focused(); }))
        << windows();
    ASSERT_TRUE(eventually([&] { return select_ring(capture_popover()); }));
    xdo({"key", "shift+Tab"});
    ASSERT_TRUE(eventually([&] { return composer_ring(capture_popover()); }));
    xdo({"key", "Return"});
    ASSERT_TRUE(eventually([&] {
      const std::string state = service_request("GET", "/api/v1/desktop/state");
      const auto at = state.find(R"("running":{)");
      running_ = at == std::string::npos ? "" : state.substr(at, state.find('}', at) - at);
      return !running_.empty();
    })) << "no timer started";
  }
  std::string running_;

  static constexpr Rgb kAccent{0x11, 0x83, 0x7a};

  // The header's rows: they show the day's total, which nothing else covers.
  static bool same_header(const Pixels& a, const Pixels& b) {
    if (a.empty() || a.width != b.width || a.height != b.height) return false;
    const auto row = static_cast<std::size_t>(a.width) * 3;
    return a.rgb.compare(0, row * 60, b.rgb, 0, row * 60) == 0;
  }
};

TEST_F(OpenProjectList, TheRowPickedIsTheProjectTheServiceReceives) {
  // Shown a second time, the page puts the focus into its composer.
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  // The composer's project select (next after the composer) shows "Website-Relaunch", the
  // last row of its group after "Birne" and "Dattel"; its list opens.
  ASSERT_TRUE(tab_to_the_select()) << "the select did not get the focus";
  // (The pointer is moved out of the way: a row under it would take the keys' cursor.)
  xdo({"mousemove", "0", "0"});
  xdo({"key", "space"});
  ASSERT_TRUE(eventually([&] { return menu_window("COMBO").has_value(); })) << windows();
  const Pixels before = capture_popover();
  ASSERT_FALSE(before.empty());

  // Meanwhile a project that sorts first in that group is added on the service, and the
  // day grows so the header shows when the refresh has reached the page.
  ASSERT_NO_FATAL_FAILURE(add_project("Aab Zwei"));
  const std::string patched =
      service_request("PATCH", "/api/v1/time-entries/502", R"({"duration":"4:00"})");
  ASSERT_NE(patched.find(R"("duration_seconds":14400)"), std::string::npos) << patched;
  ASSERT_TRUE(eventually([&] { return !same_header(before, capture_popover()); }))
      << "the refresh did not reach the page";
  ASSERT_TRUE(menu_window("COMBO").has_value()) << "the list closed\n" << windows();

  // The user picks the row above the shown one, "Dattel", and starts from the composer.
  ASSERT_NO_FATAL_FAILURE(pick_the_row_above_and_start());
  EXPECT_NE(running_.find(R"("project_name":"Dattel")"), std::string::npos) << running_;
}

// A click on the composer's project select opens its list with every project: the page
// shows the press first, gives the select its whole list a frame later and opens it then.
TEST_F(OpenProjectList, AClickOpensTheWholeList) {
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  int x = 0, y = 0;
  ASSERT_NO_FATAL_FAILURE(find_the_select(x, y));
  xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  ASSERT_TRUE(eventually([&] { return menu_window("COMBO").has_value(); })) << windows();
  // (The pointer is moved out of the way: a row under it would take the keys' cursor.)
  xdo({"mousemove", "0", "0"});
  // The list opened on "Website-Relaunch" holds the rows above it: the user picks "Dattel".
  ASSERT_NO_FATAL_FAILURE(pick_the_row_above_and_start());
  EXPECT_NE(running_.find(R"("project_name":"Dattel")"), std::string::npos) << running_;
}

// The user clicks the composer's select and, before its list is there, presses Escape or
// the shortcut, a frame or two later or at once: no list window exists while the popover
// is hidden, and the composer's project is the one it was.
struct Interruption {
  const char* name;
  const char* key;
  int frames;
};
void PrintTo(const Interruption& i, std::ostream* out) {
  *out << i.name;
}

class ClickThenHide : public OpenProjectList, public ::testing::WithParamInterface<Interruption> {
 protected:
  // A big account: the list takes a while to come up.
  void SetUp() override {
    service_args_ = {"--projects", "2000"};
    OpenProjectList::SetUp();
  }
  bool escape() const { return std::string(GetParam().key) == "Escape"; }

  // What the log of map_watch shows against the popover: a list window mapped while the
  // popover is not, or left mapped as it unmaps; and whether a list window closed.
  struct Seen {
    std::string list_without_popover;
    bool a_list_closed = false;
  };
  Seen read_map_log(const std::string& log) const {
    Seen seen;
    bool popover = true;
    std::set<std::string> lists;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string what, id, type;
      words >> what >> id >> type;
      if (what != "map" && what != "unmap") continue;
      if (id == window_) {
        popover = what == "map";
      } else if (what == "map" && type == "COMBO") {
        lists.insert(id);
      } else if (what == "unmap" && lists.erase(id) > 0) {
        seen.a_list_closed = true;
      }
      if (!popover && !lists.empty() && seen.list_without_popover.empty())
        seen.list_without_popover = what + " " + id;
    }
    return seen;
  }
};

TEST_P(ClickThenHide, NoListOpensWithoutThePopover) {
  const Interruption& interruption = GetParam();
  press_shortcut();
  ASSERT_NO_FATAL_FAILURE(wait_until_popover_ready());
  ASSERT_NO_FATAL_FAILURE(reopen_popover());
  int x = 0, y = 0;
  ASSERT_NO_FATAL_FAILURE(find_the_select(x, y));

  const std::string log = session_->home() + "/maps.log";
  Process watch({OVIK_MAP_WATCH_PATH}, session_->environment(), log);
  ASSERT_TRUE(eventually([&] { return read_file(log).find("watching") != std::string::npos; }));
  std::vector<std::string> keys{"mousemove", std::to_string(x), std::to_string(y), "click", "1"};
  if (interruption.frames > 0) {
    keys.insert(keys.end(), {"sleep", interruption.frames == 1 ? "0.017" : "0.033"});
  }
  keys.insert(keys.end(), {"key", interruption.key});
  xdo(keys);
  // The popover hides. Only a list that opened before the key came takes it instead: it
  // closes on Escape; the shortcut does not reach the program through it, and Escape
  // closes it then.
  ASSERT_TRUE(eventually([&] {
    if (!popover_shown()) return true;
    return escape() ? read_map_log(read_file(log)).a_list_closed : menu_window("COMBO").has_value();
  })) << read_file(log)
      << windows();
  if (!escape() && menu_window("COMBO").has_value() && popover_shown()) {
    xdo({"key", "Escape"});
    ASSERT_TRUE(eventually([&] { return !menu_window("COMBO").has_value(); })) << windows();
  }
  // Shown anew: the show maps once the page has answered, so a list the page opened before
  // it was hidden has mapped by then.
  ASSERT_NO_FATAL_FAILURE(reopen_popover()) << read_file(log);
  watch.stop();
  const std::string maps = read_file(log);
  EXPECT_EQ(read_map_log(maps).list_without_popover, "") << maps;
  ASSERT_FALSE(menu_window("COMBO").has_value()) << windows();
  // A click opens the list as ever; Escape closes it, and the composer starts the project
  // it showed before.
  xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  ASSERT_TRUE(eventually([&] { return menu_window("COMBO").has_value(); })) << maps << windows();
  xdo({"key", "Escape"});
  ASSERT_TRUE(eventually([&] { return !menu_window("COMBO").has_value() && popover_focused(); }))
      << windows();
  xdo({"key", "shift+Tab"});
  ASSERT_TRUE(eventually([&] { return composer_ring(capture_popover()); }));
  EXPECT_EQ(start_from_the_composer(), "Website-Relaunch") << maps;
}

INSTANTIATE_TEST_SUITE_P(Keys, ClickThenHide,
                         ::testing::Values(Interruption{"EscapeAtOnce", "Escape", 0},
                                           Interruption{"EscapeAFrameLater", "Escape", 1},
                                           Interruption{"EscapeTwoFramesLater", "Escape", 2},
                                           Interruption{"ShortcutAtOnce", "ctrl+shift+t", 0},
                                           Interruption{"ShortcutAFrameLater", "ctrl+shift+t", 1},
                                           Interruption{"ShortcutTwoFramesLater", "ctrl+shift+t",
                                                        2}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace

// The popover page's life: its loads, the end of its web process and the pauses before
// it loads again, and the watchdog that ends a page that hangs.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/gtk/shell_impl.hpp"

namespace ovik::shell::gtk {

namespace {

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whole number of the form the kernel writes (digits only), within the type.
template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The children of this process, from its threads' lists; every process on the machine
// whose parent it is where the kernel keeps no such list.
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  std::error_code error;
  bool listed = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream list(task.path() / "children");
    if (!list) continue;
    listed = true;
    for (pid_t pid = 0; list >> pid;) found.push_back(pid);
  }
  if (listed) return found;
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    const auto stat = parse_proc_stat(read_small_file(entry.path() / "stat"));
    if (stat && stat->parent == self) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // The name is in parentheses and may hold anything, parentheses too.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat stat;
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  // Fields 3 (state), 4 (parent), then 14 and 15 (user and system time).
  std::string_view fields[13];
  std::string_view rest = text.substr(close + 1);
  for (auto& field : fields) {
    rest.remove_prefix(std::min(rest.find_first_not_of(" \n"), rest.size()));
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const auto parent = number<pid_t>(fields[1]);
  const auto user = number<long long>(fields[11]), system = number<long long>(fields[12]);
  if (fields[0].size() != 1 || !parent || !user || !system) return std::nullopt;
  stat.state = fields[0].front();
  stat.parent = *parent;
  // A sum no tick count can reach is no process's.
  if (__builtin_add_overflow(*user, *system, &stat.cpu_ticks)) return std::nullopt;
  return stat;
}

CpuTimes children_cpu_times(std::string_view name) {
  CpuTimes times;
  for (pid_t pid : own_children()) {
    const std::string id = std::to_string(pid);
    const auto stat = parse_proc_stat(read_small_file("/proc/" + id + "/task/" + id + "/stat"));
    // An ended one (not reaped yet) makes no progress of its own.
    if (stat && stat->name == name && stat->state != 'Z' && stat->state != 'X')
      times[pid] = stat->cpu_ticks;
  }
  return times;
}

bool ran_since(const CpuTimes& before, const CpuTimes& now) {
  return std::any_of(now.begin(), now.end(), [&](const auto& entry) {
    const auto earlier = before.find(entry.first);
    return entry.second > (earlier == before.end() ? 0 : earlier->second);
  });
}

void PageWatch::begin(Clock::time_point now, CpuTimes cpu) {
  cpu_ = std::move(cpu);
  began_ = looked_at_ = alive_at_ = now;
}

bool PageWatch::hung(Clock::time_point now, CpuTimes cpu, Clock::time_point heard_at) {
  if (ran_since(cpu_, cpu) || heard_at > looked_at_) alive_at_ = now;
  cpu_ = std::move(cpu);
  looked_at_ = now;
  return now - alive_at_ >= kStill || now - began_ >= kLongest;
}

std::optional<std::chrono::milliseconds> ReloadSchedule::pause_after(unsigned deaths) {
  if (deaths == 0) return std::chrono::milliseconds(0);
  if (deaths > kReloadsOnItsOwn) return std::nullopt;
  return std::min(kFirstPause * (1u << (deaths - 1)), kLongestPause);
}

std::optional<std::chrono::milliseconds> ReloadSchedule::ended(Clock::time_point now) {
  deaths_ = now - began_ < kQuick ? deaths_ + 1 : 1;
  return pause_after(deaths_);
}

void WindowImpl::load_page(const std::string& page) {
  page_url_ = std::string(kOrigin) + "/" + page;
  load();
}

void WindowImpl::load_page_after_restart(const std::string& page, unsigned deaths) {
  page_url_ = std::string(kOrigin) + "/" + page;
  page_gone_ = true;
  reloads_.resume(deaths);
  schedule_reload(ReloadSchedule::pause_after(deaths));
}

WindowImpl::AbortState WindowImpl::state_at_launch_abort() {
  // A launch that fails belongs to a load that has just begun: a quick death.
  reloads_.ended(ReloadSchedule::Clock::now());
  return {reloads_.deaths(), gtk_widget_get_visible(window_) || showing_};
}

void WindowImpl::load() {
  if (reload_timeout_ != 0) {
    g_source_remove(reload_timeout_);
    reload_timeout_ = 0;
  }
  reloaded_ = page_gone_;
  page_gone_ = false;
  reloads_.load_began(ReloadSchedule::Clock::now());
  webkit_web_view_load_uri(view_, page_url_.c_str());
  // The page is judged by its own signs of life, from now: whoever waits for it waits
  // afresh.
  if (watch_timeout_ != 0) {
    g_source_remove(watch_timeout_);
    watch_timeout_ = 0;
  }
  watch_page();
}

// The page's process ended (crashed, over its memory limit, killed): the page loads
// anew and boots as at start-up; the events held meanwhile and the next refresh bring
// it up to date. Not at once: see ReloadSchedule.
void WindowImpl::page_terminated() {
  // What a show sent to the page that went is sent again to the page loaded anew (the
  // composer's focus among it), unless something newer waits.
  if (showing_) {
    for (auto& sent : sent_in_show_) {
      if (std::none_of(held_.begin(), held_.end(),
                       [&](const auto& held) { return held->name == sent->name; }))
        held_.push_back(std::move(sent));
    }
  }
  sent_in_show_.clear();
  // What was typed of a line went with the page: the rest of it goes nowhere.
  if (gtk_widget_get_visible(window_)) cut_line_ = cut_line_ || line_open_;
  line_open_ = false;
  page_loaded_ = false;
  listening_.clear();
  ++load_serial_;
  page_gone_ = true;
  unresponsive_ = false;
  drop_cover();
  if (reload_timeout_ != 0) g_source_remove(reload_timeout_);
  reload_timeout_ = 0;
  const auto pause = reloads_.ended(ReloadSchedule::Clock::now());
  if (showing_) show_waits_for_page_ = true;
  schedule_reload(pause);
}

void WindowImpl::schedule_reload(std::optional<std::chrono::milliseconds> pause) {
  if (showing_) return load();  // a show waits for it: asked for now
  if (!pause) {
    // Loads when the popover next shows. A shown popover would stay on a page that is
    // gone, deaf to what is typed: it hides, and the user's next show loads the page.
    if (gtk_widget_get_visible(window_)) (void)hide();
    return;
  }
  reload_timeout_ = g_timeout_add(
      static_cast<guint>(pause->count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<WindowImpl*>(data);
        self->reload_timeout_ = 0;
        self->load();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowImpl::load_finished() {
  shell_.page_loaded();
  page_progress();
}

void WindowImpl::end_hung_page() {
  if (page_gone_) return;
  webkit_web_view_terminate_web_process(view_);
}

void WindowImpl::page_listens(unsigned load, const std::string& event) {
  if (load != load_serial_) return;  // said by a page since gone
  heard_from_page();
  listening_.insert(event);
  if (gtk_widget_get_visible(window_) || showing_) {
    auto held = std::find_if(held_.begin(), held_.end(),
                             [&](const auto& entry) { return entry->name == event; });
    if (held != held_.end()) {
      // The page may add its listener only after this has run: its bridge keeps the
      // newest event until a listener comes.
      auto sent = std::move(*held);
      held_.erase(held);
      send(std::move(sent));
    }
  }
  page_progress();
}

// The page has booted: a show that waited for it goes on; loaded again while shown, it
// gets the focus a show gives.
void WindowImpl::page_progress() {
  if (!page_ready()) return;
  if (show_waits_for_page_) {
    show_waits_for_page_ = false;
    render_for_show(show_serial_);
  }
  if (!reloaded_) return;
  reloaded_ = false;
  if (gtk_widget_get_visible(window_) && !showing_) {
    for (auto& handler : handlers_) handler(WindowEvent::PageReloaded);
  }
}

// ---- the watchdog ----

void WindowImpl::responsiveness_changed(bool responsive) {
  unresponsive_ = !responsive;
  if (showing_) return;  // the show's own wait goes on
  // The user's keys went unanswered: a wait from now. Answered, it is over.
  unwatch_page();
  watch_page();
}

bool WindowImpl::waited_for() const {
  return showing_ || (unresponsive_ && gtk_widget_get_visible(window_));
}

void WindowImpl::watch_page() {
  if (watch_timeout_ != 0 || !waited_for()) return;
  watch_.begin(PageWatch::Clock::now(), children_cpu_times(kWebProcessName));
  look_later();
}

void WindowImpl::look_later() {
  watch_timeout_ = g_timeout_add(
      static_cast<guint>(PageWatch::kLook.count()),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<WindowImpl*>(data);
        self->watch_timeout_ = 0;
        self->look_at_page();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowImpl::unwatch_page() {
  if (watch_timeout_ == 0) return;
  g_source_remove(watch_timeout_);
  watch_timeout_ = 0;
}

void WindowImpl::look_at_page() {
  if (!waited_for()) return;
  // A page that went has a load coming, and the watch begins again with it.
  if (watch_.hung(PageWatch::Clock::now(), children_cpu_times(kWebProcessName), heard_at_) &&
      !page_gone_)
    end_hung_page();
  // Ended, the page may have gone at once and a load begun a watch of its own.
  if (watch_timeout_ == 0 && waited_for()) look_later();
}

}  // namespace ovik::shell::gtk

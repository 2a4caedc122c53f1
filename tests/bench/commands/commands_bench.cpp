// start_timer end to end against the fake service on loopback (request, refresh,
// envelope, emit, answer) with a desktop state of about 20 KB, next to the same two
// requests as plain libcurl easy transfers on the bench's thread (POST, then GET and
// reading the state): the anchor for the whole call. The two take turns in blocks, so
// that a change in the machine's load touches them alike; the fake service runs on
// other cores than the client. Prints median and p99 of each and their ratios, then the
// parts of the call that are our own code and their share of the whole.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>

#include "fake_service.hpp"
#include "json/arguments.hpp"
#include "lib/core/core.hpp"
#include "lib/state/settings.hpp"
#include "plain_http.hpp"
#include "recording_shell.hpp"

namespace {

using namespace ovik;
using Clock = std::chrono::steady_clock;

class WaitReply final : public shell::Reply {
 public:
  void resolve(std::string v) override { settle(true, std::move(v)); }
  void reject(std::string v) override { settle(false, std::move(v)); }
  std::pair<bool, std::string> wait() {
    std::unique_lock hold(m_);
    cv_.wait(hold, [&] { return done_; });
    return {ok_, value_};
  }

 private:
  void settle(bool ok, std::string v) {
    std::lock_guard hold(m_);
    ok_ = ok;
    value_ = std::move(v);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::string value_;
};

struct Setup {
  // Made first: the shell's and the runtime's threads start on the client's cores.
  bench::PinnedCores cores;

  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovik-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "etc-xdg").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    state_json = testing::grown_desktop_state(20'000);
    cores.to(cores.service);
    service =
        std::make_unique<testing::FakeService>(testing::FakeServiceOptions{.state = state_json});
    cores.to(cores.client);
    state_text = boost::json::serialize(service->state());
    shared = std::make_shared<SharedAppState>(AppConfig{service->base_url(), token, "de", "dark"});
    shell::TrayIconSettings tray;
    tray.id = "ovik-tray";
    (void)shell.build_tray_icon(std::move(tray));
    app.shell = &shell;
    app.runtime = &rt;
    app.state = shared;
    app.autostart = system_autostart_env();  // the start-up entries of the temporary home
  }
  ~Setup() {
    rt.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // One start_timer as the page calls it; the fake's day is reset afterwards.
  double start_timer_once() {
    auto reply = std::make_shared<WaitReply>();
    const auto t0 = Clock::now();
    core::handle_invoke(app, "start_timer", args, reply);
    auto [ok, value] = reply->wait();
    const auto t1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "start_timer failed: %s\n", value.c_str());
      std::abort();
    }
    reset();
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

  // The same two requests as plain transfers, and the state read as the refresh reads it.
  double plain_requests_once() {
    const auto t0 = Clock::now();
    bench::plain_request(service->base_url() + "/api/v1/time-entries", token, &start_body);
    const std::string day =
        bench::plain_request(service->base_url() + "/api/v1/desktop/state", token);
    if (!json::read<DesktopState>(day)) std::abort();
    const double took = bench::micros_since(t0);
    reset();
    return took;
  }

  // The fake's day as it was before the timer started.
  void reset() {
    service->set_state(state_json);
    service->clear_requests();
    shell.clear_events();
  }

  std::filesystem::path root;
  boost::json::value state_json;
  std::string state_text;
  std::unique_ptr<testing::FakeService> service;
  testing::RecordingShell shell;
  std::shared_ptr<SharedAppState> shared;
  runtime::Runtime rt;
  core::AppHandle app;
  const std::string token = "test-token";
  const std::string args =
      R"({"projectId":101,"description":"Review der Angebote","tags":["ops","kunde"]})";
  // What start_timer sends for args.
  const std::string start_body =
      R"({"description":"Review der Angebote","mode":"timer","project_id":101,"tags":["ops","kunde"]})";
};

Setup& setup() {
  static Setup s;
  return s;
}

// Our own steps of one start_timer, each on its own.
void read_arguments() {
  auto a = json::Arguments::parse(setup().args);
  benchmark::DoNotOptimize(a->get<std::int64_t>("projectId"));
  benchmark::DoNotOptimize(a->get<std::string>("description"));
  benchmark::DoNotOptimize(a->get<std::vector<std::string>>("tags"));
}
void write_request_body() {
  json::Value::Object body;
  body.emplace("description", "Review der Angebote");
  body.emplace("mode", "timer");
  body.emplace("project_id", 101);
  body.emplace("tags", json::Value::Array{json::Value("ops"), json::Value("kunde")});
  benchmark::DoNotOptimize(json::to_compact(json::Value(std::move(body))));
}
void parse_state() {
  benchmark::DoNotOptimize(json::read<DesktopState>(setup().state_text));
}
// The refresh's steps after the fetch: store, tooltip (on the main thread), envelope,
// writing, emit. The fetched state is handed over as the refresh hands it.
DesktopState fetched_copy;
void prepare_fetched() {
  static const DesktopState fetched = *json::read<DesktopState>(setup().state_text);
  fetched_copy = fetched;
  setup().shell.clear_events();
}
void store_and_emit() {
  benchmark::DoNotOptimize(core::store_and_emit(setup().app, std::move(fetched_copy)));
}

struct Step {
  const char* name;
  std::function<void()> fn;
  std::function<void()> prepare;  // before each run, not timed
};
const std::vector<Step>& own_parts() {
  static const std::vector<Step> parts = {
      {"argument reading", read_arguments, {}},
      {"request body", write_request_body, {}},
      {"state parsing (20 KB)", parse_state, {}},
      {"store, tooltip, envelope, emit", store_and_emit, prepare_fetched},
  };
  return parts;
}

double median_us(const Step& part, int n) {
  std::vector<double> samples;
  for (int i = 0; i < n; ++i) {
    if (part.prepare) part.prepare();
    const auto t0 = Clock::now();
    part.fn();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return bench::percentile(samples, 50);
}

double whole_call_median = 0;

void BM_StartTimerInterleaved(benchmark::State& state) {
  Setup& s = setup();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  constexpr int rounds = 20;
  constexpr int block = 25;
  std::vector<double> call;
  std::vector<double> plain;
  for (int i = 0; i < 50; ++i) {
    s.start_timer_once();
    s.plain_requests_once();
  }
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < block; ++i) call.push_back(s.start_timer_once());
      for (int i = 0; i < block; ++i) plain.push_back(s.plain_requests_once());
    }
  }
  const double m = bench::percentile(call, 50), p = bench::percentile(call, 99);
  const double m0 = bench::percentile(plain, 50), p0 = bench::percentile(plain, 99);
  whole_call_median = m;
  state.counters["call_median_us"] = m;
  state.counters["call_p99_us"] = p;
  std::printf(
      "\n%zu of each, in blocks of %d taking turns, state %zu bytes\n"
      "  start_timer                       median %7.1f us  p99 %7.1f us\n"
      "  plain POST, GET and state read    median %7.1f us  p99 %7.1f us\n"
      "  start_timer / plain               median %5.2fx  p99 %5.2fx\n\n",
      call.size(), block, s.state_text.size(), m, p, m0, p0, m / m0, p / p0);
}
BENCHMARK(BM_StartTimerInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OwnStep(benchmark::State& state) {
  const auto& part = own_parts()[state.range(0)];
  state.SetLabel(part.name);
  for (auto _ : state) {
    if (part.prepare) {
      state.PauseTiming();
      part.prepare();
      state.ResumeTiming();
    }
    part.fn();
  }
}
BENCHMARK(BM_OwnStep)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double total = whole_call_median;
  if (total <= 0) {  // the interleaved run was filtered out
    benchmark::Shutdown();
    return 0;
  }
  std::printf("start_timer median %.1f us, of which our own code:\n", total);
  double own = 0;
  for (const auto& part : own_parts()) {
    const double m = median_us(part, 2000);
    own += m;
    std::printf("  own: %-32s median %8.1f us\n", part.name, m);
  }
  std::printf("own code: %.1f us = %.1f %% of the whole (goal: under 10 %% and under 200 us)\n",
              own, 100.0 * own / total);
  benchmark::Shutdown();
  return 0;
}

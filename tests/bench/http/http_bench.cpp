// fetch_desktop_state against the fake service on loopback with a ~20 KB state, next
// to a plain libcurl easy transfer of the same URL and headers. Both open a fresh
// connection per call. Prints median and p99 latency, and the throughput of 50 calls
// in flight at once.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <future>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "api/http/endpoints.hpp"
#include "fake_service.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono;
using ovik::runtime::Runtime;
using ovik::runtime::Task;
using ovik::testing::FakeService;
using ovik::testing::FakeServiceOptions;

constexpr int sequential_calls = 1000;
constexpr const char* token = "bench-token";

boost::json::value large_state() {
  boost::json::value state = ovik::testing::sample_desktop_state();
  auto& entries = state.as_object()["today_entries"].as_array();
  const boost::json::value model = entries.front();
  for (std::int64_t id = 2000; boost::json::serialize(state).size() < 20 * 1024; ++id) {
    boost::json::value e = model;
    e.as_object()["id"] = id;
    entries.push_back(e);
  }
  return state;
}

struct Fixture {
  FakeService service{FakeServiceOptions{.token = token, .state = large_state()}};
  Runtime runtime{ovik::runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::string url() const { return service.base_url() + "/api/v1/desktop/state"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(micros.size());
}

Task<std::vector<double>> timed_fetches(std::string base, int n) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = steady_clock::now();
    auto op = ovik::http::fetch_desktop_state(base, token);
    auto result = co_await std::move(op);
    const auto took = duration<double, std::micro>(steady_clock::now() - start).count();
    if (!result) throw std::runtime_error(result.error());
    micros.push_back(took);
  }
  co_return micros;
}

void BM_FetchDesktopState(benchmark::State& state) {
  Fixture& f = fixture();
  f.runtime.block_on(timed_fetches(f.service.base_url(), 20));  // warm up
  for (auto _ : state) {
    report(state, f.runtime.block_on(timed_fetches(f.service.base_url(), sequential_calls)));
  }
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// parse: also read the body as a DesktopState, to tell transport from parsing cost.
void plain_curl_easy(benchmark::State& state, bool parse) {
  Fixture& f = fixture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = f.url();
  const std::string auth = std::string("Authorization: Bearer ") + token;
  auto one = [&] {
    CURL* e = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    headers = curl_slist_append(headers, auth.c_str());
    std::string body;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "OvikBar/0.4.0");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(e);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    if (rc != CURLE_OK || body.empty()) throw std::runtime_error("plain transfer failed");
    if (parse && !ovik::read_desktop_state(body)) throw std::runtime_error("not a DesktopState");
  };
  for (int i = 0; i < 20; ++i) one();
  for (auto _ : state) {
    std::vector<double> micros;
    for (int i = 0; i < sequential_calls; ++i) {
      const auto start = steady_clock::now();
      one();
      micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    report(state, std::move(micros));
  }
}

void BM_PlainCurlEasy(benchmark::State& state) {
  plain_curl_easy(state, false);
}
void BM_PlainCurlEasyAndParse(benchmark::State& state) {
  plain_curl_easy(state, true);
}

Task<void> one_of_many(std::string base, std::atomic<int>& ok) {
  auto op = ovik::http::fetch_desktop_state(std::move(base), token);
  auto r = co_await std::move(op);
  if (r) ++ok;
}

void BM_FiftyInFlight(benchmark::State& state) {
  Fixture& f = fixture();
  constexpr int in_flight = 50;
  constexpr int rounds = 20;
  int failed = 0;
  for (auto _ : state) {
    const auto start = steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
      std::atomic<int> ok{0};
      std::vector<std::future<void>> done;
      for (int i = 0; i < in_flight; ++i) {
        done.push_back(boost::asio::co_spawn(f.runtime.io(), one_of_many(f.service.base_url(), ok),
                                             boost::asio::use_future));
      }
      for (auto& d : done) d.get();
      failed += in_flight - ok.load();
    }
    const double seconds = duration<double>(steady_clock::now() - start).count();
    state.counters["calls_per_s"] = in_flight * rounds / seconds;
    state.counters["failed"] = failed;
  }
}

BENCHMARK(BM_FetchDesktopState)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurlEasy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurlEasyAndParse)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyInFlight)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

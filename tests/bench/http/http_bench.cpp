// fetch_desktop_state against the fake service on loopback with a ~20 KB state, next
// to a plain libcurl easy transfer of the same URL and headers, alone and followed by
// reading the same state (the fair anchor: the call parses too). Every call opens a
// fresh connection. The three are measured in one run, in blocks of calls that take
// turns, so that a change in the machine's load touches them alike; the fake service's
// threads run on other cores than the client's. Prints median and p99 latency of each
// and the call's ratios to the anchors, the throughput of 50 calls in flight, and what
// setting up a client costs.
//
// The HTTPS case times the same call against a local TLS server, a new connection and
// handshake each time, in turns: checked against the compiled-in roots together with
// the server's own authority (decoded once, as the compiled-in set is), against that
// one authority alone, and a plain libcurl transfer given the one authority as text,
// and the same given the whole set (what a client that hands curl the set as text pays
// on every connection).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "api/http/endpoints.hpp"
#include "api/http/root_certificates.hpp"
#include "fake_service.hpp"
#include "plain_http.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace std::chrono;
using ovik::bench::micros_since;
using ovik::bench::percentile;
using ovik::runtime::Runtime;
using ovik::runtime::Task;
using ovik::testing::FakeService;
using ovik::testing::FakeServiceOptions;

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
  ovik::bench::PinnedCores cores;
  FakeService service{
      (cores.to(cores.service), FakeServiceOptions{.token = token, .state = large_state()})};
  FakeService tls_service{
      (cores.to(cores.service),
       FakeServiceOptions{.tls = true, .token = token, .state = large_state()})};
  Runtime runtime{(cores.to(cores.client),
                   ovik::runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1})};
  std::string url() const { return service.base_url() + "/api/v1/desktop/state"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Task<void> timed_fetches(std::string base, int n, std::vector<double>& micros,
                         ovik::http::HttpClientOptions options = {}) {
  for (int i = 0; i < n; ++i) {
    const auto start = steady_clock::now();
    auto op = ovik::http::fetch_desktop_state(base, token, options);
    auto result = co_await std::move(op);
    const auto took = micros_since(start);
    if (!result) throw std::runtime_error(result.error());
    micros.push_back(took);
  }
}

// parse: also read the body as a DesktopState, as the call does.
double plain_curl_easy(const std::string& url, bool parse, const std::string* roots_pem = nullptr) {
  const auto start = steady_clock::now();
  const std::string body = ovik::bench::plain_request(url, token, nullptr, roots_pem);
  if (parse && !ovik::read_desktop_state(body)) throw std::runtime_error("not a DesktopState");
  return micros_since(start);
}

void BM_FetchDesktopStateInterleaved(benchmark::State& state) {
  Fixture& f = fixture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  constexpr int rounds = 40;
  constexpr int block = 25;
  const std::string url = f.url();
  std::vector<double> call;
  std::vector<double> plain;
  std::vector<double> plain_parse;
  std::vector<double> warm;
  f.runtime.block_on(timed_fetches(f.service.base_url(), 50, warm));
  for (int i = 0; i < 50; ++i) plain_curl_easy(url, true);
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      f.runtime.block_on(timed_fetches(f.service.base_url(), block, call));
      for (int i = 0; i < block; ++i) plain.push_back(plain_curl_easy(url, false));
      for (int i = 0; i < block; ++i) plain_parse.push_back(plain_curl_easy(url, true));
    }
  }
  const double m = percentile(call, 50), p = percentile(call, 99);
  const double m0 = percentile(plain, 50), p0 = percentile(plain, 99);
  const double m1 = percentile(plain_parse, 50), p1 = percentile(plain_parse, 99);
  state.counters["call_median_us"] = m;
  state.counters["call_p99_us"] = p;
  state.counters["calls"] = static_cast<double>(call.size());
  std::printf(
      "\n%zu calls of each, in blocks of %d taking turns\n"
      "  fetch_desktop_state       median %7.1f us  p99 %7.1f us\n"
      "  plain easy transfer       median %7.1f us  p99 %7.1f us\n"
      "  plain transfer + parse    median %7.1f us  p99 %7.1f us\n"
      "  call / plain              median %5.2fx  p99 %5.2fx\n"
      "  call / (plain + parse)    median %5.2fx  p99 %5.2fx  (goal: <= 1.15x, <= 1.30x)\n\n",
      call.size(), block, m, p, m0, p0, m1, p1, m / m0, p / p0, m / m1, p / p1);
}

void BM_HttpsInterleaved(benchmark::State& state) {
  Fixture& f = fixture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  constexpr int rounds = 32;
  constexpr int block = 10;
  const std::string base = f.tls_service.base_url();
  const std::string url = base + "/api/v1/desktop/state";
  const std::string one_pem = f.tls_service.certificate_pem();
  const std::string all_pem = std::string(ovik::http::public_root_certificates()) + one_pem;
  ovik::http::HttpClientOptions all_roots, one_root;
  all_roots.root_certificates = ovik::http::RootStore::from_pem(all_pem);
  one_root.root_certificates = ovik::http::RootStore::from_pem(one_pem);
  std::vector<double> all, one, plain, plain_all, warm;
  f.runtime.block_on(timed_fetches(base, 20, warm, all_roots));
  f.runtime.block_on(timed_fetches(base, 20, warm, one_root));
  for (int i = 0; i < 20; ++i) plain_curl_easy(url, true, &one_pem);
  // Each round starts with the next case, so that none always follows the costly one.
  const std::function<void()> cases[] = {
      [&] { f.runtime.block_on(timed_fetches(base, block, all, all_roots)); },
      [&] { f.runtime.block_on(timed_fetches(base, block, one, one_root)); },
      [&] {
        for (int i = 0; i < block; ++i) plain.push_back(plain_curl_easy(url, true, &one_pem));
      },
      [&] {
        for (int i = 0; i < block; ++i) plain_all.push_back(plain_curl_easy(url, true, &all_pem));
      },
  };
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 4; ++k) cases[(round + k) % 4]();
    }
  }
  auto line = [](const char* name, const std::vector<double>& v) {
    std::printf("  %-34s median %7.1f us  p99 %7.1f us\n", name, percentile(v, 50),
                percentile(v, 99));
  };
  const double ma = percentile(all, 50), mo = percentile(one, 50), mp = percentile(plain, 50);
  state.counters["all_roots_median_us"] = ma;
  state.counters["one_root_median_us"] = mo;
  std::printf("\nHTTPS, %zu calls of each, in blocks of %d taking turns\n", all.size(), block);
  line("call, compiled-in roots + server's", all);
  line("call, the server's root alone", one);
  line("plain transfer + parse, one root", plain);
  line("plain transfer + parse, whole set", plain_all);
  std::printf(
      "  whole set / one root        median %5.2fx  (goal: <= 1.10x)\n"
      "  call / plain, one root      median %5.2fx\n\n",
      ma / mo, mo / mp);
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

// What a call sets up before it sends anything: the client (its curl share) and the
// request URL, then drops.
void BM_ClientSetUp(benchmark::State& state) {
  Fixture& f = fixture();
  const boost::asio::any_io_executor ex = f.runtime.executor();
  for (auto _ : state) {
    auto client = ovik::http::build_http_client(ex);
    benchmark::DoNotOptimize(ovik::http::normalize_server_url(f.service.base_url()));
    if (!client) throw std::runtime_error(client.error());
  }
}

BENCHMARK(BM_FetchDesktopStateInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpsInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FiftyInFlight)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientSetUp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

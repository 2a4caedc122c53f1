// Parse and serialise every input of urltestdata.json, with libcurl's URL API over
// the same inputs as the anchor. Prints URLs per second (items_per_second).
// Usage: url_bench [urltestdata.json] [benchmark flags]

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

// One case: the input and its base. A base that is missing, not a string or empty leaves base
// empty, and the input is then parsed without one.
struct Input {
  std::string url;
  std::string base;  // empty: none
};

// Filled once by load in main before any benchmark runs; both benchmarks walk the same list in
// file order.
std::vector<Input>& inputs() {
  static std::vector<Input> list;
  return list;
}

// False for an unreadable file, text that is not JSON or a top level that is not an array; entries
// that are not objects are skipped, and an object without a string "input" throws out of here.
bool load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  boost::json::error_code ec;
  const auto doc = boost::json::parse(text.str(), ec);
  if (ec || !doc.is_array()) return false;
  for (const auto& item : doc.as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    Input in;
    in.url = std::string(o.at("input").as_string());
    if (const auto* b = o.if_contains("base"); b != nullptr && b->is_string()) {
      in.base = std::string(b->as_string());
    }
    inputs().push_back(std::move(in));
  }
  return true;
}

// Each iteration parses and serialises the whole list; inputs that fail to parse count as
// processed too, so 700 inputs over 1,000 iterations give 700,000 items.
void BM_ovik_url(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& in : inputs()) {
      auto url = in.base.empty() ? ovik::parse_url(in.url)
                                 : ovik::parse_url(in.url, std::string_view(in.base));
      if (url) {
        std::string href = url->href();
        benchmark::DoNotOptimize(href);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs().size()));
}
BENCHMARK(BM_ovik_url);

// A fresh handle per input, so no base from the previous input carries over;
// CURLU_NON_SUPPORT_SCHEME lets schemes libcurl does not know still parse.
void BM_libcurl_url(benchmark::State& state) {
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  for (auto _ : state) {
    for (const auto& in : inputs()) {
      CURLU* h = curl_url();
      bool ok = true;
      if (!in.base.empty())
        ok = curl_url_set(h, CURLUPART_URL, in.base.c_str(), flags) == CURLUE_OK;
      // A second URL on the same handle resolves against the first.
      if (ok) ok = curl_url_set(h, CURLUPART_URL, in.url.c_str(), flags) == CURLUE_OK;
      if (ok) {
        char* out = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) {
          benchmark::DoNotOptimize(out);
          curl_free(out);
        }
      }
      curl_url_cleanup(h);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(inputs().size()));
}
BENCHMARK(BM_libcurl_url);

}  // namespace

int main(int argc, char** argv) {
  std::string path = OVIK_URLTESTDATA;
  // A first argument not starting with '-' is the data file; after the shift that path stands as
  // the program name, so benchmark::Initialize sees only benchmark flags.
  if (argc > 1 && argv[1][0] != '-') {
    path = argv[1];
    --argc;
    ++argv;
  }
  if (!load(path)) {
    std::cerr << "cannot read " << path << "\n";
    return 1;
  }
  std::cout << inputs().size() << " inputs from " << path << "\n";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

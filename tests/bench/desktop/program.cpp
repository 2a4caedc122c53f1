// The program itself, printing when its page has loaded. Arguments choose the web
// view settings to measure: cache (viewer|browser|web) and acceleration (never|demand|always).
#include <chrono>
#include <cstdio>
#include <string>

#include "lib/app/run.hpp"

// Runs the program with web view tuning chosen by its arguments and prints when its page has
// loaded. Each of the six words sets the cache or the acceleration; a later word of the same kind
// overrides an earlier one, and unknown words are ignored. The measurement then goes to run with
// claim_start's result.
int main(int argc, char** argv) {
  using Tuning = ovik::shell::gtk::WebViewTuning;
  ovik::app::Measurement measurement;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "viewer") measurement.tuning.cache = Tuning::Cache::DocumentViewer;
    if (arg == "browser") measurement.tuning.cache = Tuning::Cache::DocumentBrowser;
    if (arg == "web") measurement.tuning.cache = Tuning::Cache::WebBrowser;
    if (arg == "never") measurement.tuning.acceleration = Tuning::Acceleration::Never;
    if (arg == "demand") measurement.tuning.acceleration = Tuning::Acceleration::OnDemand;
    if (arg == "always") measurement.tuning.acceleration = Tuning::Acceleration::Forced;
  }
  measurement.page_loaded = [] {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf(
        "loaded %lld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    // Flushed so the line leaves at once even when stdout is a fully buffered pipe.
    std::fflush(stdout);
  };
  ovik::app::run(ovik::shell::gtk::claim_start(), std::move(measurement));
}

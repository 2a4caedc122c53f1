// The program itself, printing when its page has loaded.
#include <chrono>
#include <cstdio>

#include "lib/app/run.hpp"

int main() {
  ovik::app::run([] {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("loaded %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
  });
}

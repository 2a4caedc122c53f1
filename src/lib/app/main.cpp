#include "lib/app/run.hpp"

// app_main: nothing but run.
int main() {
  ovik::app::run();
}

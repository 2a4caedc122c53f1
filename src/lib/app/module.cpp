/*
 * Hands the claim from the executable's entry over to run, which never returns.
 */
#include "lib/app/module.hpp"

#include <memory>

#include "lib/app/run.hpp"

extern "C" [[noreturn]] void OVIK_MODULE_ENTRY(ovik::shell::gtk::StartClaim* claim) {
  ovik::app::run(std::unique_ptr<ovik::shell::gtk::StartClaim>(claim));
}

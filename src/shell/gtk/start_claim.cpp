/*
 * Decides at once whether this process goes on as the one running copy. It takes the restart
 * record, then claims the settings folder's lock, passing any descriptors an earlier image handed
 * over. A start that is neither first nor handed over asks the holder of the copy's bus name to
 * show itself. It ends with status 0 on a handover and 1 on an unreachable holder, else returns
 * what it claimed.
 */
#include "shell/gtk/start_claim.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/config_dir.hpp"

namespace ovik::shell::gtk {

std::unique_ptr<StartClaim> claim_start() {
  auto claimed = std::make_unique<StartClaim>();
  claimed->restarted = take_restart_record();
  claimed->session_bus = SessionBus::given();
  const std::string app_id(platform::APP_IDENTIFIER);
  std::optional<std::filesystem::path> folder;
  if (auto base = platform::user_config_base()) folder = *base / app_id;
  auto instance = std::make_unique<SingleInstance>();
  std::vector<int> handed;
  // Only a restarted image passes lock descriptors; a fresh start passes none.
  if (claimed->restarted) handed = claimed->restarted->locks;
  SingleInstance::Claim claim =
      instance->claim_lock(folder, private_lock_folders(app_id), std::move(handed));
  const BusName name = BusName::for_folder(folder, app_id);
  const SessionBus& bus = claimed->session_bus;
  SessionBus::Answer answer = SessionBus::Answer::Absent;
  if (claim == SingleInstance::Claim::First) {
    answer = bus.ask(SessionBus::kLimit);
  } else if (claim != SingleInstance::Claim::HandedOver) {
    // Where the lock cannot reach a copy, or guards nothing, the copy's name on the bus
    // may: its holder is asked to show itself.
    answer = bus.ask(SessionBus::kLimit, &name);
    // A copy that answered on the bus counts as handed over, though the lock did not reach it.
    if (answer == SessionBus::Answer::HandedOver) claim = SingleInstance::Claim::HandedOver;
  }
  switch (claim) {
    case SingleInstance::Claim::HandedOver:
      // _exit skips stdio's own flushing, so stdout is flushed by hand first.
      std::fflush(stdout);
      _exit(0);
    case SingleInstance::Claim::Unreachable:
      std::cerr << "another copy is running but could not be reached: " << instance->held_by()
                << std::endl;
      _exit(1);
    case SingleInstance::Claim::First:
    case SingleInstance::Claim::Unguarded:
      break;
  }
  // Only a start that goes on keeps off a hung bus.
  if (answer == SessionBus::Answer::Hung) claimed->session_bus.keep_off();
  claimed->instance = std::move(instance);
  claimed->bus_name = name;
  return claimed;
}

}  // namespace ovik::shell::gtk

/*
 * Outside Windows, hands out the XDG autostart store that XdgStartupStore::from_environment
 * builds.
 */
#include "platform/xdg_startup_store.hpp"

namespace ovik::platform {

std::shared_ptr<StartupStore> system_startup_store() {
  return XdgStartupStore::from_environment();
}

}  // namespace ovik::platform

/*
 * Decides whether the stored token is usable and builds, under the config lock, the address and
 * token that a service request needs.
 */
#include "lib/state/shared_state.hpp"

#include "support/text.hpp"

namespace ovik {

bool has_usable_token(const AppConfig& config) {
  // A blank token such as "  " reads as not connected.
  return config.token && !is_blank(*config.token);
}

Result<Connection> require_connection(SharedAppState& state) {
  auto config = state.config.lock();
  if (!config) return fail(std::string(LOCK_FAILURE_MESSAGE));
  if (!has_usable_token(**config)) return fail(std::string(NOT_CONNECTED_MESSAGE));
  return Connection{server_base_url((*config)->server_url), *(*config)->token};
}

}  // namespace ovik

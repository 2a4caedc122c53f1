/*
 * Forwards each named reader to json::read for its record type, and the state writer to
 * json::write, returning or appending exactly what the generic call gives.
 */
#include "api/model/records.hpp"

namespace ovik {

Result<DesktopState> read_desktop_state(std::string_view body) {
  return json::read<DesktopState>(body);
}

Result<CreatedProjectEnvelope> read_created_project_envelope(std::string_view body) {
  return json::read<CreatedProjectEnvelope>(body);
}

Result<RegisterClientResponse> read_register_client_response(std::string_view body) {
  return json::read<RegisterClientResponse>(body);
}

Result<OAuthTokenResponse> read_oauth_token_response(std::string_view body) {
  return json::read<OAuthTokenResponse>(body);
}

// The same strict reader as the other four; only the parameter's name differs.
Result<ApiErrorPayload> read_api_error_payload(std::string_view text) {
  return json::read<ApiErrorPayload>(text);
}

void write_desktop_state(std::string& out, const DesktopState& state) {
  json::write(out, state);
}

}  // namespace ovik

#pragma once
// The service calls. Each normalizes the address, builds its own client, sends one
// request and answers the result or the finished German message. Address and token
// are passed as stored; the call trims them itself.
//
//   Result<DesktopState> s = co_await fetch_desktop_state(server_url, token);
//   Result<void> r = co_await start_timer_request(server_url, token, "Review", 12, {"ops"});
//
// `options` exists for tests (a shorter time-out, a test certificate authority).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http/client.hpp"
#include "api/model/records.hpp"
#include "support/result.hpp"

namespace ovik::http {

template <class T>
using Call = boost::asio::awaitable<Result<T>>;

Call<DesktopState> fetch_desktop_state(std::string server_url, std::string token,
                                       HttpClientOptions options = {});

Call<void> start_timer_request(std::string server_url, std::string token, std::string description,
                               std::int64_t project_id, std::vector<std::string> tags,
                               HttpClientOptions options = {});
Call<void> stop_running_timer(std::string server_url, std::string token,
                              HttpClientOptions options = {});
Call<void> update_entry_request(std::string server_url, std::string token, std::int64_t entry_id,
                                std::optional<std::int64_t> project_id,
                                std::optional<std::string> description,
                                std::optional<std::string> duration,
                                HttpClientOptions options = {});
Call<void> delete_entry_request(std::string server_url, std::string token, std::int64_t entry_id,
                                HttpClientOptions options = {});

Call<DesktopState> switch_workspace_request(std::string server_url, std::string token,
                                            std::int64_t workspace_id,
                                            HttpClientOptions options = {});
Call<CreatedProjectEnvelope> create_project_request(std::string server_url, std::string token,
                                                    std::string name, std::int64_t client_id,
                                                    bool is_billable,
                                                    HttpClientOptions options = {});
Call<void> accept_signal_request(std::string server_url, std::string token, std::int64_t signal_id,
                                 std::optional<std::int64_t> project_id,
                                 HttpClientOptions options = {});
Call<void> dismiss_signal_request(std::string server_url, std::string token, std::int64_t signal_id,
                                  HttpClientOptions options = {});

}  // namespace ovik::http

/*
 * Declares the service's records as aggregates with default member values and defaulted equality,
 * then specializes json::Record for each to bind JSON keys to members. Every specialization gives
 * a name string equal to the C++ type name and a tuple of bindings made with required_field,
 * optional_field or defaulted_field. Nested records and vectors of them (user, workspace, running,
 * project, the lists) are bound by member pointer like scalars, so their own Record
 * specializations drive them in turn. The named readers and the writer at the end wrap the generic
 * calls.
 */
#pragma once
// The service's records: the user's day (DesktopState and its six parts) and the four
// single answers. Each is a plain value; a copy is a deep copy.
//
// Read any of them from an answer body with the strict reader:
//   Result<DesktopState> state = json::read<DesktopState>(body);
// Write the Desktop records compactly for the page:
//   json::write(out, state);            // appends
//   std::string text = json::to_compact(state);
// Both are driven by the json::Record declarations below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "support/result.hpp"

namespace ovik {

// Every member is bound with required_field below; the defaulted operator== compares all four in
// declaration order.
struct DesktopUser {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::string timezone;
  bool operator==(const DesktopUser&) const = default;
};

// Used both as DesktopState::workspace and as each element of DesktopState::workspaces.
struct DesktopWorkspace {
  std::int64_t id = 0;
  std::string name;
  bool operator==(const DesktopWorkspace&) const = default;
};

// color is the only optional member; an unset color compares equal only to another unset one.
struct DesktopClient {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  bool operator==(const DesktopClient&) const = default;
};

// client_id is optional while client_name is a plain string bound with required_field, so a
// project without a client still carries a client_name. is_billable starts false on construction.
struct DesktopProject {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> code;
  std::optional<std::string> color;
  std::optional<std::int64_t> client_id;
  std::string client_name;
  bool is_billable = false;
  bool operator==(const DesktopProject&) const = default;
};

// Describes both the running entry and each of today's entries. can_edit starts true here, and its
// binding below passes true as its default too; tags and can_edit are the only members bound with
// defaulted_field.
struct DesktopEntry {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::string project_name;
  std::optional<std::string> project_color;
  std::string client_name;
  std::optional<std::string> description;
  std::string started_at;
  std::optional<std::string> ended_at;
  bool is_running = false;
  std::int64_t duration_seconds = 0;
  std::vector<std::string> tags;
  bool can_edit = true;
  bool operator==(const DesktopEntry&) const = default;
};

// ended_at is a required string here, unlike DesktopEntry::ended_at; the suggested project is two
// independent optionals, so either can be set without the other.
struct DesktopSignal {
  std::int64_t signal_id = 0;
  std::string source;
  std::string source_label;
  std::string title;
  std::optional<std::string> description;
  std::string started_at;
  std::string ended_at;
  std::int64_t duration_seconds = 0;
  std::optional<std::int64_t> suggested_project_id;
  std::optional<std::string> suggested_project_name;
  bool operator==(const DesktopSignal&) const = default;
};

// The record the page receives through write_desktop_state. running holds at most one entry, apart
// from the today_entries vector. Equality compares every member, nested records and all vector
// elements in order included.
struct DesktopState {
  std::string server_time;
  DesktopUser user;
  DesktopWorkspace workspace;
  std::vector<DesktopWorkspace> workspaces;
  bool can_create_projects = false;
  std::vector<DesktopClient> clients;
  std::optional<DesktopEntry> running;
  std::int64_t today_total_seconds = 0;
  std::vector<DesktopEntry> today_entries;
  std::vector<DesktopSignal> pending_signals;
  std::vector<DesktopProject> projects;
  bool operator==(const DesktopState&) const = default;
};

// Holds only client_id, bound below as its sole, required field.
struct RegisterClientResponse {
  std::string client_id;
  bool operator==(const RegisterClientResponse&) const = default;
};

// Holds only access_token, bound below as its sole, required field.
struct OAuthTokenResponse {
  std::string access_token;
  bool operator==(const OAuthTokenResponse&) const = default;
};

// Both members are bound with optional_field, which makes this the only record with no required
// field.
struct ApiErrorPayload {
  std::optional<std::string> message;
  std::optional<std::string> error_description;
  bool operator==(const ApiErrorPayload&) const = default;
};

// Wraps one DesktopProject under the key project, so the inner object goes through
// Record<DesktopProject>.
struct CreatedProjectEnvelope {
  DesktopProject project;
  bool operator==(const CreatedProjectEnvelope&) const = default;
};

}  // namespace ovik

namespace ovik::json {

// Each binding pairs a JSON key with a member pointer; throughout this file the key strings equal
// the member names.
template <>
struct Record<DesktopUser> {
  static constexpr std::string_view name = "DesktopUser";
  // Built at compile time; the tuple lists the bindings in the struct's declaration order, as
  // every specialization here does.
  static constexpr auto fields = std::tuple{
      required_field("id", &DesktopUser::id),
      required_field("name", &DesktopUser::name),
      required_field("email", &DesktopUser::email),
      required_field("timezone", &DesktopUser::timezone),
  };
};

template <>
struct Record<DesktopWorkspace> {
  static constexpr std::string_view name = "DesktopWorkspace";
  static constexpr auto fields = std::tuple{
      required_field("id", &DesktopWorkspace::id),
      required_field("name", &DesktopWorkspace::name),
  };
};

template <>
struct Record<DesktopClient> {
  static constexpr std::string_view name = "DesktopClient";
  static constexpr auto fields = std::tuple{
      required_field("id", &DesktopClient::id),
      required_field("name", &DesktopClient::name),
      optional_field("color", &DesktopClient::color),
  };
};

template <>
struct Record<DesktopProject> {
  static constexpr std::string_view name = "DesktopProject";
  // Only required and optional bindings: code, color and client_id are optional, the other four
  // required.
  static constexpr auto fields = std::tuple{
      required_field("id", &DesktopProject::id),
      required_field("name", &DesktopProject::name),
      optional_field("code", &DesktopProject::code),
      optional_field("color", &DesktopProject::color),
      optional_field("client_id", &DesktopProject::client_id),
      required_field("client_name", &DesktopProject::client_name),
      required_field("is_billable", &DesktopProject::is_billable),
  };
};

template <>
struct Record<DesktopEntry> {
  static constexpr std::string_view name = "DesktopEntry";
  // tags is defaulted_field with no default argument while can_edit passes true, matching its
  // member initializer; change both together.
  static constexpr auto fields = std::tuple{
      required_field("id", &DesktopEntry::id),
      required_field("project_id", &DesktopEntry::project_id),
      required_field("project_name", &DesktopEntry::project_name),
      optional_field("project_color", &DesktopEntry::project_color),
      required_field("client_name", &DesktopEntry::client_name),
      optional_field("description", &DesktopEntry::description),
      required_field("started_at", &DesktopEntry::started_at),
      optional_field("ended_at", &DesktopEntry::ended_at),
      required_field("is_running", &DesktopEntry::is_running),
      required_field("duration_seconds", &DesktopEntry::duration_seconds),
      defaulted_field("tags", &DesktopEntry::tags),
      defaulted_field("can_edit", &DesktopEntry::can_edit, true),
  };
};

template <>
struct Record<DesktopSignal> {
  static constexpr std::string_view name = "DesktopSignal";
  // Three optional bindings; the other seven, ended_at among them, are required.
  static constexpr auto fields = std::tuple{
      required_field("signal_id", &DesktopSignal::signal_id),
      required_field("source", &DesktopSignal::source),
      required_field("source_label", &DesktopSignal::source_label),
      required_field("title", &DesktopSignal::title),
      optional_field("description", &DesktopSignal::description),
      required_field("started_at", &DesktopSignal::started_at),
      required_field("ended_at", &DesktopSignal::ended_at),
      required_field("duration_seconds", &DesktopSignal::duration_seconds),
      optional_field("suggested_project_id", &DesktopSignal::suggested_project_id),
      optional_field("suggested_project_name", &DesktopSignal::suggested_project_name),
  };
};

template <>
struct Record<DesktopState> {
  static constexpr std::string_view name = "DesktopState";
  // Four required bindings (server_time, user, workspace, today_total_seconds), running optional,
  // and the other six defaulted, none with an explicit default argument.
  static constexpr auto fields = std::tuple{
      required_field("server_time", &DesktopState::server_time),
      required_field("user", &DesktopState::user),
      required_field("workspace", &DesktopState::workspace),
      defaulted_field("workspaces", &DesktopState::workspaces),
      defaulted_field("can_create_projects", &DesktopState::can_create_projects),
      defaulted_field("clients", &DesktopState::clients),
      optional_field("running", &DesktopState::running),
      required_field("today_total_seconds", &DesktopState::today_total_seconds),
      defaulted_field("today_entries", &DesktopState::today_entries),
      defaulted_field("pending_signals", &DesktopState::pending_signals),
      defaulted_field("projects", &DesktopState::projects),
  };
};

template <>
struct Record<RegisterClientResponse> {
  static constexpr std::string_view name = "RegisterClientResponse";
  static constexpr auto fields = std::tuple{
      required_field("client_id", &RegisterClientResponse::client_id),
  };
};

template <>
struct Record<OAuthTokenResponse> {
  static constexpr std::string_view name = "OAuthTokenResponse";
  static constexpr auto fields = std::tuple{
      required_field("access_token", &OAuthTokenResponse::access_token),
  };
};

template <>
struct Record<ApiErrorPayload> {
  static constexpr std::string_view name = "ApiErrorPayload";
  static constexpr auto fields = std::tuple{
      optional_field("message", &ApiErrorPayload::message),
      optional_field("error_description", &ApiErrorPayload::error_description),
  };
};

template <>
struct Record<CreatedProjectEnvelope> {
  static constexpr std::string_view name = "CreatedProjectEnvelope";
  static constexpr auto fields = std::tuple{
      required_field("project", &CreatedProjectEnvelope::project),
  };
};

}  // namespace ovik::json

namespace ovik {

// Named readers and the page writer, compiled once here.
Result<DesktopState> read_desktop_state(std::string_view body);
// Each named reader forwards to json::read for its type and returns its Result unchanged.
Result<CreatedProjectEnvelope> read_created_project_envelope(std::string_view body);
Result<RegisterClientResponse> read_register_client_response(std::string_view body);
Result<OAuthTokenResponse> read_oauth_token_response(std::string_view body);
// `text` is the body after lossy UTF-8 decoding.
Result<ApiErrorPayload> read_api_error_payload(std::string_view text);
// Appends the compact JSON text of the state.
void write_desktop_state(std::string& out, const DesktopState& state);

}  // namespace ovik

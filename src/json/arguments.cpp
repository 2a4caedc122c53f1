/*
 * Parses a JSON object's text and records where each top-level key's token sits. Lookups scan
 * those keys from the last one back, so when a key appears twice its later value wins. A lookup
 * returns the index of the value's token, which comes right after the key's; npos means the key is
 * absent.
 */
#include "json/arguments.hpp"

namespace ovik::json {

Result<Arguments> Arguments::parse(std::string_view object_text) {
  auto state = std::make_shared<State>();
  state->body.assign(object_text);
  auto doc = detail::Document::parse(state->body);
  if (!doc) return fail(std::move(doc).error());
  state->doc = std::move(*doc);

  detail::Cursor c(state->doc);
  if (c.peek().kind != detail::Tok::object_begin) {
    c.mismatch("an object");
    return fail(c.description());
  }
  c.next();
  while (c.peek().kind != detail::Tok::object_end) {
    // Only top-level keys are recorded. skip_value steps over each value, so keys inside nested
    // objects are never visited here.
    state->keys.push_back(c.position());
    c.next();
    c.skip_value();
  }
  Arguments args;
  args.state_ = std::move(state);
  return args;
}

std::size_t Arguments::find(std::string_view key) const {
  const auto& tokens = state_->doc.tokens();
  // The last occurrence counts.
  for (auto it = state_->keys.rbegin(); it != state_->keys.rend(); ++it) {
    if (tokens[*it].kind == detail::Tok::key && state_->doc.text(tokens[*it]) == key) {
      // The value's token directly follows its key's token, so its index is the key's index plus
      // one.
      return *it + 1;
    }
  }
  return npos;
}

bool Arguments::is_null(std::string_view key) const {
  const std::size_t at = find(key);
  return at != npos && state_->doc.tokens()[at].kind == detail::Tok::null;
}

}  // namespace ovik::json

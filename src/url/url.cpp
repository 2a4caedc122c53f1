/*
 * Parses URLs with a single-pass state machine and implements the Url getters, serialisation and
 * the form-urlencoded helpers. UrlParser::parse first repairs invalid UTF-8, trims surrounding
 * controls and spaces, and drops tabs and newlines; run then feeds each byte to the current State,
 * building url_ and copying parts from the base for relative input. The path is kept serialised,
 * with each segment after a "/", and shorten_path, append_segment and first_segment all depend on
 * that form. Host text goes to parse_host, and special_scheme_port decides both specialness and
 * default ports, for parsing as well as for origin.
 */
#include "url/url.hpp"

#include <cstddef>
#include <string>

#include "support/text.hpp"
#include "url/encoding.hpp"
#include "url/host.hpp"

namespace ovik {

using namespace url_detail;

namespace {

// Default port of a special scheme: -1 when not special, 0 for "file" (none).
int special_scheme_port(std::string_view scheme) noexcept {
  // Switching on the length first leaves at most two string compares per case. Callers treat any
  // result >= 0 as a special scheme, so "file" counts as special with 0 as its port.
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return 80;
      break;
    case 3:
      if (scheme == "ftp") return 21;
      if (scheme == "wss") return 443;
      break;
    case 4:
      if (scheme == "http") return 80;
      if (scheme == "file") return 0;
      break;
    case 5:
      if (scheme == "https") return 443;
      break;
    default:
      break;
  }
  return -1;
}

// Accepts "|" as well as ":", so both "C:" and "C|" match. The normalized form below allows only
// ":".
constexpr bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

constexpr bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The drive letter must end the text or be followed by a delimiter: "C:" and "C:/x" match, "C:x"
// does not.
constexpr bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// Only a is folded to lower case, so the second argument must already be lower case.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// Percent-encoded dots count as dots in any case, so "%2E" is a single dot.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignore_case(s, "%2e");
}

// Mixed forms such as ".%2E" and "%2e." count as double dots as well.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.");
    case 6:
      return equals_ignore_case(s, "%2e%2e");
    default:
      return false;
  }
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Bytes are read as unsigned char (0 to 255), so -1 never collides with real input.
constexpr int kEof = -1;

}  // namespace

// One parser exists per parse. in_ views text owned by parse, base_ is borrowed and may be null,
// and url_ is built in place and moved out by run.
class UrlParser {
 public:
  static Result<Url> parse(std::string_view input, const Url* base);

 private:
  UrlParser(std::string_view in, const Url* base) : in_(in), base_(base) {}
  Result<Url> run();

  // Path helpers over the serialised path ("/a/b").
  std::string_view first_segment(const Url& u) const {
    // Returns the text between the leading "/" and the next "/": "/C:/x" gives "C:", "/a" gives
    // "a", and an empty path gives an empty view.
    if (u.path_.empty()) return {};
    const auto end = u.path_.find('/', 1);
    return std::string_view(u.path_).substr(1,
                                            end == std::string::npos ? std::string::npos : end - 1);
  }
  // Removes the last segment: "/a/b" becomes "/a", and "/a" becomes "". The file-only guard keeps
  // "/C:" intact.
  void shorten_path() {
    // A lone drive letter of a file URL is never removed.
    if (url_.scheme_ == "file" && url_.path_.size() == 3 &&
        is_normalized_windows_drive_letter(std::string_view(url_.path_).substr(1))) {
      return;
    }
    const auto slash = url_.path_.rfind('/');
    // On an empty path rfind returns npos, so nothing changes.
    if (slash != std::string::npos) url_.path_.resize(slash);
  }
  void append_segment(std::string_view segment) {
    url_.path_.push_back('/');
    url_.path_.append(segment);
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.has_host_ = base_->has_host_;
    url_.port_ = base_->port_;
  }
  // The text after position p. At the last byte, or at or past the end, it is empty.
  std::string_view remaining(std::ptrdiff_t p) const {
    const auto next = static_cast<std::size_t>(p + 1);
    return next <= in_.size() ? in_.substr(next) : std::string_view();
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
};

Result<Url> UrlParser::parse(std::string_view input, const Url* base) {
  // owned holds any rewritten text, and input is re-pointed at it, so owned must outlive
  // parser.run below, which it does.
  std::string owned;
  if (!is_valid_utf8(input)) {
    owned = utf8_lossy(input);
    input = owned;
  }
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Copies only when a tab or newline is actually present.
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    owned = std::move(cleaned);
    input = owned;
  }
  UrlParser parser(input, base);
  return parser.run();
}

Result<Url> UrlParser::run() {
  // Signed, so p can be stepped back to -1 and compared with n directly.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in_.size());
  const Url* const base = base_;
  State state = State::kSchemeStart;
  std::string buffer;
  bool special = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  auto is_special_scheme = [&] { return special_scheme_port(url_.scheme_) >= 0; };
  auto invalid = [](const char* why) { return fail(std::string("invalid URL: ") + why); };

  // Each state may step p back (--p) so the next state re-reads the same byte, and p = -1 restarts
  // at byte 0. Position n stands for end of input. A state that rewinds at EOF makes the loop
  // visit n again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in_[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof &&
            (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
             c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // buffer is cleared after the move so that it is reliably empty for the states that
          // reuse it.
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          special = is_special_scheme();
          // "file" is checked before the generic special cases because it has its own states.
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (special && base != nullptr && base->scheme_ == url_.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // Anything else, such as "mailto:x", gets an opaque path.
            url_.opaque_path_ = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // This is not a scheme after all. The whole input is reparsed as schemeless, because the
          // ++p of the loop turns -1 into 0.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // Schemeless input needs a base, and an opaque base accepts only a fragment.
        if (base == nullptr || (base->opaque_path_ && c != '#')) {
          return invalid("relative URL without a base");
        }
        // "#x" against an opaque base keeps the base's path and query and replaces only the
        // fragment.
        if (base->opaque_path_ && c == '#') {
          url_.scheme_ = base->scheme_;
          special = is_special_scheme();
          url_.path_ = base->path_;
          url_.opaque_path_ = true;
          url_.query_ = base->query_;
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (base->scheme_ != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        // A relative URL always takes the base's scheme.
        url_.scheme_ = base->scheme_;
        special = is_special_scheme();
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          // At EOF the base's authority, path and query are copied and the fragment stays null.
          copy_authority_from_base();
          url_.path_ = base->path_;
          url_.query_ = base->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            // Any other byte drops the base's query and last segment before the byte is read as
            // path: base "/a/b" with "c" gives "/a", then "/a/c".
            url_.query_.reset();
            shorten_path();
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // "/x" gets the base's authority but not its path: url_.path_ is still empty, so the
          // result is "/x".
          copy_authority_from_base();
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          // Both branches lead to the slash-skipping state. This branch consumes no slash and
          // re-reads the current byte there.
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Skips any run of "/" and "\" before the authority.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A later "@" means the earlier one belonged to the userinfo, so it goes back in as
          // "%40" before the text is appended.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" across all "@"s splits username from password, because
            // password_token_seen persists. Later colons are encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, b, kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // "user@" with nothing after it fails.
          if (at_sign_seen && buffer.empty()) return invalid("credentials without a host");
          // Rewinds to the start of the collected text so the host state re-reads it: "//host/x"
          // at the "/" has buffer "host" (4) and steps back 5, and ++p lands on "h".
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Colons inside "[...]" belong to an IPv6 host, so "[::1]:80" splits only at the last
        // colon.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid("missing host");
          auto host = parse_host(buffer, special);
          if (!host) return invalid("invalid host");
          url_.host_ = std::move(*host);
          url_.has_host_ = true;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return invalid("missing host");
          auto host = parse_host(buffer, special);
          if (!host) return invalid("invalid host");
          url_.host_ = std::move(*host);
          url_.has_host_ = true;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        // An empty port (such as "h:/") leaves port_ null. A non-delimiter, non-digit byte such as
        // in "h:8a" fails.
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<unsigned long>(d - '0');
              // Checked after each digit, so the value stays at most 655359 and the later int cast
              // is exact.
              if (port > 65535) return invalid("port out of range");
            }
            if (static_cast<int>(port) == special_scheme_port(url_.scheme_)) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return invalid("invalid port");
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        special = true;
        // A file URL always has a host, empty unless one is set later.
        url_.host_.clear();
        url_.has_host_ = true;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url_.host_ = base->host_;
          url_.has_host_ = base->has_host_;
          url_.path_ = base->path_;
          url_.query_ = base->query_;
          if (c == '?') {
            url_.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(in_.substr(static_cast<std::size_t>(p)))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url_.host_ = base->host_;
            url_.has_host_ = base->has_host_;
            const std::string_view rest =
                p < n ? in_.substr(static_cast<std::size_t>(p)) : std::string_view();
            const std::string_view base_first = first_segment(*base);
            if (!starts_with_windows_drive_letter(rest) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base_first)) {
              append_segment(base_first);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host_.clear();
            url_.has_host_ = true;
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return invalid("invalid host");
            // "localhost" becomes the empty host.
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            url_.has_host_ = true;
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        // In special URLs the first "/" or "\" is consumed as the separator that append_segment
        // re-adds. Any other byte is re-read as path.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // At the end of the path ".." and "." leave a trailing slash: "/a/b/.." gives "/a/",
          // "/a/." gives "/a/", and "/a/b/../c" gives "/a/c".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) append_segment("");
          } else if (is_single_dot(buffer)) {
            if (!slash) append_segment("");
          } else {
            // Only the first segment of a file path is normalised: "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            append_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_.emplace();
            state = State::kFragment;
          }
        } else {
          // The path encode set is applied byte by byte as the segment is collected.
          append_encoded(buffer, static_cast<char>(c), kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_.emplace();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space before a query or fragment is encoded so that it survives a
          // later removal of that query or fragment.
          const std::string_view rest = remaining(p);
          if (rest.starts_with('?') || rest.starts_with('#')) {
            url_.path_ += "%20";
          } else {
            url_.path_.push_back(' ');
          }
        } else if (c != kEof) {
          // Opaque paths are appended directly, encoding only the C0-control set.
          append_encoded(url_.path_, static_cast<char>(c), kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url_.fragment_.emplace();
          state = State::kFragment;
        } else if (c != kEof) {
          // Special and non-special URLs use different query encode sets.
          append_encoded(*url_.query_, static_cast<char>(c), special ? kSpecialQuery : kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url_.fragment_, static_cast<char>(c), kFragment);
        break;
    }
    // The loop ends only after position n has been handled without a rewind.
    if (p >= n) break;
  }
  return std::move(url_);
}

bool Url::is_special() const noexcept {
  return special_scheme_port(scheme_) >= 0;
}

std::string Url::href() const {
  std::string out;
  // The extra 16 covers "://", ":", "@", "?", "#" and up to five port digits.
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  out.push_back(':');
  if (has_host_) {
    out += "//";
    // Userinfo is written only when there is some, and ":" only with a non-empty password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Keeps an empty first segment from reading as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::protocol() const {
  return scheme_ + ":";
}

std::string Url::host() const {
  if (!has_host_) return {};
  if (!port_) return host_;
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  return path_;
}

// A null query and an empty one both give "".
std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse_url(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  const int port = special_scheme_port(scheme_);
  // "file" and non-special schemes have an opaque origin. The port is omitted when it is the
  // default, because parsing nulled it.
  if (port < 0 || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) return;
  const std::string serialized = form_urlencoded_serialize(pairs);
  // An empty query counts as none, so the pairs replace it without a leading "&".
  if (query_ && !query_->empty()) {
    query_->push_back('&');
    query_->append(serialized);
  } else {
    query_ = serialized;
  }
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  return UrlParser::parse(input, base);
}

Result<Url> parse_url(std::string_view input, std::string_view base) {
  // The base is parsed with no base of its own. It must be absolute, and it lives until the
  // relative parse returns.
  auto parsed_base = UrlParser::parse(base, nullptr);
  if (!parsed_base) return fail("invalid base URL");
  return UrlParser::parse(input, &*parsed_base);
}

std::string form_urlencoded_serialize(const QueryPairs& pairs) {
  std::string out;
  auto append = [&out](std::string_view text) {
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      // Bytes outside this set, including each byte of multi-byte UTF-8, are percent-encoded. "a
      // b" gives "a+b".
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(c);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        append_percent_encoded(out, b);
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append(name);
    out.push_back('=');
    append(value);
  }
  return out;
}

QueryPairs form_urlencoded_parse(std::string_view query) {
  QueryPairs pairs;
  auto decode = [](std::string_view text) {
    // "+" becomes a space before percent-decoding, so "%2B" still decodes to "+".
    std::string plus_as_space(text);
    for (char& c : plus_as_space) {
      if (c == '+') c = ' ';
    }
    return utf8_lossy(percent_decode(plus_as_space));
  };
  std::size_t start = 0;
  // "<=" lets the piece after a trailing "&" be examined too. Empty pieces are skipped, so
  // "a=1&&b" gives ("a","1") and ("b","").
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c".
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace ovik

/*
 * Serves the page's compiled-in files. A request URL is cut down to a path and turned into up to
 * four candidate keys. The first key the table holds is decompressed from its brotli stream and
 * answered with a content type and the origin. HTML answers also get a policy carrying the table's
 * script and style hashes. AssetTable looks keys up through its exact-key maps and decodes on
 * every get, so nothing decoded is kept between requests.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "support/text.hpp"

namespace ovik::context {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, 4096> in_buf{};
  std::array<std::uint8_t, 4096> out_buf{};
  // These persist across iterations: offset counts stream bytes already copied into in_buf, while
  // available_in and next_in track what the decoder has not yet consumed from that chunk.
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  for (;;) {
    // A new chunk is copied in only once the decoder has used up the previous one; e.g. a
    // 10000-byte stream is fed as 4096, 4096 and 1808 bytes.
    if (available_in == 0 && offset < stream.size()) {
      available_in = std::min(in_buf.size(), stream.size() - offset);
      std::copy_n(stream.data() + offset, available_in, in_buf.data());
      offset += available_in;
      next_in = in_buf.data();
    }
    std::size_t available_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    // Output from this call is appended before the result is examined, so the last chunk produced
    // together with SUCCESS is kept.
    out.insert(out.end(), out_buf.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream's end mean the stream is not what was stored.
        if (available_in != 0 || offset != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == stream.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = files_.find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->stored);
}

// A page without its own entry gets only the global hashes; duplicates between the two lists stay.
std::vector<CspHash> AssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(global_hashes_.begin(), global_hashes_.end());
  if (const PageHashes* page = pages_.find(page_key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in either hex case. A '%' without two hex digits after it is copied
// unchanged, so "%zz" and a final "%4" stay literal. "%2F" becomes '/' and so later splits the
// path in key_from_path.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "/" followed by the path's segments; "\" separates too, empty and "." segments go,
// ".." stays as it is.
std::string key_from_path(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // Running i up to path.size() treats the end as one more separator so the last segment is kept;
  // e.g. "a\./b//c" gives "/a/b/c", and "" or "./" give "/".
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view segment = path.substr(start, i - start);
      if (!segment.empty() && segment != ".") {
        key += '/';
        key += segment;
      }
      start = i + 1;
    }
  }
  return key.empty() ? "/" : key;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The first extension in table order that ends the key wins, compared case-sensitively, so
// "/INDEX.HTML" gets application/octet-stream.
std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const Type& type : kTypes) {
    if (ends_with(key, type.extension)) return std::string(type.mime);
  }
  return "application/octet-stream";
}

}  // namespace

// Splits the policy at ';' into trimmed directives, each named by the text before its first space.
// For each hash kind present, it extends the last directive of that name, or adds one, then joins
// them as "name value;" separated by spaces. E.g. "default-src 'self'" plus one script hash gives
// "default-src 'self'; script-src 'self' 'sha256-…';". An empty policy with no hashes gives an
// empty string.
std::string policy_with_hashes(std::string_view configured_policy,
                               const std::vector<CspHash>& hashes) {
  struct Directive {
    std::string name;
    std::string value;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= configured_policy.size()) {
    std::size_t end = configured_policy.find(';', start);
    if (end == std::string_view::npos) end = configured_policy.size();
    std::string part(trim_white_space(configured_policy.substr(start, end - start)));
    if (!part.empty()) {
      std::size_t space = part.find(' ');
      directives.push_back(
          {part.substr(0, space), space == std::string::npos ? "" : part.substr(space + 1)});
    }
    start = end + 1;
  }

  auto add_sources = [&](std::string_view name, CspHash::Kind kind) {
    std::vector<std::string_view> sources;
    for (const CspHash& hash : hashes) {
      if (hash.kind == kind) sources.push_back(hash.source);
    }
    if (sources.empty()) return;
    Directive* directive = nullptr;
    for (Directive& d : directives) {
      if (d.name == name) directive = &d;
    }
    if (directive == nullptr) {
      directives.push_back({std::string(name), ""});
      directive = &directives.back();
    }
    auto has_self = [&] {
      std::size_t pos = 0;
      std::string_view value = directive->value;
      while (pos < value.size()) {
        std::size_t next = value.find(' ', pos);
        if (next == std::string_view::npos) next = value.size();
        if (value.substr(pos, next - pos) == "'self'") return true;
        pos = next + 1;
      }
      return false;
    };
    auto append = [&](std::string_view source) {
      if (!directive->value.empty()) directive->value += ' ';
      directive->value += source;
    };
    // 'self' is added only when it is not already a whole space-separated token of the value, and
    // always before the hashes.
    if (!has_self()) append("'self'");
    for (std::string_view source : sources) append(source);
  };
  add_sources("script-src", CspHash::Kind::Script);
  add_sources("style-src", CspHash::Kind::Style);

  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += ' ';
    out += d.name;
    if (!d.value.empty()) {
      out += ' ';
      out += d.value;
    }
    out += ';';
  }
  return out;
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view configured_policy,
                                  std::string_view origin, std::string_view request_url) {
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
  std::string_view path;
  // The character after the origin must be '/' or the end, so a host that merely starts with the
  // origin text is not stripped. A URL from another origin leaves path empty and is answered with
  // index.html.
  if (url.substr(0, origin.size()) == origin &&
      (url.size() == origin.size() || url[origin.size()] == '/')) {
    path = url.substr(origin.size());
  }
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = utf8_lossy(percent_decode(path));
  if (p.empty()) {
    p = "index.html";
  } else if (p.front() == '/') {
    p.erase(0, 1);
  }

  const std::string candidates[] = {key_from_path(p), key_from_path(p + ".html"),
                                    key_from_path(p + "/index.html"), key_from_path("index.html")};
  for (const std::string& key : candidates) {
    auto bytes = table.get(key);
    if (!bytes) continue;
    AssetResponse response;
    response.content_type = content_type_for(key);
    response.allow_origin = std::string(origin);
    if (ends_with(key, ".html")) {
      response.content_security_policy =
          policy_with_hashes(configured_policy, table.csp_hashes(key));
    }
    response.body = std::move(*bytes);
    response.key = key;
    return response;
  }
  return fail("asset not found: " + p);
}

}  // namespace ovik::context

#pragma once
// The page's files, compiled in as brotli streams, and how the asset scheme serves them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/exact_key_map.hpp"
#include "support/result.hpp"

namespace ovik::context {

struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;  // the whole compressed stream
};

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view source;  // "'sha256-...'"
};

struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// Read-only; everything it refers to is data fixed at build time.
class AssetTable {
 public:
  AssetTable(ExactKeyMap<AssetEntry> files, std::span<const CspHash> global_hashes,
             ExactKeyMap<PageHashes> pages)
      : files_(files), global_hashes_(global_hashes), pages_(pages) {}

  void setup() const {}
  // The file's plain bytes, decompressed afresh; none for an unknown key or a damaged stream.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Entries in table order with their stored bytes.
  std::span<const AssetEntry> iter() const { return files_.entries; }
  // The global hashes, then the page's own.
  std::vector<CspHash> csp_hashes(std::string_view page_key) const;

 private:
  ExactKeyMap<AssetEntry> files_;
  std::span<const CspHash> global_hashes_;
  ExactKeyMap<PageHashes> pages_;
};

// Decodes one brotli stream through 4 KiB buffers; none when the stream is damaged.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

struct AssetResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML only
  std::string allow_origin;
  std::string key;  // the key that was served
};

// Answers one request of the window from the table. origin is the scheme's own
// origin without a trailing "/" (e.g. "ovik://localhost").
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view configured_policy,
                                  std::string_view origin, std::string_view request_url);

// The configured policy with the page's hashes added to script-src and style-src.
std::string policy_with_hashes(std::string_view configured_policy,
                               const std::vector<CspHash>& hashes);

// The table compiled into the program.
AssetTable embedded_assets();

}  // namespace ovik::context

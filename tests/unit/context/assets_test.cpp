/*
 * Tests the embedded asset table and the custom-scheme handler built on it. The table maps exact
 * keys to Brotli streams and decompresses them on lookup. serve_asset turns a request URL into a
 * key and falls back to /index.html for anything it cannot serve. It then adds the content type,
 * the allowed origin and, for the page only, a policy that policy_with_hashes extends with the
 * script hashes. Expected bodies come from the page files under OVIK_TEST_PAGE, and expected
 * hashes are computed here with OpenSSL.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

#include "context/assets.hpp"

namespace ovik::context {
AssetTable test_assets();
}

using namespace ovik::context;

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' "
    "data:;";
constexpr std::string_view kOrigin = "ovik://localhost";

std::string read_page_file(const std::string& name) {
  std::ifstream in(std::string(OVIK_TEST_PAGE) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Formats a CSP source: the SHA-256 of the bytes, Base64-encoded by EVP_EncodeBlock and wrapped as
// 'sha256-…'. The encoding gives 44 characters for 32 bytes, so 64 leaves room for the terminator,
// and the result has 8 + 44 + 1 = 53 characters.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) +
         "'";
}

TEST(AssetTable, LookupDecompressesExactKeysOnly) {
  const AssetTable table = test_assets();
  for (std::string name : {"index.html", "assets/app.js", "assets/app.css"}) {
    auto bytes = table.get("/" + name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(text(*bytes), read_page_file(name)) << name;
  }
  // Lookup is exact: case, the leading slash and trailing spaces all matter, and neither / nor the
  // empty key maps to the page.
  for (std::string_view missing : {"/ASSETS/APP.JS", "assets/app.js", "/assets/app.js ", "/", ""}) {
    EXPECT_FALSE(table.get(missing)) << missing;
  }
  ASSERT_EQ(table.iter().size(), 3u);
  EXPECT_EQ(table.iter()[0].key, "/assets/app.js");
  EXPECT_EQ(table.iter()[1].key, "/index.html");
  for (const AssetEntry& entry : table.iter()) {
    // WBITS in the first four bits: 1, then 101 for a 22-bit window.
    EXPECT_EQ(entry.stored[0] & 0x0f, 0x0b) << entry.key;
  }
}

TEST(AssetTable, PageHashesAreTheScriptsHash) {
  const AssetTable table = test_assets();
  auto hashes = table.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHash::Kind::Script);
  EXPECT_EQ(hashes[0].source, sha256_source(*table.get("/assets/app.js")));
  EXPECT_EQ(hashes[0].source.size(), 53u);
  // A page without an entry of its own still gets the global list.
  EXPECT_EQ(table.csp_hashes("/other.html").size(), 1u);
}

TEST(AssetTable, DamagedStreamCountsAsAbsent) {
  const AssetTable table = test_assets();
  const AssetEntry& script = table.iter()[0];
  // Three damaged copies of the script's stream: the last 4 bytes cut off, the middle byte
  // inverted, and a zero byte appended after the end. Each must make decompression fail, so bytes
  // past the end of a stream are not accepted.
  std::vector<std::uint8_t> truncated(script.stored.begin(), script.stored.end() - 4);
  std::vector<std::uint8_t> flipped(script.stored.begin(), script.stored.end());
  flipped[flipped.size() / 2] ^= 0xff;
  std::vector<std::uint8_t> trailing(script.stored.begin(), script.stored.end());
  trailing.push_back(0);
  for (const auto* stream : {&truncated, &flipped, &trailing}) {
    EXPECT_FALSE(brotli_decompress(*stream));
  }
  // Through the table and the scheme: the damaged file is replaced by the document.
  AssetEntry damaged[] = {{"/index.html", table.iter()[1].stored}, {"/assets/app.js", truncated}};
  // A seed that puts the two keys into their own slots.
  std::uint64_t seed = 0;
  std::vector<std::int16_t> map(2, -1);
  // Tries seeds until key_hash modulo the slot count 2 differs for the two keys. map then sends
  // each slot to its entry's index, replacing the -1 start values.
  for (;; ++seed) {
    auto a = key_hash(seed, damaged[0].key) % 2, b = key_hash(seed, damaged[1].key) % 2;
    if (a != b) {
      map[a] = 0;
      map[b] = 1;
      break;
    }
  }
  AssetTable broken(ExactKeyMap<AssetEntry>{seed, map, damaged}, {}, {});
  EXPECT_FALSE(broken.get("/assets/app.js"));
  // The script key exists but its stream fails, so the lookup reads as absent and the request
  // falls back to the page.
  auto served = serve_asset(broken, kPolicy, kOrigin, "ovik://localhost/assets/app.js");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");
}

struct ServeCase {
  std::string url;
  std::string served;
};

TEST(AssetScheme, CandidatesInOrder) {
  const AssetTable table = test_assets();
  // The path is cleaned before lookup: query and fragment are dropped, %61 is decoded, backslashes
  // count as slashes, and doubled slashes and ./ collapse. A path with .., a different case,
  // another scheme or a host that only starts with localhost gets the page instead.
  const ServeCase cases[] = {
      {"ovik://localhost", "/index.html"},
      {"ovik://localhost/", "/index.html"},
      {"ovik://localhost/index.html?x=1#top", "/index.html"},
      {"ovik://localhost/index", "/index.html"},
      {"ovik://localhost/assets/", "/index.html"},
      {"ovik://localhost/assets/app.js", "/assets/app.js"},
      {"ovik://localhost/assets/app.js?v=2", "/assets/app.js"},
      {"ovik://localhost/ASSETS/APP.JS", "/index.html"},
      {"ovik://localhost/assets/./app.js", "/assets/app.js"},
      {"ovik://localhost/assets\\app.js", "/assets/app.js"},
      {"ovik://localhost//assets//app.js", "/assets/app.js"},
      {"ovik://localhost/assets/%61pp.js", "/assets/app.js"},
      {"ovik://localhost/assets/../assets/app.js", "/index.html"},
      {"ovik://localhost/nothing/here", "/index.html"},
      {"https://example.org/assets/app.js", "/index.html"},
      {"ovik://localhostile/assets/app.js", "/index.html"},
  };
  for (const ServeCase& c : cases) {
    auto response = serve_asset(table, kPolicy, kOrigin, c.url);
    ASSERT_TRUE(response) << c.url;
    EXPECT_EQ(response->key, c.served) << c.url;
    EXPECT_EQ(response->allow_origin, kOrigin);
  }
}

TEST(AssetScheme, HeadersAndPolicy) {
  const AssetTable table = test_assets();
  auto page = serve_asset(table, kPolicy, kOrigin, "ovik://localhost/");
  auto script = serve_asset(table, kPolicy, kOrigin, "ovik://localhost/assets/app.js");
  auto style = serve_asset(table, kPolicy, kOrigin, "ovik://localhost/assets/app.css");
  ASSERT_TRUE(page && script && style);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_EQ(style->content_type, "text/css");
  // Only the page carries a policy, and its script-src gains the script's hash after 'self'.
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_FALSE(style->content_security_policy);
  ASSERT_TRUE(page->content_security_policy);
  EXPECT_EQ(*page->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                sha256_source(script->body) + "; img-src 'self' data:;");
  EXPECT_EQ(text(script->body), read_page_file("assets/app.js"));
}

TEST(AssetScheme, MissingDocumentFailsWithThePath) {
  AssetTable empty(ExactKeyMap<AssetEntry>{}, {}, {});
  auto response = serve_asset(empty, kPolicy, kOrigin, "ovik://localhost/a%20b/");
  ASSERT_FALSE(response);
  // The error names the decoded path without its leading and trailing slashes, so /a%20b/ becomes
  // a b.
  EXPECT_EQ(response.error(), "asset not found: a b");
}

// Each hash goes to the directive of its kind, after 'self', which is added when missing
// (script-src https: gains 'self'). A missing directive is appended as a new one, a missing final
// semicolon is added, and an empty hash list leaves the policy unchanged.
TEST(Policy, HashesJoinTheirDirectives) {
  const std::vector<CspHash> script{{CspHash::Kind::Script, "'sha256-A'"}};
  const std::vector<CspHash> both{{CspHash::Kind::Script, "'sha256-A'"},
                                  {CspHash::Kind::Style, "'sha256-B'"}};
  struct Case {
    std::string_view policy;
    const std::vector<CspHash>* hashes;
    std::string_view expected;
  } cases[] = {
      {"script-src 'self';", &script, "script-src 'self' 'sha256-A';"},
      {"script-src https:; img-src data:", &script,
       "script-src https: 'self' 'sha256-A'; img-src data:;"},
      {"default-src 'self'", &script, "default-src 'self'; script-src 'self' 'sha256-A';"},
      {"script-src 'self'; style-src 'unsafe-inline';", &both,
       "script-src 'self' 'sha256-A'; style-src 'unsafe-inline' 'self' 'sha256-B';"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_with_hashes(c.policy, *c.hashes), c.expected) << c.policy;
  }
  EXPECT_EQ(policy_with_hashes("script-src 'self'; style-src x;", {}),
            "script-src 'self'; style-src x;");
}

}  // namespace

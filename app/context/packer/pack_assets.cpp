// Build-time tool: turns files into generated C++ data.
//   pack_assets OUT.cpp KEY=FILE...        brotli streams with an exact-key map and the
//                                          scripts' policy hashes (embedded_assets())
//   pack_assets --raw OUT.cpp NAME=FILE... plain bytes, one function per file
//   --function NAME (first) names the table's function in place of embedded_assets
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "context/exact_key_map.hpp"

namespace {

struct Input {
  std::string key;
  std::vector<std::uint8_t> bytes;
};

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void write_bytes(std::ostream& out, const std::string& name,
                 const std::vector<std::uint8_t>& bytes) {
  out << "alignas(8) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, plain.size(), plain.data(),
                             &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::vector<std::uint8_t>& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) +
         "'";
}

// Finds a seed under which every key lands in its own slot.
std::pair<std::uint64_t, std::vector<int>> perfect_slots(const std::vector<std::string>& keys) {
  for (std::size_t count = std::max<std::size_t>(keys.size(), 1);; ++count) {
    for (std::uint64_t seed = 0; seed < 100000; ++seed) {
      std::vector<int> slots(count, -1);
      bool ok = true;
      for (std::size_t i = 0; i < keys.size() && ok; ++i) {
        auto slot = ovik::context::key_hash(seed, keys[i]) % count;
        if (slots[slot] != -1) ok = false;
        slots[slot] = static_cast<int>(i);
      }
      if (ok) return {seed, slots};
    }
  }
}

void write_map(std::ostream& out, const std::string& name, std::uint64_t seed,
               const std::vector<int>& slots) {
  out << "constexpr std::int16_t " << name << "_slots[] = {";
  for (int s : slots) out << s << ", ";
  out << "};\nconstexpr std::uint64_t " << name << "_seed = " << seed << "ULL;\n";
}

int pack_assets(const std::string& out_path, const std::vector<Input>& inputs,
                const std::string& function) {
  std::ostringstream out;
  out << "// Generated at build time from the front end's files. Do not edit.\n"
      << "#include \"context/assets.hpp\"\n\nnamespace ovik::context {\nnamespace {\n\n";
  std::vector<std::string> keys, scripts, pages;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto stream = compress(inputs[i].bytes);
    if (stream.empty() && !inputs[i].bytes.empty()) {
      std::cerr << "compression failed: " << inputs[i].key << "\n";
      return 1;
    }
    write_bytes(out, "file" + std::to_string(i), stream);
    keys.push_back(inputs[i].key);
    const std::string& key = inputs[i].key;
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      scripts.push_back(script_hash(inputs[i].bytes));
    }
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) pages.push_back(key);
  }
  out << "\nconstexpr AssetEntry kFiles[] = {\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    out << "  {\"" << escape(keys[i]) << "\", file" << i << "},\n";
  }
  if (inputs.empty()) out << "  {\"\", {}},\n";
  out << "};\n\nconstexpr CspHash kGlobalHashes[] = {\n";
  for (const auto& hash : scripts) out << "  {CspHash::Kind::Script, \"" << hash << "\"},\n";
  if (scripts.empty()) out << "  {CspHash::Kind::Script, \"\"},\n";
  out << "};\n\nconstexpr PageHashes kPages[] = {\n";
  for (const auto& page : pages) out << "  {\"" << escape(page) << "\", {}},\n";
  if (pages.empty()) out << "  {\"\", {}},\n";
  out << "};\n\n";
  auto [file_seed, file_slots] = perfect_slots(keys);
  auto [page_seed, page_slots] = perfect_slots(pages);
  write_map(out, "kFileMap", file_seed, file_slots);
  write_map(out, "kPageMap", page_seed, page_slots);
  out << "\n}  // namespace\n\nAssetTable " << function << "() {\n"
      << "  return AssetTable(\n"
      << "      ExactKeyMap<AssetEntry>{kFileMap_seed, kFileMap_slots, std::span(kFiles, "
      << inputs.size() << ")},\n"
      << "      std::span(kGlobalHashes, " << scripts.size() << "),\n"
      << "      ExactKeyMap<PageHashes>{kPageMap_seed, kPageMap_slots, std::span(kPages, "
      << pages.size() << ")});\n}\n\n}  // namespace ovik::context\n";
  std::ofstream file(out_path, std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}

int pack_raw(const std::string& out_path, const std::vector<Input>& inputs) {
  std::ostringstream out;
  out << "// Generated at build time. Do not edit.\n#include <cstdint>\n#include <span>\n\n"
      << "namespace ovik::context::embedded {\n\n";
  for (const Input& input : inputs) {
    write_bytes(out, input.key + "_bytes", input.bytes);
    out << "std::span<const std::uint8_t> " << input.key << "() { return " << input.key
        << "_bytes; }\n\n";
  }
  out << "}  // namespace ovik::context::embedded\n";
  std::ofstream file(out_path, std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::string function = "embedded_assets";
  if (argc > 2 && std::string(argv[1]) == "--function") {
    function = argv[2];
    first += 2;
  }
  bool raw = argc > first && std::string(argv[first]) == "--raw";
  if (raw) ++first;
  if (argc < first + 1) {
    std::cerr << "usage: pack_assets [--raw] OUT.cpp KEY=FILE...\n";
    return 2;
  }
  std::string out_path = argv[first];
  std::vector<Input> inputs;
  for (int i = first + 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "expected KEY=FILE: " << arg << "\n";
      return 2;
    }
    Input input{arg.substr(0, eq), {}};
    if (!read_file(arg.substr(eq + 1), input.bytes)) {
      std::cerr << "cannot read " << arg.substr(eq + 1) << "\n";
      return 1;
    }
    inputs.push_back(std::move(input));
  }
  return raw ? pack_raw(out_path, inputs) : pack_assets(out_path, inputs, function);
}

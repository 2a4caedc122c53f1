#pragma once
// An exact-key map fixed at build time: one hash of the key picks one slot, and the
// slot's entry answers only when its key is the same bytes. No second slot is tried.

#include <cstdint>
#include <span>
#include <string_view>

namespace ovik::context {

// FNV-1a over the key, started from a seed the packer chose so that no two keys share a slot.
constexpr std::uint64_t key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

template <class Entry>
struct ExactKeyMap {
  std::uint64_t seed = 0;
  std::span<const std::int16_t> slots;  // index into entries, or -1
  std::span<const Entry> entries;

  const Entry* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    auto index = slots[key_hash(seed, key) % slots.size()];
    if (index < 0) return nullptr;
    const Entry& entry = entries[static_cast<std::size_t>(index)];
    return entry.key == key ? &entry : nullptr;
  }
};

}  // namespace ovik::context

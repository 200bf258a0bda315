#pragma once
// Names that share one value of the standard library's string hash: the
// names a client could send when objects were indexed by std::hash, whose
// seed every process shares.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ks_test {

// `count` distinct names of 16 bytes below 0x80 (valid UTF-8, some of them
// control characters), all of one std::hash<std::string_view>. libstdc++
// hashes a text 8 bytes at a time, and each step can be undone: for any
// first half there is a second half that brings the hash's state back to
// one value, and whole names are then found at one try in 256.
inline std::vector<std::string> names_sharing_std_hash(std::size_t count) {
  constexpr std::uint64_t MUL = 0xc6a4a7935bd1e995ull;
  constexpr std::uint64_t SEED = 0xc70f6907ull;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  std::uint64_t inverse = MUL;
  for (int k = 0; k < 6; ++k) inverse *= 2 - MUL * inverse;
  const auto mix = [&](std::uint64_t block) { return shift_mix(block * MUL) * MUL; };
  const auto unmix = [&](std::uint64_t mixed) { return shift_mix(mixed * inverse) * inverse; };
  const std::uint64_t start = SEED ^ (16 * MUL);
  // The state after both halves of every name: that of the first name tried.
  std::uint64_t target = 0;
  std::vector<std::string> names;
  for (std::uint64_t n = 0; names.size() < count; ++n) {
    char first[8];
    std::uint64_t digits = n;
    for (char& c : first) {
      c = static_cast<char>('a' + digits % 26);
      digits /= 26;
    }
    std::uint64_t head = 0;
    std::memcpy(&head, first, 8);
    const std::uint64_t after_head = (start ^ mix(head)) * MUL;
    if (n == 0) target = (after_head ^ mix(head)) * MUL;
    const std::uint64_t tail = unmix(after_head ^ (target * inverse));
    char second[8];
    std::memcpy(second, &tail, 8);
    bool ascii = true;
    for (const char c : second) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) names.push_back(std::string(first, 8) + std::string(second, 8));
  }
  return names;
}

}  // namespace ks_test

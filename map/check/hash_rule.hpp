// Which hash a map files its entries under, as far as the file tells.
//
// The map itself never computes a hash: the layer above hands one with every
// key. The Python layer records its choice once, when it makes the map, in
// the identity record it keeps in the registry header's upper bytes
// (binding/quillmap_type.cpp, write_identity):
//    0  "QMI1"   4 serializer name length   5 hash identity text length
//    8  XXH3-64 of the whole hash identity text
//   16  serializer name (up to 32 bytes)   48  hash identity text (first 80 bytes)
// The text "builtins.hash" names the default hash: XXH3-64 of the key's
// serialized bytes, which are exactly the bytes the map stores as the key.
// Only under that hash can a checker, which runs no Python code, tell a
// stored hash from a damaged one; under any other the stored hashes are
// taken as they are. Like every other byte of the file the record is
// untrusted: anything but a well-formed record naming the default hash
// means "not verified", never "damaged".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fennowick {

enum class HashRule : std::uint8_t {
  default_hash,  // XXH3-64 of the key bytes: every stored hash is verified
  function,      // a function of the layer above, which the checker cannot run
  unrecorded,    // no record (a file made before it, or by a native program)
  unreadable,    // a record that is not well formed
};

namespace hash_record {
inline constexpr std::size_t size = 128, text_max = 80;
inline constexpr std::size_t serializer_length_at = 4, text_length_at = 5, text_id_at = 8, serializer_at = 16,
                             text_at = 48;
inline constexpr unsigned char magic[4] = {'Q', 'M', 'I', '1'};
inline constexpr char default_text[] = "builtins.hash";
}  // namespace hash_record

// The rule the record in `upper` (the registry header's 128 upper bytes)
// names; `text` receives the recorded hash identity when there is one.
inline HashRule recorded_hash_rule(const unsigned char *upper, std::string *text = nullptr) {
  using namespace hash_record;
  bool zero = true;
  for (std::size_t i = 0; i < size; ++i) zero = zero && upper[i] == 0;
  if (zero) return HashRule::unrecorded;
  const std::size_t n = upper[text_length_at];
  if (std::memcmp(upper, magic, sizeof magic) != 0 || n > text_max) return HashRule::unreadable;
  const std::string recorded(reinterpret_cast<const char *>(upper + text_at), n);
  if (text != nullptr) *text = recorded;
  return recorded == default_text ? HashRule::default_hash : HashRule::function;
}

// The default hash of a key's stored bytes (XXH3-64), as the Python layer
// computes it (binding/tolvane_base.cpp, hash_key_bytes).
std::uint64_t default_key_hash(const void *bytes, std::size_t length) noexcept;

}  // namespace fennowick

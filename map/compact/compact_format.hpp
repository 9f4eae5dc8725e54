// The compact layout: what a map file holds when a small entry should cost
// tens of bytes instead of hundreds.
//
// Status: the formats and the pure functions that read and write them live
// here and are tested (tests/native/test_compact_format.cpp); the map that
// uses them is being built beside the classic one. Nothing in this file
// touches a mapping: every function works on bytes it is handed, and every
// decoder treats those bytes as untrusted.
//
// ## Why the classic layout is large
// A classic entry is an 88-byte record (two to a 176-byte node made ahead of
// need), and its key and its value are each a chain of data chunks with a
// 16-byte link per chunk; a bucket is 56 bytes with a node of its own. A
// small entry (int key, 16-byte value, pickled) costs 325 bytes, and an empty
// map of 2^20 buckets 267 MiB. The compact layout keeps every protocol of the
// map (bucket lock words that name their holder, versions, operation
// records, liveness, cooperative doubling in slices) and changes only the
// record formats.
//
// ## Buckets: one cache line
// A bucket is 64 bytes, 64-aligned (CompactBucket):
//   lock     the 64-bit lock word of today (holder id | bit 32), same waits,
//            same recovery of a dead holder;
//   version  the bucket's version (map/bucket_version.hpp's rules: even and
//            tagged = stable, odd = a writer is inside); readers take no lock;
//   forward  0, or the twin's offset while the bucket is being split, as in
//            the classic layout (the expansion driver is shared);
//   slots[5] slot words (below).
// A bucket whose five slots are taken chains one OverflowBlock (seven slots
// and a link) through its last slot. The load rule of the compact layout is
// four entries per bucket: with Poisson arrivals about a fifth of the buckets
// then have an overflow block, which costs 64 / 4 / 5 ≈ 3 bytes per entry,
// and a lookup that misses reads one line more only in those buckets.
//
// A slot word is 0 (empty) or
//   bits 63..48  tag: hash bits 63..48, to pass over other keys without
//                reading their records (1 in 65,536 false matches per slot);
//   bit  47      set: the low bits link an OverflowBlock, not a record;
//   bits 46..0   the record's arena offset divided by 8 (records are
//                8-aligned, so an arena of up to 2^50 bytes is reachable).
// The index part of an entry is therefore 8 bytes and a fifth of a line of
// bucket: about 16 bytes per entry at the load rule, 19 with overflow.
//
// ## Records: packed, 8-aligned
// A record is its 8-byte RecordHeader, then the key bytes, then the value
// bytes (or, for a value in an extent, the extent's 16-byte reference), then
// padding to 8. The header holds
//   hash_lo  the low 32 bits of the key's hash: the bits that choose the
//            bucket (tables up to 2^32 buckets), so that a split decides where
//            an entry goes from its record and never hashes a key again
//            (the hash may be a user's function that the core cannot call);
//            together with the slot's tag, 48 of the 64 bits are kept, and
//            the checker verifies both against the key where the hash is the
//            default one;
//   forms    how the key (low nibble) and the value (high nibble) are stored:
//            as given, or in the canonical form of a pickle (below);
//   flags    long lengths, value in an extent, cache fields present;
//   lengths  key length in bits 5..0 and value length in bits 15..6 when both
//            fit (keys up to 63 bytes, values up to 1,023: nearly every
//            small entry); otherwise `flags` says long and a LongLengths word
//            (u32 key length, u32 value length) follows the header.
// A map made for the cache (fennowick.Cache) adds a CacheFields word after
// the header (and after LongLengths): the expiry in seconds since the map's
// epoch, a visited bit (SIEVE) and a frequency (S3-FIFO). A hit sets the
// visited bit with one atomic OR on that byte, only when it is clear: it
// changes nothing that a lookup compares or copies, so it bumps no version
// and takes no lock.
//
// A small entry (int key, 16-byte value, pickled, canonical form): header 8,
// key 5, value 18 = 31, padded to 32 bytes. With its slot and its share of
// bucket lines about 51 bytes, against 81 for lmdb in the same run.
//
// ## Canonical pickles
// Every pickle of protocol 4 or 5 repeats its framing: PROTO (0x80 p),
// FRAME (0x95 and a u64 length) for pickles of 4 bytes or more, and STOP
// (0x2e), often after a MEMOIZE (0x94). A string that has exactly that shape
// (the frame length matching the rest to the byte) is stored without them
// and its form nibble says which were there; a get puts them back. The form
// is a function of the bytes alone, so equal keys still give equal stored
// bytes in every process, and a probe key is made canonical the same way
// before it is compared. Strings of any other shape are stored as given.
//
// ## Large values: extents
// A value longer than extent_threshold (4 KiB) is stored in an extent: one
// contiguous run of the arena in 64-byte granules, referred to from the
// record by (offset, length). A 64 KiB value then costs its bytes plus at
// most 63 bytes of rounding and its record (under 0.2 %); a get validates
// the bucket's version once and copies the run once, straight into the
// caller's buffer (the Python bytes object). Below the threshold a value is
// inline in its record, where the copy is part of the record's line(s) and an
// extent's rounding would cost more than it saves.
//
// ## Room: size classes, reused
// Records come in size classes (class_of below): 8-byte steps up to 256
// bytes, then four classes per doubling up to the threshold, so a record
// wastes at most 7 bytes when small and under 25 % of its size when larger
// (12.5 % on average). Each class has a free list through the first word of
// its free records; records of a class are carved from class pages of 64 KiB,
// and extents and class pages come from one extent allocator over the arena
// (segregated free runs by size, split and merged with their neighbours, all
// under the arena lock). A view keeps a small cache per class, recorded in
// its registry slot like today's chunk caches, so that a dead view's cache
// goes back to the lists. Freed records are reused by their class; a class
// page whose records are all free goes back to the extent allocator, which
// bounds fragmentation under churn. A record larger than the largest class
// (a key of several KiB) is itself placed in an extent.
//
// As built so far (record_pool.hpp): until the extent allocator exists,
// class pages are carved with arena_alloc_block on 64 KiB boundaries of
// arena offsets, so that the page of any record offset read from the file is
// that offset with its low 16 bits cleared, and its 40-byte page header
// (magic, class) proves the offset before it is followed, with no directory
// of pages. Records start 40 bytes into their page, which puts them on
// 64-aligned addresses (the arena base is 24 bytes into the mapping).
// Overflow blocks are records of the pool's 64-byte class. Per-view caches
// and the return of empty pages come later; until then every allocate and
// release takes the arena lock.
//
// ## Who writes what, under which lock
// - A record is written only while no bucket can reach it: a writer fills a
//   record it took from its cache, then publishes it with ONE 8-byte store
//   of a slot word, under the bucket's lock, between begin_write and
//   end_write of the version. That store is the commit.
// - Replace: a new record, the slot word swapped (the commit), the old record
//   freed after end_write. A replace by a value of the same class may rewrite
//   in place only when no reader can see it: never; readers copy without a
//   lock, so a record is immutable once published.
// - Remove: the slot word cleared (the commit); the record freed after
//   end_write. The last slot of a bucket moves into the hole so that a
//   bucket's slots stay packed from slot 0 (a reader stops at the first 0).
// - Split: under the old bucket's lock, and the twin's version, each slot
//   whose record's hash_lo has the new bit set is copied to the twin and
//   cleared in the old bucket; records do not move.
// - The operation record of the view (the OpRecord of today, its `a` words)
//   names the bucket, the slot, the word before and the word after, and the
//   record to free: a survivor that finds the holder dead compares the slot
//   with the two words and rolls forward (free the old record) or back (free
//   the new one); a record is freed only after its commit or its rollback is
//   certain, so it is never freed twice.
//
// ## Maps that start small
// A compact map starts with one bucket chunk of 1,024 buckets (64 KiB) and a
// table of up to 16,384 chunks (2^24 buckets: 64 million entries at the load
// rule). The file is made sparse at `size`, which is a ceiling: blocks are
// reserved (reserve.hpp) only as the arena's bump offset passes them, so an
// empty default map touches well under 1 MiB whatever `size` says.
//
// ## Telling the layouts apart
// A compact map's MapHeader has data_chunk_unit 0 (and so does its
// ArenaHeader's data_unit): every classic opener refuses such a file ("data
// chunk unit invalid") instead of reading it as classic. The compact header
// fields begin at MapHeader offset 32, which classic files keep zero, with
// compact_layout_magic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace fennowick::compact {

inline constexpr std::uint64_t compact_layout_magic = 0x3174636170636d51ull;  // "Qmcpact1", little-endian

// ---- buckets -------------------------------------------------------------

inline constexpr unsigned bucket_slots = 5;
inline constexpr unsigned overflow_slots = 7;
inline constexpr std::uint64_t load_per_bucket = 4;

struct alignas(64) CompactBucket {
  std::uint64_t lock;      // 64-bit spin lock word: holder id | bit 32, 0 free
  std::uint64_t version;   // the bucket's version (bucket_version.hpp's values)
  std::uint64_t forward;   // 0, or the twin's offset while this bucket is being split
  std::uint64_t slots[bucket_slots];  // packed from slot 0; 0 ends them
};
static_assert(sizeof(CompactBucket) == 64);
static_assert(offsetof(CompactBucket, lock) == 0);
static_assert(offsetof(CompactBucket, version) == 8);
static_assert(offsetof(CompactBucket, forward) == 16);
static_assert(offsetof(CompactBucket, slots) == 24);

// Reached only through a bucket's last slot (or the link of the block before
// it), and written only under that bucket's lock and version.
struct alignas(64) OverflowBlock {
  std::uint64_t slots[overflow_slots];
  std::uint64_t next;  // slot word of the next block (overflow bit set), or 0
};
static_assert(sizeof(OverflowBlock) == 64);
static_assert(offsetof(OverflowBlock, next) == 56);

// ---- slot words ------------------------------------------------------------

inline constexpr std::uint64_t slot_overflow_bit = 1ull << 47;
inline constexpr std::uint64_t slot_offset_mask = slot_overflow_bit - 1;
inline constexpr unsigned tag_shift = 48;
inline constexpr std::uint64_t max_arena_offset = slot_offset_mask << 3;

constexpr std::uint16_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint16_t>(hash >> tag_shift); }

// A record's slot word; the offset must be 8-aligned, non-zero and reachable.
constexpr std::uint64_t record_slot(std::uint64_t hash, std::uint64_t record_offset) noexcept {
  return (static_cast<std::uint64_t>(tag_of(hash)) << tag_shift) | (record_offset >> 3);
}
constexpr std::uint64_t overflow_slot(std::uint64_t block_offset) noexcept {
  return slot_overflow_bit | (block_offset >> 3);
}
constexpr bool slot_empty(std::uint64_t w) noexcept { return w == 0; }
constexpr bool slot_is_overflow(std::uint64_t w) noexcept { return (w & slot_overflow_bit) != 0; }
constexpr std::uint16_t slot_tag(std::uint64_t w) noexcept { return static_cast<std::uint16_t>(w >> tag_shift); }
constexpr std::uint64_t slot_offset(std::uint64_t w) noexcept { return (w & slot_offset_mask) << 3; }
// An overflow link carries no tag: a word with both is not one this layout
// writes, and a reader takes it for damage.
constexpr bool slot_well_formed(std::uint64_t w) noexcept {
  return w == 0 || (slot_offset(w) != 0 && (!slot_is_overflow(w) || slot_tag(w) == 0));
}

// ---- records ---------------------------------------------------------------

// Bits of RecordHeader::flags.
inline constexpr std::uint8_t flag_long = 1;        // a LongLengths word follows the header
inline constexpr std::uint8_t flag_extent = 2;      // the value is an ExtentRef, not inline bytes
inline constexpr std::uint8_t flag_cache = 4;       // a CacheFields word follows (after LongLengths)
inline constexpr std::uint8_t known_flags = flag_long | flag_extent | flag_cache;

struct RecordHeader {
  std::uint32_t hash_lo;   // low 32 bits of the key's hash
  std::uint8_t forms;      // key form (bits 3..0), value form (bits 7..4): PickleForm
  std::uint8_t flags;      // flag_long, flag_extent, flag_cache
  std::uint16_t lengths;   // short form: key length bits 5..0, value length bits 15..6; 0 when long
};
static_assert(sizeof(RecordHeader) == 8);
static_assert(offsetof(RecordHeader, forms) == 4);
static_assert(offsetof(RecordHeader, flags) == 5);
static_assert(offsetof(RecordHeader, lengths) == 6);

struct LongLengths {
  std::uint32_t key_len;
  std::uint32_t value_len;  // inline bytes, or 16 for an ExtentRef
};
static_assert(sizeof(LongLengths) == 8);

struct ExtentRef {
  std::uint64_t offset;  // arena offset of the run, 64-aligned
  std::uint64_t length;  // the value's bytes; the run is length rounded up to 64
};
static_assert(sizeof(ExtentRef) == 16);

struct CacheFields {
  std::uint32_t expires;  // seconds since the map's epoch; 0: never
  std::uint8_t visited;   // bit 0: read since the eviction hand last passed (set by readers, only when clear)
  std::uint8_t freq;      // S3-FIFO's small counter (0..3), changed under the bucket lock
  std::uint8_t queue;     // which FIFO holds the record (small, main)
  std::uint8_t reserved;
};
static_assert(sizeof(CacheFields) == 8);
static_assert(offsetof(CacheFields, visited) == 4);

inline constexpr std::uint64_t short_key_max = 63, short_value_max = 1023;
inline constexpr std::uint64_t extent_threshold = 4096;
inline constexpr std::uint64_t extent_granule = 64;

constexpr std::uint64_t round8(std::uint64_t n) noexcept { return (n + 7) & ~std::uint64_t{7}; }

// The size of the record that holds a key and an inline value (or an
// extent's reference) of these stored lengths.
constexpr std::uint64_t record_size(std::uint64_t key_len, std::uint64_t stored_value_len, bool cache) noexcept {
  const bool is_short = key_len <= short_key_max && stored_value_len <= short_value_max;
  return round8(sizeof(RecordHeader) + (is_short ? 0 : sizeof(LongLengths)) + (cache ? sizeof(CacheFields) : 0) +
                key_len + stored_value_len);
}

// What a record says about itself once its header has been read and checked:
// where its key and value bytes lie relative to the record's start.
struct RecordView {
  std::uint32_t hash_lo = 0;
  std::uint8_t key_form = 0, value_form = 0;
  bool extent = false, cache = false;
  std::uint64_t key_at = 0, key_len = 0;
  std::uint64_t value_at = 0, value_len = 0;  // for an extent: where the ExtentRef lies, 16
  std::uint64_t cache_at = 0;
  std::uint64_t size = 0;                     // the whole record, padded to 8
};

// Writes the header (and LongLengths) of a record at `out`, which has room
// for record_size(...) bytes; returns where the key bytes go.
inline std::uint64_t write_record_header(unsigned char *out, std::uint64_t hash, std::uint8_t key_form,
                                         std::uint8_t value_form, std::uint64_t key_len,
                                         std::uint64_t stored_value_len, bool extent, bool cache) noexcept {
  const bool is_short = key_len <= short_key_max && stored_value_len <= short_value_max;
  RecordHeader h{};
  h.hash_lo = static_cast<std::uint32_t>(hash);
  h.forms = static_cast<std::uint8_t>((key_form & 15) | (value_form << 4));
  h.flags = static_cast<std::uint8_t>((is_short ? 0 : flag_long) | (extent ? flag_extent : 0) | (cache ? flag_cache : 0));
  h.lengths = is_short ? static_cast<std::uint16_t>(key_len | (stored_value_len << 6)) : 0;
  std::memcpy(out, &h, sizeof h);
  std::uint64_t at = sizeof h;
  if (!is_short) {
    const LongLengths l{static_cast<std::uint32_t>(key_len), static_cast<std::uint32_t>(stored_value_len)};
    std::memcpy(out + at, &l, sizeof l);
    at += sizeof l;
  }
  if (cache) {
    std::memset(out + at, 0, sizeof(CacheFields));
    at += sizeof(CacheFields);
  }
  return at;
}

// Reads a record's header from `bytes`, of which `available` may be read
// (the rest of the arena from the record, or less). Returns nothing when the
// header is not one this layout writes or the record would not fit: such a
// record is damage (or, for a reader that has not validated yet, garbage).
inline std::optional<RecordView> read_record_header(const unsigned char *bytes, std::uint64_t available) noexcept {
  if (available < sizeof(RecordHeader)) return std::nullopt;
  RecordHeader h;
  std::memcpy(&h, bytes, sizeof h);
  if ((h.flags & ~known_flags) != 0) return std::nullopt;
  RecordView v;
  v.hash_lo = h.hash_lo;
  v.key_form = h.forms & 15;
  v.value_form = h.forms >> 4;
  v.extent = (h.flags & flag_extent) != 0;
  v.cache = (h.flags & flag_cache) != 0;
  std::uint64_t at = sizeof h;
  if (h.flags & flag_long) {
    if (h.lengths != 0 || available < at + sizeof(LongLengths)) return std::nullopt;
    LongLengths l;
    std::memcpy(&l, bytes + at, sizeof l);
    at += sizeof l;
    v.key_len = l.key_len;
    v.value_len = l.value_len;
    // A long header is written only when a length does not fit the short one.
    if (v.key_len <= short_key_max && v.value_len <= short_value_max) return std::nullopt;
  } else {
    v.key_len = h.lengths & 63;
    v.value_len = h.lengths >> 6;
  }
  if (v.extent && v.value_len != sizeof(ExtentRef)) return std::nullopt;
  if (!v.extent && v.value_len > extent_threshold) return std::nullopt;
  if (v.cache) {
    v.cache_at = at;
    at += sizeof(CacheFields);
  }
  v.key_at = at;
  v.value_at = at + v.key_len;
  v.size = round8(v.value_at + v.value_len);
  if (v.size > available) return std::nullopt;
  return v;
}

// ---- size classes ----------------------------------------------------------

// 8-byte steps from 16 to 256 (classes 0..30), then four classes per
// doubling up to the largest record with an inline value.
inline constexpr unsigned small_classes = 31;
inline constexpr std::uint64_t small_class_max = 256;
inline constexpr std::uint64_t largest_record = 8192;  // a 4 KiB inline value with a long key and cache fields
inline constexpr unsigned class_count = small_classes + 4 * 5;  // 256..8192: five doublings

constexpr std::uint64_t class_size(unsigned c) noexcept {
  if (c < small_classes) return 16 + 8 * static_cast<std::uint64_t>(c);
  const unsigned i = c - small_classes;
  const std::uint64_t base = small_class_max << (i / 4);  // 256, 512, ...
  return base + (base / 4) * (i % 4 + 1);
}
// The smallest class whose records hold `bytes` (1 <= bytes <= largest_record).
constexpr unsigned class_of(std::uint64_t bytes) noexcept {
  if (bytes <= 16) return 0;
  if (bytes <= small_class_max) return static_cast<unsigned>((bytes - 16 + 7) / 8);
  unsigned doubling = 0;
  while ((small_class_max << (doubling + 1)) < bytes) ++doubling;
  const std::uint64_t base = small_class_max << doubling;
  const std::uint64_t step = base / 4;
  const unsigned within = static_cast<unsigned>((bytes - base + step - 1) / step) - 1;
  return small_classes + 4 * doubling + within;
}
static_assert(class_size(class_count - 1) == largest_record);
static_assert(class_of(largest_record) == class_count - 1);

// ---- canonical pickles -----------------------------------------------------

// How a string is stored (a nibble of RecordHeader::forms): as given, or a
// pickle of protocol 4 or 5 stored without its PROTO, its FRAME (when it had
// one) and its STOP, with or without a MEMOIZE before the STOP.
enum PickleForm : std::uint8_t {
  form_raw = 0,
  // bit 0: protocol 5 (else 4); bit 1: it had a FRAME; bit 2: a MEMOIZE before STOP; bit 3: set for every pickle form
  form_pickle = 8,
};
inline constexpr std::uint8_t form_p5 = 1, form_framed = 2, form_memo = 4;

inline constexpr unsigned char op_proto = 0x80, op_frame = 0x95, op_stop = 0x2e, op_memoize = 0x94;

// The canonical form of `s`: its body and its form. Strings that are not
// exactly a framed or unframed pickle of protocol 4 or 5 come back as given.
struct Canonical {
  std::string_view body;
  std::uint8_t form = form_raw;
};
inline Canonical canonical(std::string_view s) noexcept {
  const auto *b = reinterpret_cast<const unsigned char *>(s.data());
  const std::size_t n = s.size();
  if (n < 3 || b[0] != op_proto || (b[1] != 4 && b[1] != 5) || b[n - 1] != op_stop) return {s, form_raw};
  std::uint8_t form = form_pickle | (b[1] == 5 ? form_p5 : 0);
  std::size_t from = 2;
  if (n >= 12 && b[2] == op_frame) {
    std::uint64_t frame;
    std::memcpy(&frame, b + 3, 8);
    // The frame must cover exactly the rest of the pickle; anything else is
    // a pickle of another shape, kept as given.
    if (frame != n - 11) return {s, form_raw};
    form |= form_framed;
    from = 11;
  }
  std::size_t to = n - 1;
  if (to > from && b[to - 1] == op_memoize) {
    form |= form_memo;
    --to;
  }
  // An unframed form could itself begin with a FRAME opcode: then the body
  // is ambiguous, and the string is kept as given.
  if (!(form & form_framed) && to > from && b[from] == op_frame) return {s, form_raw};
  return {s.substr(from, to - from), form};
}

// The bytes the canonical form stands for: `restored_size` of them, written
// by restore() into `out`.
constexpr std::uint64_t restored_size(std::uint64_t body_len, std::uint8_t form) noexcept {
  if (!(form & form_pickle)) return body_len;
  return 2 + ((form & form_framed) ? 9 : 0) + body_len + ((form & form_memo) ? 1 : 0) + 1;
}
// Writes the prefix (PROTO and FRAME) before the body and the suffix after
// it; the caller copies the body to out + prefix_size(...).
constexpr std::uint64_t prefix_size(std::uint8_t form) noexcept {
  return !(form & form_pickle) ? 0 : 2 + ((form & form_framed) ? 9 : 0);
}
inline void restore_frame(unsigned char *out, std::uint64_t body_len, std::uint8_t form) noexcept {
  if (!(form & form_pickle)) return;
  out[0] = op_proto;
  out[1] = (form & form_p5) ? 5 : 4;
  std::uint64_t at = 2;
  if (form & form_framed) {
    out[2] = op_frame;
    const std::uint64_t frame = body_len + ((form & form_memo) ? 1 : 0) + 1;
    std::memcpy(out + 3, &frame, 8);
    at = 11;
  }
  at += body_len;
  if (form & form_memo) out[at++] = op_memoize;
  out[at] = op_stop;
}
// A form nibble this layout writes.
constexpr bool form_valid(std::uint8_t form) noexcept { return form == form_raw || (form & form_pickle) != 0; }

}  // namespace fennowick::compact

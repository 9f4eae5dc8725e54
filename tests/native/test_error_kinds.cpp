// Every failure the map reports carries its kind (shm/errors.hpp), so that
// callers (the binding's translation table, the reserve's fallback, the
// creation's advice) decide by kind and never by the message's text. One
// row per kind the map can produce, each from a real failure.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "map_fixture.hpp"
#include "shm/errors.hpp"
#include "shm/region.hpp"

namespace fennowick::testing {
namespace {

// Collects the temporary files a test writes and unlinks them on destruction. Each name carries
// the process id, so processes running at once write different files. The ofstream is a temporary
// that closes at the end of its statement, so the bytes are on disk before the path is returned.
struct Scratch {
  std::vector<std::string> files;
  std::string file(const std::string &tag, const std::string &bytes) {
    const std::string path = std::string(temporary_directory()) + "/kinds-" + tag + "-" + std::to_string(getpid());
    std::ofstream(path, std::ios::binary) << bytes;
    files.push_back(path);
    return path;
  }
  ~Scratch() {
    for (const std::string &f : files) ::unlink(f.c_str());
  }
};

// The defaults mean nothing was thrown: kind unknown, error number 0, thrown false.
struct Caught {
  ErrorKind kind = ErrorKind::unknown;
  int error_number = 0;
  std::string text;
  bool thrown = false;
};

// Runs f and records only what derives from std::exception. The error number is filled in only
// when kind_info finds kind details on the exception.
Caught failure_of(const std::function<void()> &f) {
  Caught c;
  try {
    f();
  } catch (const std::exception &e) {
    c.thrown = true;
    c.kind = kind_of(e);
    c.text = e.what();
    if (const KindOfError *k = kind_info(e)) c.error_number = k->error_number();
  }
  return c;
}

TEST(ErrorKinds, EveryFailureOfTheMapCarriesItsKind) {
  Scratch scratch;
  std::string made;
  // One bucket and a 1 MiB arena. This map is shared by the arena-full and read-only rows, and its
  // file joins the scratch list so it is removed at the end.
  auto live = make_map(made, {0, 1, 1 << 20, 5});  // one bucket, a small arena
  scratch.files.push_back(made);
  struct Row {
    const char *label;
    ErrorKind kind;
    const char *text;  // the fixed text, kept as it always was (null: varies)
    std::function<void()> fail;
  };
  const Row rows[] = {
      {"size 0", ErrorKind::bad_argument, "size should be greater than zero!",
       [] { std::string n; make_map(n, {4, 64, 0, 5}); }},
      {"data unit too small", ErrorKind::bad_argument, "string_chunk_size_exponent should be greater than 2!",
       [] { std::string n; make_map(n, {4, 64, 8ull << 20, 2}); }},
      {"no bucket chunks", ErrorKind::bad_argument, "bucket chunk number should be greater than zero!",
       [] { std::string n; make_map(n, {4, 0, 8ull << 20, 5}); }},
      {"missing file", ErrorKind::not_found, "file status wrong with errno: 2",
       [] { open_map("/nonexistent/dir/map"); }},
      {"empty file", ErrorKind::cut_short, "not a map file: too short for its headers",
       [&] { open_map(scratch.file("empty", "")); }},
      {"a file of another kind", ErrorKind::not_a_map, "mm:core: not a map file: arena header signature missing",
       [&] { open_map(scratch.file("junk", std::string(1 << 20, 'x'))); }},
      {"a directory", ErrorKind::not_a_map, "not a map file: not a regular file",
       [] { open_map(temporary_directory()); }},
      {"arena full", ErrorKind::arena_full, nullptr,
       [&] {
         // This loop ends only by throwing: each value is 64 KiB, so a 1 MiB arena runs out after
         // a few puts.
         for (int i = 0;; ++i) put(*live, key_of(i), std::string(64 << 10, 'v'));
       }},
      {"read-only view", ErrorKind::read_only, nullptr,
       [&] {
         std::string n = made;
         Map ro(n, read_only);
         put(ro, "k", "v");
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    const Caught c = failure_of(r.fail);
    ASSERT_TRUE(c.thrown);
    // Compared as ints so a mismatch prints numbers, with the message alongside.
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(r.kind)) << c.text;
    // The arena-full and read-only rows have no fixed text, so only their kind is checked.
    if (r.text != nullptr) {
      EXPECT_EQ(c.text, r.text);
    }
  }
  // The missing-file failure also keeps its errno, which matches the "errno: 2" in its text.
  EXPECT_EQ(failure_of([] { open_map("/nonexistent/dir/map"); }).error_number, ENOENT);
}

TEST(ErrorKinds, DamageFoundByAnOperationIsDamagedNotFull) {
  std::string made;
  auto m = make_map(made, {0, 1, 1 << 20, 5});  // one bucket
  put(*m, "a", "x", 0);
  // Addresses the bucket's entries.first word inside the mapped file. Setting it to 1<<40 points
  // far past the 1 MiB arena. The good value is put back right after the find, so the map can
  // still be closed.
  auto *entries_first = reinterpret_cast<std::uint64_t *>(reinterpret_cast<unsigned char *>(m->bucket_at(0)) +
                                                          offsetof(Bucket, entries) + offsetof(ChunkList, first));
  const std::uint64_t good = *entries_first;
  *entries_first = std::uint64_t{1} << 40;
  const Caught c = failure_of([&] { find(*m, "a", 0); });
  *entries_first = good;
  EXPECT_TRUE(c.thrown);
  EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(ErrorKind::damaged)) << c.text;
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(c.text.rfind("map file is damaged: ", 0), 0u) << c.text;
  m.reset();
  ::unlink(made.c_str());
}

TEST(ErrorKinds, TheRegionLayerRecordsTheKindOfARefusal) {
  Scratch scratch;
  const std::string junk = scratch.file("region", std::string(1 << 20, 'x'));
  const std::string empty = scratch.file("region-empty", "");
  file_handle_t file = invalid_file;
  mapping_handle_t mapping = invalid_mapping;
  // The region layer returns null instead of throwing, and keeps the kind for last_error_kind to
  // read.
  EXPECT_EQ(region_open(1 << 20, junk.c_str(), 0, file, mapping), nullptr);
  EXPECT_EQ(static_cast<int>(last_error_kind()), static_cast<int>(ErrorKind::not_a_map)) << last_error();
  EXPECT_EQ(region_open_readonly(empty.c_str(), file, mapping), nullptr);
  EXPECT_EQ(static_cast<int>(last_error_kind()), static_cast<int>(ErrorKind::cut_short)) << last_error();
  EXPECT_EQ(region_open(1 << 20, "/nonexistent/dir/map", 0, file, mapping), nullptr);
  // A missing file has no kind of its own here, but its errno is still kept.
  EXPECT_EQ(static_cast<int>(last_error_kind()), static_cast<int>(ErrorKind::unknown)) << last_error();
  EXPECT_EQ(last_error_errno(), ENOENT);
}

}  // namespace
}  // namespace fennowick::testing

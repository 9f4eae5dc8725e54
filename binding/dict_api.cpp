// The dict-like face of quillmap: len, `in`, subscription, closing, the
// context manager, update, stats, unlink and the repr (pop and setdefault,
// atomic across processes, are with the other atomic updates in
// atomic_ops.cpp).
//
// Every key operation here goes through the same insert/lookup/remove code as
// insert/get/remove (operations.cpp): same serializer, same hash, same map
// call, same errors. update is a sequence of those single operations, each
// atomic on its own, not atomic as a whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/binding.hpp"
#include "binding/errors.hpp"
#include "shm/arena.hpp"
#include "shm/region.hpp"
#include "shm/reserve.hpp"

namespace fennowick::py {

// Python-facing slots and methods that make a shared-memory hash map behave like a dict, plus its
// iterator type and the module-level directory and unlink helpers. Key operations hand the Python
// key to lookup_impl, insert_impl or remove_impl and turn their three-way results (positive, zero,
// negative) into values, KeyError or a propagated error. Core calls run while a MapUse is held or
// after owned_map is checked, and a null map means the object is closed. A process-wide registry
// keyed by device and inode counts this process's views of each file so that the capacity warning
// is given once per file. Iterators copy one bucket at a time through a cursor, so a walk holds no
// lock between calls.
const char closed_doc[] = "True once close() ran (or the object was finalised or never initialised)";
const char readonly_doc[] =
    "True when this view is read-only (readonly=True, or a file this process may not write): writes raise "
    "PermissionError";

const char close_doc[] =
    "close($self, /)\n--\n\n"
    "close(self) -> None\n"
    "\n"
    "tear down this process's view of the map, as the finalizer does; idempotent. The shared table and\n"
    "other objects on it are untouched. Any later operation raises ValueError.";

const char enter_doc[] = "__enter__($self, /)\n--\n\n"
    "__enter__(self) -> quillmap\n\nreturn self; ValueError when closed";

const char exit_doc[] = "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n"
    "__exit__(self, exc_type, exc_value, traceback) -> bool\n\nclose(); exceptions propagate";

const char pop_doc[] =
    "pop($self, key, default=..., /)\n--\n\n"
    "pop(self, key, default=<missing>) -> object\n"
    "\n"
    "remove key and return its value; without it return default, or raise KeyError when no default is given.\n"
    "Atomic across processes: the value returned is the value removed, and of several processes popping one\n"
    "key, one gets it and the others find it absent. A value that cannot be deserialized raises and stays.";

const char setdefault_doc[] =
    "setdefault($self, key, default=None, /)\n--\n\n"
    "setdefault(self, key, default=None) -> object\n"
    "\n"
    "the value of key; when absent, insert default and return it. Atomic across processes: of several\n"
    "processes setting a default for one absent key, one stores its default and every one of them gets the\n"
    "value stored.";

const char update_doc[] =
    "update($self, other=(), /)\n--\n\n"
    "update(self, other=(), /) -> None\n"
    "\n"
    "insert every pair of other: a mapping (anything with keys()) or an iterable of key/value pairs. One\n"
    "insert per pair, in order; an error stops the update with the earlier pairs inserted.";

const char clear_doc[] =
    "clear($self, /)\n--\n\n"
    "clear(self) -> None\n"
    "\n"
    "remove every entry that is present for the whole call, also while other processes write or expand the\n"
    "table. Not atomic: the buckets are walked one at a time and each one's keys removed one by one, so\n"
    "entries inserted meanwhile may or may not remain.";

#define WALK_PROMISE                                                                                      \
  "The walk goes bucket by bucket, each bucket copied under its lock, and is weakly consistent: never an\n" \
  "error because of concurrent changes by this or other processes, and every entry present and unchanged\n" \
  "for the whole walk is produced exactly once, also while the table doubles. Entries inserted, replaced\n"  \
  "or removed meanwhile may be produced or not (a replaced one with either value). Closing the object\n"     \
  "ends the walk with ValueError. The iterator is a one-shot iterator, not a view."

const char keys_doc[] = "keys($self, /)\n--\n\n"
    "keys(self) -> Iterator[object]\n\nan iterator over the keys; iter(d) is the same.\n" WALK_PROMISE;
const char values_doc[] = "values($self, /)\n--\n\n"
    "values(self) -> Iterator[object]\n\nan iterator over the values.\n" WALK_PROMISE;
const char items_doc[] =
    "items($self, /)\n--\n\n"
    "items(self) -> Iterator[tuple[object, object]]\n\nan iterator over (key, value) pairs.\n" WALK_PROMISE;

#undef WALK_PROMISE

const char stats_doc[] =
    "stats($self, /)\n--\n\n"
    "stats(self) -> dict\n"
    "\n"
    "the figures `quillmap stat` prints: file_size, arena_size, arena_used, bucket_chunks_in_use,\n"
    "bucket_chunk_number, buckets_per_chunk, buckets, entries, load, longest_bucket, data_chunk_unit,\n"
    "expanding, at_capacity (all bucket chunks in use: the table grows no more; inserts past 2 entries per\n"
    "bucket then warn with a RuntimeWarning, once per map and process). Read from the map's own figures\n"
    "through the file this object has open (also after unlink() or a change of directory), without a lock\n"
    "and writing nothing to the file: entries is the count len() gives, longest_bucket reads every bucket's count\n"
    "(it costs time proportional to the number of buckets, and is exact on a map nobody changes meanwhile).\n"
    "While other processes write, the figures are not a snapshot.";

const char unlink_doc[] =
    "unlink($self, /)\n--\n\n"
    "unlink(self) -> None\n"
    "\n"
    "remove the backing file's name; ValueError once the object is closed. Open objects on the map (in any\n"
    "process) keep working until they close;\n"
    "no new object can open it by name, and expansion() (whose workers open the map by name) fails.";

const char module_map_directory_doc[] =
    "map_directory($module, /)\n--\n\n"
    "map_directory() -> str\n"
    "\n"
    "the directory in which a map made without a name gets its file: the first writable directory of\n"
    "$TMPDIR, /dev/shm, $TEMP, $TMP, /tmp, /var/tmp and /usr/tmp, as an absolute path without symbolic\n"
    "links, else the working directory. Decided once per process, when it is first needed.";

const char module_unlink_doc[] =
    "unlink($module, name)\n--\n\n"
    "unlink(name: bytes | str | os.PathLike) -> None\n"
    "\n"
    "remove the backing file of a map by name; OSError when that fails, ValueError (and nothing removed)\n"
    "when the file is not a map file. Open objects keep working.";

// The KeyError instance is built from the key first, so that a tuple key ends up as the
// exception's single argument instead of being spread into several. If building it fails, that
// call's own error stays set.
void raise_key_error(PyObject *key) {
  PyObject *exc = PyObject_CallOneArg(PyExc_KeyError, key);
  if (exc == nullptr) return;
  PyErr_SetObject(PyExc_KeyError, exc);
  Py_DECREF(exc);
}

namespace {

// The caller must pass an object whose layout is QuillmapObject. No check is made.
QuillmapObject *as_map(PyObject *o) noexcept { return reinterpret_cast<QuillmapObject *>(o); }

PyObject *none() noexcept {
  Py_INCREF(Py_None);
  return Py_None;
}

}  // namespace

// MapUse keeps access to the map for the whole call. A null map means there is no usable map, and
// -1 is the sq_length error return.
Py_ssize_t slot_length(PyObject *self) {
  MapUse use(as_map(self));
  if (use.map() == nullptr) return -1;
  try {
    const std::uint64_t n = use.map()->checked_entry_count();
    // A count above PY_SSIZE_T_MAX becomes an exception through translate_exception, instead of
    // wrapping to a negative length.
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::overflow_error("entry count out of range");
    return static_cast<Py_ssize_t>(n);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

// lookup_impl answers positive with a value, zero when the key is absent, or negative with an
// error set. Only the absent case needs a new KeyError.
PyObject *slot_subscript(PyObject *self, PyObject *key) {
  PyObject *value = nullptr;
  const int found = lookup_impl(as_map(self), key, &value);
  if (found == 0) raise_key_error(key);
  return found > 0 ? value : nullptr;
}

// A null value is the mapping protocol's way of asking for deletion, as in del d[key]. Deleting an
// absent key raises KeyError, as dict does.
int slot_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
  if (value != nullptr) return insert_impl(as_map(self), key, value) < 0 ? -1 : 0;
  const int removed = remove_impl(as_map(self), key);
  if (removed == 0) raise_key_error(key);
  return removed > 0 ? 0 : -1;
}

// lookup_impl's 1/0/-1 already matches the sq_contains contract. The null out-pointer asks for
// presence only.
int slot_contains(PyObject *self, PyObject *key) { return lookup_impl(as_map(self), key, nullptr); }

// dict.get's behaviour under a name of its own: get() keeps the result
// shape [True, value] / [False] its callers rely on.
const char get_value_doc[] =
    "get_value($self, key, default=None, /)\n--\n\n"
    "get_value(self, key, default=None) -> object\n"
    "\n"
    "the value of key, or default when the key is absent: what dict.get(key, default) does. (get(key)\n"
    "answers [True, value] or [False] instead.) One lookup, as d[key] does.";

// The default slot starts as None, so get_value(k) with no default returns None for an absent key.
// A lookup error (negative result) returns null and does not fall back to the default.
PyObject *method_get_value(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "default"};
  static const Signature sig{"get_value", keywords, 2, 1, false};
  PyObject *a[2] = {nullptr, Py_None};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  PyObject *value = nullptr;
  const int found = lookup_impl(as_map(self), a[0], &value);
  if (found != 0) return found > 0 ? value : nullptr;
  Py_INCREF(a[1]);
  return a[1];
}

namespace {

// Per-file record for this process: views counts the open objects tracked on the file.
// warned_epoch starts at all ones, meaning no warning has been given yet.
struct MapFileRecord {
  Py_ssize_t views = 0;
  std::uint64_t warned_epoch = ~std::uint64_t{0};  // fork_epoch() of the process that warned
};
// Keyed by device and inode from fstat, so two paths to the same file share one record.
std::map<MapFileKey, MapFileRecord> &map_files() {
  static auto *files = new std::map<MapFileKey, MapFileRecord>;  // never destroyed: views may outlive statics
  return *files;
}

}  // namespace

// Takes the file's identity from the open descriptor. operator[] creates a zero-count record the
// first time a file is seen. Returns false for a negative or unstattable descriptor (key then left
// as it was) or when allocation fails.
bool track_map_file(int fd, MapFileKey &key) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  key = MapFileKey{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  try {
    ++map_files()[key].views;
  } catch (...) {
    return false;  // no memory: this view warns on its own
  }
  return true;
}

// A key with no record is ignored. The record is erased when its last view goes, so a later view
// of the same file starts fresh and can warn again.
void untrack_map_file(const MapFileKey &key) noexcept {
  auto &files = map_files();
  auto it = files.find(key);
  if (it != files.end() && --it->second.views <= 0) files.erase(it);
}

// Returns 0 at once while unused bucket chunks remain. Otherwise it checks this object's own
// epoch, then the file's shared record, so the warning is given once per file per fork_epoch
// value. Example: 4 chunks in use times 1024 buckets per chunk gives 4096 buckets, so the warning
// comes once the estimate passes 8192 entries. The result is PyErr_WarnFormat's, which is -1 when
// warnings are turned into errors.
int warn_at_capacity(QuillmapObject *self, OwnedMap &map) {
  const unsigned long long chunks = map.bucket_chunk_number(), in_use = map.bucket_chunks_in_use();
  if (in_use < chunks) return 0;
  const std::uint64_t epoch = fork_epoch();
  if (map.capacity_warned_epoch == epoch) return 0;
  const unsigned long long buckets = in_use * map.buckets_per_chunk();
  // The shared estimate word: two loads, where the exact count sums every slot.
  const unsigned long long entries = map.ConcurrentHashMap_base<1>::entry_count();
  if (entries <= 2 * buckets) return 0;
  // Set before the registry check, so this object does not come back here in the same epoch even
  // when another object gave the warning.
  map.capacity_warned_epoch = epoch;
  // Another object of this process on the same file may have warned already.
  auto &files = map_files();
  auto it = files.find(map.file_key);
  // A file missing from the registry, whose tracking failed, skips the shared check and warns for
  // this object alone.
  if (it != files.end()) {
    if (it->second.warned_epoch == epoch) return 0;
    it->second.warned_epoch = epoch;
  }
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "quillmap %R is at capacity: its table has all %llu bucket chunks (%llu buckets) and "
                          "holds %llu entries, more than 2 per bucket; buckets will keep getting longer. Make "
                          "the map with a larger bucket_chunk_number (or bucket_chunk_size_exponent)",
                          self->base.name ? self->base.name : Py_None, chunks, buckets, entries);
}

// A closed object still reprs, showing its name and "closed". An open one shows the entry count
// and the buckets of the chunks in use. Either core call may throw, which becomes a Python error.
PyObject *slot_repr(PyObject *self) {
  QuillmapObject *q = as_map(self);
  PyObject *name = q->base.name ? q->base.name : Py_None;
  const char *type_name = _PyType_Name(Py_TYPE(self));
  OwnedMap *map = owned_map(q);
  if (map == nullptr) return PyUnicode_FromFormat("<%s name=%R closed>", type_name, name);
  try {
    const unsigned long long entries = map->entry_count();
    const unsigned long long buckets = map->shape().buckets_per_chunk * map->bucket_chunks_in_use();
    return PyUnicode_FromFormat("<%s name=%R entries=%llu buckets=%llu>", type_name, name, entries, buckets);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

// Closed exactly when owned_map gives no map, which also covers finalised and never-initialised
// objects.
PyObject *get_closed(PyObject *self, void *) noexcept { return PyBool_FromLong(owned_map(as_map(self)) == nullptr); }
// A closed object reports False, because there is no view left to be read-only.
PyObject *get_readonly(PyObject *self, void *) noexcept {
  const OwnedMap *map = owned_map(as_map(self));
  return PyBool_FromLong(map != nullptr && map->read_only());
}

// There is no closed check, so a second close just calls release_map again.
PyObject *method_close(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"close", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  release_map(as_map(self));
  return none();
}

// Unlike close, entering needs an open map, so `with` on a closed object fails before the body
// runs.
PyObject *method_enter(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"__enter__", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  if (owned_map(as_map(self)) == nullptr) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  Py_INCREF(self);
  return self;
}

// All three arguments are required positionally and then ignored. Returning False never suppresses
// the body's exception.
PyObject *method_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"exc_type", "exc_value", "traceback"};
  static const Signature sig{"__exit__", keywords, 3, 3, false};
  PyObject *a[3] = {};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  release_map(as_map(self));
  Py_INCREF(Py_False);
  return Py_False;
}

namespace {

// One GetItem and one insert per key, in the order keys() iterates. The first failure stops the
// loop. PyIter_Next returns null both at the end and on error, so PyErr_Occurred tells the two
// apart.
int update_from_mapping(QuillmapObject *self, PyObject *other, PyObject *keys_fn) {
  PyObject *keys = PyObject_CallNoArgs(keys_fn);
  PyObject *it = keys ? PyObject_GetIter(keys) : nullptr;
  Py_XDECREF(keys);
  if (it == nullptr) return -1;
  int rc = 0;
  while (PyObject *key = PyIter_Next(it)) {
    PyObject *value = PyObject_GetItem(other, key);
    rc = value ? insert_impl(self, key, value) : -1;
    Py_XDECREF(value);
    Py_DECREF(key);
    if (rc < 0) break;
  }
  Py_DECREF(it);
  return rc < 0 || PyErr_Occurred() ? -1 : 0;
}

// i is the item's position, used by unpack_pair in its error message. The item is dropped before
// the insert because key and value come back as references of their own.
int update_from_pairs(QuillmapObject *self, PyObject *other) {
  PyObject *it = PyObject_GetIter(other);
  if (it == nullptr) return -1;
  int rc = 0;
  for (Py_ssize_t i = 0; PyObject *item = PyIter_Next(it); ++i) {
    PyObject *key = nullptr, *value = nullptr;
    const bool ok = unpack_pair(item, i, "dictionary update", key, value);
    Py_DECREF(item);
    rc = ok ? insert_impl(self, key, value) : -1;
    Py_XDECREF(key);
    Py_XDECREF(value);
    if (rc < 0) break;
  }
  Py_DECREF(it);
  return rc < 0 || PyErr_Occurred() ? -1 : 0;
}

}  // namespace

// The closed check comes before the argument is looked at, so even update() with no argument
// raises on a closed object. Keyword pairs are not accepted, unlike dict.update.
PyObject *method_update(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"other"};
  static const Signature sig{"update", keywords, 1, 0, false};
  PyObject *a[1] = {nullptr};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  if (owned_map(as_map(self)) == nullptr) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  if (a[0] == nullptr) return none();
  // Any object with a keys attribute takes the mapping path. Only AttributeError falls through to
  // the pairs path, and any other error from the lookup propagates.
  PyObject *keys_fn = PyObject_GetAttrString(a[0], "keys");
  if (keys_fn == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  const int rc = keys_fn ? update_from_mapping(as_map(self), a[0], keys_fn) : update_from_pairs(as_map(self), a[0]);
  Py_XDECREF(keys_fn);
  return rc < 0 ? nullptr : none();
}

// Thrown core errors become Python exceptions. Entries already removed before the failure stay
// removed.
PyObject *method_clear(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"clear", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  try {
    use.map()->clear();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    translate_exception();
    return nullptr;
  }
  return none();
}

namespace {

enum class Walk { keys, values, items };

// The iterator: one bucket's copied entries at a time.
struct IteratorObject {
  PyObject_HEAD
  PyObject *map;  // the quillmap walked; null once exhausted
  Walk kind;
  bool last;      // the buffered bucket was the walk's last
  // Bucket position handed to scan_bucket: 0 starts the walk, and a returned 0 marks the bucket
  // just copied as the last.
  std::uint64_t cursor;
  std::vector<OwnedMap::ScannedEntry> *buffer;
  // Index of the next entry to hand out from buffer. When it equals the size, the next bucket must
  // be scanned.
  std::size_t pos;
};

IteratorObject *as_iterator(PyObject *o) noexcept { return reinterpret_cast<IteratorObject *>(o); }

// The buffer is allocated before the object, so each failure path has only one thing to undo.
// Tracking by the GC comes last, once every field that traverse and dealloc read is set.
PyObject *make_iterator(PyObject *self, Walk kind) {
  if (owned_map(as_map(self)) == nullptr) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  auto *buffer = new (std::nothrow) std::vector<OwnedMap::ScannedEntry>();
  if (buffer == nullptr) return PyErr_NoMemory();
  IteratorObject *it = PyObject_GC_New(IteratorObject, state.iterator_type);
  if (it == nullptr) {
    delete buffer;
    return nullptr;
  }
  Py_INCREF(self);
  it->map = self;
  it->kind = kind;
  it->last = false;
  it->cursor = 0;
  it->buffer = buffer;
  it->pos = 0;
  PyObject_GC_Track(it);
  return reinterpret_cast<PyObject *>(it);
}

// The closed check comes first, even with copied entries still buffered, so closing the map ends a
// walk at its next step.
PyObject *iterator_next(PyObject *op) {
  IteratorObject *it = as_iterator(op);
  if (it->map != nullptr && owned_map(as_map(it->map)) == nullptr) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  // Loops because a scanned bucket may be empty. It ends when entries are buffered or the walk is
  // over.
  while (it->map != nullptr && it->pos == it->buffer->size()) {
    // Returning null with no error set is StopIteration. Dropping the map reference makes every
    // later call stop the same way.
    if (it->last) {
      Py_CLEAR(it->map);
      it->buffer->clear();
      return nullptr;
    }
    PyObject *map = it->map;
    Py_INCREF(map);  // the walk may let the interpreter lock go
    {
      MapUse use(as_map(map));
      if (use.map() == nullptr) {
        Py_DECREF(map);
        return nullptr;
      }
      try {
        // Values are copied only when the walk yields them. A keys walk asks for keys alone.
        it->cursor = use.map()->scan_bucket(it->cursor, it->kind != Walk::keys, *it->buffer);
      } catch (abi::__forced_unwind &) {
        throw;
      } catch (...) {
        // cursor is assigned only on success, and the emptied buffer with pos 0 makes the next
        // call scan the same bucket again.
        translate_exception();
        it->buffer->clear();
        it->pos = 0;
        Py_DECREF(map);
        return nullptr;
      }
    }
    Py_DECREF(map);
    // The bucket that returned cursor 0 is still handed out. Only after it is used up does the
    // next refill end the walk.
    it->last = it->cursor == 0;
    it->pos = 0;
  }
  if (it->map == nullptr) return nullptr;
  // pos moves before decoding, so an entry that fails to decode is skipped and the next call goes
  // on with the one after.
  const OwnedMap::ScannedEntry &e = (*it->buffer)[it->pos++];
  QuillmapObject *q = as_map(it->map);
  PyObject *key = nullptr, *value = nullptr;
  if (it->kind != Walk::values) {
    key = decode_impl(q, e.key.data(), static_cast<Py_ssize_t>(e.key.size()));
    if (key == nullptr) return nullptr;
    if (it->kind == Walk::keys) return key;
  }
  value = decode_impl(q, e.value.data(), static_cast<Py_ssize_t>(e.value.size()));
  if (value == nullptr || it->kind == Walk::values) {
    Py_XDECREF(key);
    return value;
  }
  PyObject *pair = PyTuple_Pack(2, key, value);
  Py_DECREF(key);
  Py_DECREF(value);
  return pair;
}

// Instances of a heap type hold a reference to their type, so the type is visited along with the
// walked map.
int iterator_traverse(PyObject *op, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(as_iterator(op)->map);
  return 0;
}

int iterator_clear(PyObject *op) {
  Py_CLEAR(as_iterator(op)->map);
  return 0;
}

// Untracked before any field is cleared so the collector never sees a half-torn object. The type
// reference is dropped only after the memory is freed, because the instance owned it.
void iterator_dealloc(PyObject *op) {
  PyTypeObject *type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  IteratorObject *it = as_iterator(op);
  Py_CLEAR(it->map);
  delete it->buffer;
  it->buffer = nullptr;
  PyObject_GC_Del(op);
  Py_DECREF(type);
}

PyObject *iterator_self(PyObject *op) {
  Py_INCREF(op);
  return op;
}

PyType_Slot iterator_slots[] = {
    {Py_tp_doc, const_cast<char *>("iterator over a quillmap's keys, values or items; see quillmap.keys")},
    {Py_tp_iter, reinterpret_cast<void *>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void *>(iterator_next)},
    {Py_tp_traverse, reinterpret_cast<void *>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(iterator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(iterator_dealloc)},
    {0, nullptr}};

// No instantiation from Python: make_iterator is the only place these objects are made, with their
// buffer set.
PyType_Spec iterator_spec = {"fennowick.quillmap.quillmap_iterator", sizeof(IteratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             iterator_slots};

// The Signature is built per call because the name differs by caller.
PyObject *walk_method(const char *name, Walk kind, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
  const Signature sig{name, nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  return make_iterator(self, kind);
}

}  // namespace

// A second call returns 0 without a new type. PyModule_AddObjectRef does not steal t, so the
// reference it leaves is the one stored in state.
int setup_iterator_type(PyObject *module) {
  if (state.iterator_type != nullptr) return 0;
  PyObject *t = PyType_FromModuleAndSpec(module, &iterator_spec, nullptr);
  if (t == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "quillmap_iterator", t) < 0) {
    Py_DECREF(t);
    return -1;
  }
  state.iterator_type = reinterpret_cast<PyTypeObject *>(t);  // kept for the life of the process
  return 0;
}

// Same walk as keys(), minus argument parsing.
PyObject *slot_iter(PyObject *self) { return make_iterator(self, Walk::keys); }

PyObject *method_keys(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return walk_method("keys", Walk::keys, self, args, nargs, kwnames);
}

PyObject *method_values(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return walk_method("values", Walk::values, self, args, nargs, kwnames);
}

PyObject *method_items(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return walk_method("items", Walk::items, self, args, nargs, kwnames);
}

// The fields come from shape(), the size from fstat on the open descriptor, and buckets and load
// are derived here. Example: 3000 entries over 4 chunks in use times 1024 buckets per chunk gives
// 4096 buckets and a load of about 0.73. A table with no buckets reports load 0.
PyObject *method_stats(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"stats", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  // Walk the file this object has open, through its own descriptor: the
  // name may be gone (unlink) or relative to another working directory. A
  // descriptor checked to name it still (user code may have closed the
  // number, or given it to another file).
  if (use.map()->file_handle() < 0) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  MapFileRef file;
  if (!view_file(use.map()->arena_base(), file)) return PyErr_SetFromErrno(PyExc_OSError);
  const int fd = file.fd;
  // The map's own figures, read without a lock and writing nothing (stats()
  // is a read); the file's size from the descriptor this object has open,
  // since the name may be gone (unlink) or relative to another directory.
  MapShape s{};
  std::uint64_t longest = 0;
  try {
    s = use.map()->shape();
    longest = use.map()->longest_bucket();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    translate_exception();
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PyErr_SetFromErrno(PyExc_OSError);
  const std::uint64_t buckets = s.bucket_chunks_in_use * s.buckets_per_chunk;
  const double load = buckets ? static_cast<double>(s.entry_count) / static_cast<double>(buckets) : 0.0;
  // the table has all its chunks: it grows no more, buckets get longer
  const bool at_capacity = s.bucket_chunk_number != 0 && s.bucket_chunks_in_use >= s.bucket_chunk_number;
  // Each K takes an unsigned long long, and each O gets its own new reference to True or False.
  return Py_BuildValue("{sKsKsKsKsKsKsKsKsdsKsisOsO}", "file_size", static_cast<unsigned long long>(st.st_size),
                       "arena_size", s.arena_size, "arena_used", s.arena_used, "bucket_chunks_in_use",
                       s.bucket_chunks_in_use, "bucket_chunk_number", s.bucket_chunk_number, "buckets_per_chunk",
                       s.buckets_per_chunk, "buckets", buckets, "entries", s.entry_count, "load", load,
                       "longest_bucket", longest, "data_chunk_unit", static_cast<int>(s.data_chunk_unit),
                       "expanding", s.expanding ? Py_True : Py_False, "at_capacity",
                       at_capacity ? Py_True : Py_False);
}

namespace {

// Whether the file at `path_bytes` starts as a map file does: the arena
// header's signature and the map header's chunk at its place. Sets a Python
// exception and returns -1 when it cannot be read or is not a map file.
int require_map_file(PyObject *path_bytes) {
  // The file is opened with O_NOFOLLOW, so a symbolic link as the last path component fails to
  // open and raises OSError. Open, fstat, pread and close run without the interpreter lock. errno
  // is saved inside that region because later calls may change it. Checks go in order: a regular
  // file, a successful read, enough bytes and size for the headers, arena_check, then the two map
  // header bytes against unit_map_header and its chunk size.
  constexpr std::size_t need = region_header_size + map_header_offset;
  unsigned char head[need];
  const char *path = PyBytes_AS_STRING(path_bytes);
  int fd = -1, err = 0;
  ssize_t got = -1;
  struct stat st {};
  bool regular = false;
  Py_BEGIN_ALLOW_THREADS fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) got = ::pread(fd, head, need, 0);
    err = errno;
    ::close(fd);
  } else {
    err = errno;
  }
  Py_END_ALLOW_THREADS
  if (fd < 0) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_bytes);
    return -1;
  }
  const char *why = nullptr;
  // For a non-regular file nothing is read, so got stays -1. Testing regular first gives
  // ValueError for it, not a read error.
  if (!regular)
    why = "not a regular file";
  else if (got < 0) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_bytes);
    return -1;
  } else if (static_cast<std::size_t>(got) < need || static_cast<std::uint64_t>(st.st_size) < region_overhead)
    why = "not a map file: too short for its headers";
  else if ((why = arena_check(head + region_header_size, static_cast<std::uint64_t>(st.st_size))) == nullptr) {
    const unsigned char *arena = head + region_header_size;
    if (arena[65] != unit_map_header || arena[64] != chunk_size_for(unit_map_header))
      why = "not a map file: no map header at its place";
  }
  if (why == nullptr) return 0;
  PyErr_Format(PyExc_ValueError, "refusing to unlink %R: %s", path_bytes, why);
  return -1;
}

// The unlink itself runs without the interpreter lock. A failure raises OSError naming the path.
int unlink_path(PyObject *path_bytes) {
  int rc;
  Py_BEGIN_ALLOW_THREADS rc = ::unlink(PyBytes_AS_STRING(path_bytes));
  Py_END_ALLOW_THREADS
  if (rc != 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_bytes);
    return -1;
  }
  return 0;
}

}  // namespace

// A missing or non-bytes name is refused with the closed-object ValueError, as is a closed object.
// No header check is made here, unlike the module-level unlink.
PyObject *method_unlink(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"unlink", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  PyObject *name = as_map(self)->base.name;
  if (name == nullptr || !PyBytes_Check(name) || owned_map(as_map(self)) == nullptr) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  Py_INCREF(name);  // the object may be re-initialised while the lock is let go
  const int rc = unlink_path(name);
  Py_DECREF(name);
  return rc < 0 ? nullptr : none();
}

// The core's own choice of directory, so that the package never repeats its
// rule (read once per process, as the core reads it).
PyObject *function_map_directory(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // A null from temporary_directory falls back to the working directory ".". The path is decoded
  // with the filesystem encoding.
  static const Signature sig{"map_directory", nullptr, 0, 0};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  const char *dir = temporary_directory();
  return PyUnicode_DecodeFSDefault(dir != nullptr ? dir : ".");
}

// PyUnicode_FSConverter gives bytes for a str, bytes or PathLike name. The unlink runs only after
// require_map_file accepts the file, so a rejected file is left in place.
PyObject *function_unlink(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"name"};
  static const Signature sig{"unlink", keywords, 1, 1};
  PyObject *a[1] = {nullptr};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  PyObject *path = nullptr;
  if (!PyUnicode_FSConverter(a[0], &path)) return nullptr;
  const int rc = require_map_file(path) < 0 ? -1 : unlink_path(path);
  Py_DECREF(path);
  return rc < 0 ? nullptr : none();
}

}  // namespace fennowick::py

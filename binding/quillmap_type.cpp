// The quillmap type: allocation, __init__, finalizer, deallocation, the
// collector's slots and the pickling refusal.
//
// Lifecycle: allocated (chm null, serializer None) -> initialised (__init__
// built or opened a map) -> closed (close(), __exit__, finalizer, a second
// __init__, or a failed one) -> deallocated. A closed object refuses every
// operation with one ValueError. The map is destroyed exactly once: closing
// takes it out of chm first, so neither a hand-called __del__ nor a later
// deallocation can reach it again, and an operation still inside the map
// (waiting with the interpreter lock let go) keeps it alive until it leaves
// (MapUse).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "binding/args.hpp"
#include "binding/binding.hpp"
#include "binding/errors.hpp"

#include <structmember.h>  // after Python.h

namespace fennowick::py {

namespace {

// The constructor's defaults. The macros are there only to spell the same
// numbers in the docstrings; code uses the constants.
#define QM_DEFAULT_SIZE 650000000
#define QM_DEFAULT_BUCKET_CHUNK_SIZE_EXPONENT 20
#define QM_DEFAULT_BUCKET_CHUNK_NUMBER 100
#define QM_DEFAULT_CHUNK_SIZE_EXPONENT 5
#define QM_TEXT(x) QM_TEXT_(x)
#define QM_TEXT_(x) #x
constexpr unsigned long long default_size = QM_DEFAULT_SIZE;
constexpr unsigned char default_bucket_chunk_size_exponent = QM_DEFAULT_BUCKET_CHUNK_SIZE_EXPONENT;
constexpr unsigned long long default_bucket_chunk_number = QM_DEFAULT_BUCKET_CHUNK_NUMBER;
constexpr unsigned char default_chunk_size_exponent = QM_DEFAULT_CHUNK_SIZE_EXPONENT;
static_assert(default_file_mode == 0600, "the docstrings say mode=0o600");

// Text signatures for inspect come first (up to "--", which __doc__ leaves
// out). They can only show constants: hash_function=None stands for the
// default hash, and passing None means it too.
#define QUILLMAP_PARAMETERS \
  "name=None, size=" QM_TEXT(QM_DEFAULT_SIZE) ", bucket_chunk_size_exponent=" \
  QM_TEXT(QM_DEFAULT_BUCKET_CHUNK_SIZE_EXPONENT) ", bucket_chunk_number=" QM_TEXT(QM_DEFAULT_BUCKET_CHUNK_NUMBER) \
  ", chunk_size_exponent=" QM_TEXT(QM_DEFAULT_CHUNK_SIZE_EXPONENT) ", " \
  "serializer='pickle', hash_function=None, *, check_identity=True, create=False, exclusive=False, " \
  "temporary=False, readonly=False, mode=0o600)\n--\n\n"

// The class's own docstring: what a quillmap is, in one line (the
// constructor's docstring has the parameters).
#define QUILLMAP_SUMMARY \
  "A dict whose hash table lives in a memory-mapped file, shared by every process that opens the file by name."

const char init_doc[] =
    "__init__($self, /, " QUILLMAP_PARAMETERS
    "__init__(self, name: str | bytes | os.PathLike | None = None, size: int = " QM_TEXT(QM_DEFAULT_SIZE)
    ", bucket_chunk_size_exponent: int = " QM_TEXT(QM_DEFAULT_BUCKET_CHUNK_SIZE_EXPONENT)
    ", bucket_chunk_number: int = " QM_TEXT(QM_DEFAULT_BUCKET_CHUNK_NUMBER)
    ", chunk_size_exponent: int = " QM_TEXT(QM_DEFAULT_CHUNK_SIZE_EXPONENT)
    ", serializer: str = 'pickle', hash_function: Callable | None = None, *, check_identity: bool = True, "
    "create: bool = False, exclusive: bool = False, temporary: bool = False, readonly: bool = False, "
    "mode: int = 0o600) -> None\n"
    "\n"
    "Make a new map, or open the map file at name (make it there too with create=True or exclusive=True).\n"
    "\n"
    "size, the three exponents and numbers, and mode shape a map being made; a map that is opened keeps\n"
    "those it was made with, and adopts its recorded serializer when none is given.\n"
    "\n"
    ":param name: the path of the map file, as str, bytes or os.PathLike (the name attribute holds it as\n"
    "    bytes, path as str); None or b'' makes a new map in the directory\n"
    "    fennowick.paths.map_directory() names ($TMPDIR when set, else /dev/shm, else a temporary directory).\n"
    ":param size: the size in bytes of the map's arena: a ceiling on what the table and the entries may take\n"
    "    (an insert into a full arena raises). The file is a little larger (its headers and the registry of\n"
    "    processes), and sparse: it takes disk or memory as the map fills. The first bucket chunk must fit:\n"
    "    a size too small for it is refused with the size it needs.\n"
    ":param bucket_chunk_size_exponent: the table starts with one chunk of 2**e buckets, e.g. 20 gives\n"
    "    2**20=1048576 buckets per chunk (10 to 14 suit most maps).\n"
    ":param bucket_chunk_number: the number of bucket chunks, the most the table can grow to.\n"
    ":param chunk_size_exponent: the data chunk size exponent, e.g. 5 gives 2**5=32 bytes (at most 7).\n"
    ":param serializer: the serializer of keys and values: 'pickle' (the default for a new map), 'orjson',\n"
    "    'msgpack', 'json' or 'msgspec'. Opening an existing map without one adopts the serializer its file\n"
    "    records (see check_identity). SerializerNotFoundError (a ModuleNotFoundError and a NameError) when\n"
    "    its package is not installed.\n"
    ":param hash_function: the hash of keys. None (the default, as is the builtin hash) is not Python's hash but\n"
    "    a fixed 64-bit hash, XXH3-64 of the key's serialized bytes, the same in every process; Python's own\n"
    "    hash of str and bytes is salted per process and would not be. Otherwise it\n"
    "    can be any callable user defined, called on the key and returning an int; every process that opens\n"
    "    the map must pass it too.\n"
    ":param check_identity: (keyword only) a new map records its serializer and hash function in its\n"
    "    file; opening it by name without a serializer adopts the recorded one, and a serializer or\n"
    "    hash function (the default by name, any other by its qualified name; a lambda also by\n"
    "    its line and a digest of its code) that differs from the record raises ValueError. False\n"
    "    opens it with the ones given all the same. Maps made before the record existed open as\n"
    "    'pickle' with the given hash function, unchecked.\n"
    ":param create: (keyword only) with a name: open the map there, or make it there when there is\n"
    "    none. Safe when processes race: the map is laid out in a fresh file of the same directory\n"
    "    and linked to the name only when complete, so exactly one makes it and the others open\n"
    "    it; nobody reads a half-made file. An existing file that is no map (an empty one too) is\n"
    "    refused, never laid out over.\n"
    ":param exclusive: (keyword only) with a name: make the map there, FileExistsError when the path\n"
    "    exists (implies create).\n"
    ":param temporary: (keyword only) the map this object makes is removed when this object is\n"
    "    closed (close(), the end of a with block, or collection) in the process that made it;\n"
    "    views of other processes, and forked children's copies, leave it. Only for a map being\n"
    "    made (no name, or create=True).\n"
    ":param readonly: (keyword only) open the existing map name read-only: the file is opened\n"
    "    O_RDONLY and mapped PROT_READ, nothing of it is written (lookups and walks take no lock),\n"
    "    and every write raises PermissionError. A file this process may not write (its mode, a\n"
    "    read-only mount) is opened this way without being asked.\n"
    ":param mode: (keyword only) the permission bits of a file this object makes (default 0o600: its\n"
    "    owner only), less the process's umask as open(2) takes them, set before the file gets its name:\n"
    "    mode=0o644 under the usual umask 022 lets every user open the map read-only. A user who may\n"
    "    neither write nor read the file gets MapPermissionError (a PermissionError and a RuntimeError).\n"
    "    Ignored when an existing map is opened.\n";

const char pickling_message[] =
    "a quillmap cannot be pickled or copied: pass its name (d.name) to the other process and open it there";

QuillmapObject *as_map(PyObject *o) noexcept { return reinterpret_cast<QuillmapObject *>(o); }

const char path_doc[] =
    "The map file's path as str (name is the same path as bytes): the path this object was opened or made\n"
    "with. A view keeps it when the file is renamed or removed meanwhile; it is where the map was found.";

PyObject *get_path(PyObject *op, void *) noexcept {
  PyObject *name = as_map(op)->base.name;
  if (name == nullptr || !PyBytes_Check(name)) Py_RETURN_NONE;
  return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name));
}

PyObject *quillmap_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = state.base_type->tp_new(type, args, kwds);
  if (o == nullptr) return nullptr;
  QuillmapObject *self = as_map(o);
  self->vtab = &quillmap_vtable;
  Py_INCREF(Py_None);
  self->serializer = Py_None;
  self->dict = PyDict_New();
  if (self->dict == nullptr) {
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

// The identity record: which serializer and hash function a map was made
// with, in the registry header's bytes for the layers above (zero: nothing
// recorded, a file made before the record). Written once by the creator,
// before the map's name is known to anyone; read by every opener, and
// untrusted like every other byte of the file.
//   0  "QMI1"      4 serializer name length   5 hash identity text length
//   8  XXH3-64 of the whole hash identity text
//  16  serializer name (up to 32 bytes)   48  hash identity text (first 80 bytes)
constexpr std::size_t identity_size = 128, serializer_max = 32, hash_text_max = 80;
constexpr unsigned char identity_magic[4] = {'Q', 'M', 'I', '1'};
static_assert(identity_size <= sizeof(RegistryHeader::upper));
const char *const serializer_names[] = {"pickle", "orjson", "msgpack", "json", "msgspec"};
const char default_hash_identity[] = "builtins.hash";

struct Identity {
  std::string serializer, hash_text;
  std::uint64_t hash_id = 0;
};

unsigned char *identity_bytes(OwnedMap *map) noexcept {
  RegistryHeader *h = map->registry().header();
  return h == nullptr ? nullptr : h->upper;
}

// ":<first line>:<digest>" appended to a lambda's identity text.
bool lambda_identity(PyObject *function, std::string &out) {
  PyObject *code = PyFunction_GetCode(function);  // borrowed
  if (code == nullptr) return true;
  PyObject *bytecode = PyObject_GetAttrString(code, "co_code");
  PyObject *names = bytecode ? PyObject_GetAttrString(code, "co_names") : nullptr;
  PyObject *consts = names ? PyObject_GetAttrString(code, "co_consts") : nullptr;
  PyObject *line = consts ? PyObject_GetAttrString(code, "co_firstlineno") : nullptr;
  bool ok = line != nullptr && PyBytes_Check(bytecode);
  std::string material;
  if (ok) material.assign(PyBytes_AS_STRING(bytecode), static_cast<std::size_t>(PyBytes_GET_SIZE(bytecode)));
  // Names and plain constants by their repr (a nested code object's repr
  // holds an address, which differs between processes: left out).
  for (PyObject *tuple : {names, consts}) {
    if (!ok || !PyTuple_Check(tuple)) continue;
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(tuple); ++i) {
      PyObject *item = PyTuple_GET_ITEM(tuple, i);
      if (PyCode_Check(item)) continue;
      PyObject *repr = PyObject_Repr(item);
      const char *text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
      if (text != nullptr) material.append(text).push_back('\0');
      ok = text != nullptr;
      Py_XDECREF(repr);
    }
  }
  if (ok) {
    const long first_line = PyLong_AsLong(line);
    char tail[64];
    std::snprintf(tail, sizeof tail, ":%ld:%016llx", first_line,
                  static_cast<unsigned long long>(XXH3_64bits(material.data(), material.size())));
    out += tail;
    ok = !PyErr_Occurred();
  }
  Py_XDECREF(bytecode);
  Py_XDECREF(names);
  Py_XDECREF(consts);
  Py_XDECREF(line);
  return ok;
}

// The identity of a hash function: the default by name, any other callable
// by its module and qualified name (a callable instance: its type's).
bool hash_identity(QuillmapObject *self, PyObject *hash_function, std::string &out) {
  if (self->base.hash_mode == hash_mode_bytes) {
    out = default_hash_identity;
    return true;
  }
  PyObject *holder = PyObject_HasAttrString(hash_function, "__qualname__") ? hash_function
                                                                             : reinterpret_cast<PyObject *>(Py_TYPE(hash_function));
  PyObject *module = PyObject_GetAttrString(holder, "__module__");
  if (module == nullptr) PyErr_Clear();
  PyObject *qualname = PyObject_GetAttrString(holder, "__qualname__");
  if (qualname == nullptr) return false;
  PyObject *text = module != nullptr && PyUnicode_Check(module)
                       ? PyUnicode_FromFormat("%U.%S", module, qualname)
                       : PyObject_Str(qualname);
  Py_XDECREF(module);
  Py_DECREF(qualname);
  if (text == nullptr) return false;
  Py_ssize_t n = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text, &n);
  if (utf8 != nullptr) out.assign(utf8, static_cast<std::size_t>(n));
  Py_DECREF(text);
  if (utf8 == nullptr) return false;
  // Lambdas all share one qualified name: theirs also carries where the
  // lambda is written and a digest of what it does (bytecode, names,
  // constants), the same in every process that runs the same source.
  if (out.size() >= 8 && out.compare(out.size() - 8, 8, "<lambda>") == 0 && PyFunction_Check(hash_function))
    return lambda_identity(hash_function, out);
  return true;
}

// A recorded hash identity as messages show it.
std::string shown_hash(const std::string &text) {
  return text == default_hash_identity ? std::string("hash (the default)") : text;
}

void write_identity(OwnedMap *map, const Identity &id) noexcept {
  unsigned char *p = identity_bytes(map);
  if (p == nullptr) return;
  unsigned char rec[identity_size] = {};
  std::memcpy(rec, identity_magic, 4);
  rec[4] = static_cast<unsigned char>(id.serializer.size());
  const std::size_t shown = id.hash_text.size() < hash_text_max ? id.hash_text.size() : hash_text_max;
  rec[5] = static_cast<unsigned char>(shown);
  std::memcpy(rec + 8, &id.hash_id, 8);
  std::memcpy(rec + 16, id.serializer.data(), id.serializer.size());
  std::memcpy(rec + 48, id.hash_text.data(), shown);
  std::memcpy(p, rec, identity_size);
}

// 1: recorded (into `id`), 0: nothing recorded, -1: a damaged record
// (Python exception set).
int read_identity(OwnedMap *map, PyObject *name, Identity &id) {
  const unsigned char *p = identity_bytes(map);
  if (p == nullptr) return 0;
  unsigned char rec[identity_size];
  std::memcpy(rec, p, identity_size);
  bool zero = true;
  for (unsigned char c : rec) zero = zero && c == 0;
  if (zero) return 0;
  const char *why = nullptr;
  if (std::memcmp(rec, identity_magic, 4) != 0)
    why = "no signature";
  else if (rec[4] == 0 || rec[4] > serializer_max || rec[5] > hash_text_max || rec[6] != 0 || rec[7] != 0)
    why = "a length out of range";
  if (why == nullptr) {
    id.serializer.assign(reinterpret_cast<const char *>(rec + 16), rec[4]);
    id.hash_text.assign(reinterpret_cast<const char *>(rec + 48), rec[5]);
    std::memcpy(&id.hash_id, rec + 8, 8);
    bool known = false;
    for (const char *n : serializer_names) known = known || id.serializer == n;
    if (!known) why = "an unknown serializer";
  }
  if (why == nullptr) return 1;
  PyErr_Format(PyExc_ValueError, "map %R has a damaged serializer and hash record (%s)", name, why);
  return -1;
}

// With NameError pending for the serializer package `package`: when the
// package cannot be imported (not installed), SerializerNotFoundError (a
// ModuleNotFoundError and a NameError) saying how to install it instead, with
// the NameError's text and the NameError as its cause. A package that imports (its name was only taken out of this
// module's namespace) keeps the NameError.
void not_installed(const char *package) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *imported = PyImport_ImportModule(package);
  if (imported != nullptr || !PyErr_ExceptionMatches(PyExc_ImportError)) {
    Py_XDECREF(imported);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_Clear();
  PyObject *message = PyUnicode_FromFormat(
      "serializer '%s' needs the package %s, which is not installed (name '%s' is not defined): "
      "pip install %s, or pip install 'fennowick[serializers]' for all of them",
      package, package, package, package);
  PyObject *error = message ? PyObject_CallOneArg(serializer_not_found_class(), message) : nullptr;
  Py_XDECREF(message);
  PyObject *name = error ? PyUnicode_FromString(package) : nullptr;
  if (name == nullptr || PyObject_SetAttrString(error, "name", name) < 0) {
    Py_XDECREF(name);
    Py_XDECREF(error);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Py_XDECREF(value);
    return;
  }
  Py_DECREF(name);
  if (tb != nullptr) PyException_SetTraceback(value, tb);
  PyException_SetCause(error, value);  // steals value
  Py_XDECREF(type);
  Py_XDECREF(tb);
  PyErr_SetObject(serializer_not_found_class(), error);
  Py_DECREF(error);
}

// The serializer module for `choice` (null: the default). msgspec's module
// gets dumps/loads bound to its JSON codec, as this module always has.
PyObject *choose_serializer(PyObject *choice) {
  static const char *const names[] = {"pickle", "orjson", "msgpack", "json", "msgspec"};
  const char *package = nullptr;
  if (choice == nullptr) {
    package = "pickle";
  } else if (choice != Py_None) {
    for (const char *n : names) {
      if (PyUnicode_CompareWithASCIIString(choice, n) == 0) {
        package = n;
        break;
      }
    }
    if (package == nullptr && PyErr_Occurred()) return nullptr;
  }
  if (package == nullptr) {
    PyErr_SetString(PyExc_ValueError, "Invalid serializer!");
    return nullptr;
  }
  PyObject *key = PyUnicode_InternFromString(package);
  PyObject *module = key ? lookup_global(key) : nullptr;
  Py_XDECREF(key);
  if (module == nullptr && PyErr_ExceptionMatches(PyExc_NameError)) not_installed(package);
  if (module == nullptr || package != names[4]) return module;
  PyObject *json = PyObject_GetAttrString(module, "json");
  PyObject *encode = json ? PyObject_GetAttr(json, state.s_encode) : nullptr;
  PyObject *decode = json ? PyObject_GetAttr(json, state.s_decode) : nullptr;
  bool ok = encode && decode && PyObject_SetAttr(module, state.s_dumps, encode) == 0 &&
            PyObject_SetAttr(module, state.s_loads, decode) == 0;
  Py_XDECREF(json);
  Py_XDECREF(encode);
  Py_XDECREF(decode);
  if (!ok) Py_CLEAR(module);
  return module;
}

// A reference released at the end of a scope.
struct OwnedRef {
  explicit OwnedRef(PyObject *o) noexcept : o_(o) {}
  ~OwnedRef() { Py_XDECREF(o_); }
  OwnedRef(const OwnedRef &) = delete;
  OwnedRef &operator=(const OwnedRef &) = delete;

private:
  PyObject *o_;
};

// The constructor's keyword-only options.
struct KeywordOptions {
  unsigned mode = default_file_mode;  // a new file's permission bits, less the umask
  bool check_identity = true;
  bool create = false;     // with a name: make the map there when there is none
  bool exclusive = false;  // with a name: make it there, failing when the path exists
  bool temporary = false;  // a map this object makes is removed when it is closed
  bool readonly = false;   // open an existing map without writing to its file
};

// Takes the keyword-only options out of `kwds`; `rest` is then kwds itself
// or a new dict without them.
bool take_keyword_options(PyObject *kwds, KeywordOptions &options, PyObject *&rest) {
  rest = kwds;
  if (kwds == nullptr) return true;
  struct Flag {
    const char *key;
    bool *to;
  } flags[] = {{"check_identity", &options.check_identity},
               {"create", &options.create},
               {"exclusive", &options.exclusive},
               {"temporary", &options.temporary},
               {"readonly", &options.readonly}};
  for (const Flag &f : flags) {
    PyObject *value = PyDict_GetItemString(kwds, f.key);  // borrowed
    if (value == nullptr) continue;
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) break;
    *f.to = truth != 0;
    if (rest == kwds && (rest = PyDict_Copy(kwds)) == nullptr) break;
    if (PyDict_DelItemString(rest, f.key) < 0) break;
  }
  if (PyObject *mode = PyErr_Occurred() ? nullptr : PyDict_GetItemString(kwds, "mode")) {  // borrowed
    const long m = PyLong_Check(mode) ? PyLong_AsLong(mode) : -1;
    if (!PyLong_Check(mode))
      raise_argument_type("mode", "int", mode);
    else if (!PyErr_Occurred() && (m < 0 || m > 07777))
      PyErr_Format(PyExc_ValueError, "mode should be a permission mode from 0o0 to 0o7777, not %R", mode);
    options.mode = static_cast<unsigned>(m);
    if (!PyErr_Occurred() && rest == kwds) rest = PyDict_Copy(kwds);
    if (!PyErr_Occurred()) PyDict_DelItemString(rest, "mode");
  }
  if (PyErr_Occurred()) {
    if (rest != kwds) Py_XDECREF(rest);
    rest = kwds;
    return false;
  }
  if (options.exclusive) options.create = true;
  return true;
}

struct MapParameters {
  unsigned char bucket_chunk_size_exponent;
  unsigned long long bucket_chunk_number, size;
  unsigned char chunk_size_exponent;
  unsigned mode;
};

// The map at `path` (empty: a new one, in `create_in` or the default
// directory, whose path `path` then holds); null with a Python exception set
// and its kind in `failed`.
OwnedMap *make_map(std::string &path, const MapParameters &p, const char *create_in, ErrorKind &failed) {
  try {
    return new OwnedMap(path, p.bucket_chunk_size_exponent, p.bucket_chunk_number, p.size, p.chunk_size_exponent,
                        create_in, p.mode);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    failed = translate_exception();
    return nullptr;
  }
}

OwnedMap *open_read_only(std::string &path, ErrorKind &failed) {
  try {
    return new OwnedMap(path, fennowick::read_only);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    failed = translate_exception();
    return nullptr;
  }
}

bool pending_is_missing_file() {
  if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
  PyErr_Clear();
  return true;
}

// Open the map at `path`, or make it there when there is none (`exclusive`:
// make it, failing when the path exists). A new map is laid out in a fresh
// file of the same directory and its identity recorded; only then is it
// linked to `path` (link(2): atomic, and refused when the path exists), and
// the fresh name removed. So `path` names a complete map or nothing: of
// processes racing to make it, one links and the others, refused, open the
// map it made; none ever reads a half-made file. `created` tells which.
OwnedMap *open_or_create_at(const std::string &path, const MapParameters &p, const Identity &given, bool exclusive,
                            bool &created, ErrorKind &failed) {
  created = false;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  for (int attempt = 0;; ++attempt) {
    if (!exclusive) {
      std::string name = path;
      OwnedMap *map = make_map(name, p, nullptr, failed);
      if (map != nullptr || !pending_is_missing_file()) return map;
    }
    std::string fresh;
    OwnedMap *map = make_map(fresh, p, dir.c_str(), failed);
    if (map == nullptr) return nullptr;
    write_identity(map, given);
    int rc, err = 0;
    Py_BEGIN_ALLOW_THREADS
    rc = ::link(fresh.c_str(), path.c_str());
    if (rc != 0) err = errno;
    ::unlink(fresh.c_str());
    Py_END_ALLOW_THREADS
    if (rc == 0) {
      created = true;
      return map;
    }
    map->destroy();
    delete map;
    // Made meanwhile by another process (or removed again between our look
    // and our link, a few times at most): open what is there.
    if (err == EEXIST && !exclusive && attempt < 8) continue;
    failed = ErrorKind::unknown;  // the operating system's: its OSError class says which
    PyObject *filename = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (filename != nullptr) {
      errno = err;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);  // FileExistsError for EEXIST
      Py_DECREF(filename);
    }
    return nullptr;
  }
}

// A new map made by the top-level code of "__mp_main__": the main module
// imported again by a process that multiprocessing spawned. That code runs
// once in every such worker, so each makes a map of its own and none sees
// the parent's: warn (RuntimeWarning; -1 when it was turned into an error).
int warn_if_made_by_spawned_main() {
  PyFrameObject *frame = PyEval_GetFrame();  // borrowed: the caller's frame
  if (frame == nullptr) return 0;
  PyCodeObject *code = PyFrame_GetCode(frame);
  PyObject *globals = PyFrame_GetGlobals(frame);
  bool made_there = false;
  if (code != nullptr && globals != nullptr) {
    PyObject *module_name = PyDict_GetItemString(globals, "__name__");  // borrowed
    made_there = module_name != nullptr && PyUnicode_Check(module_name) &&
                 PyUnicode_CompareWithASCIIString(module_name, "__mp_main__") == 0 &&
                 PyUnicode_CompareWithASCIIString(code->co_name, "<module>") == 0;
  }
  Py_XDECREF(code);
  Py_XDECREF(globals);
  PyErr_Clear();
  if (!made_there) return 0;
  return PyErr_WarnEx(PyExc_RuntimeWarning,
                      "a new map made at the top level of the main module, in a process that multiprocessing "
                      "spawned: every such worker makes a map of its own; make it under "
                      "if __name__ == \"__main__\": and pass d.name to the workers",
                      1);
}

// The constructor's arguments once parsed and converted.
struct InitArgs {
  PyObject *given_name = nullptr;  // borrowed, null when not given
  PyObject *serializer = nullptr;  // borrowed: a str, None, or null when not given
  PyObject *hash_function = nullptr;
  MapParameters params{default_bucket_chunk_size_exponent, default_bucket_chunk_number, default_size,
                       default_chunk_size_exponent, default_file_mode};
  KeywordOptions options;
};

// Parsing: the classic signature's seven arguments (conversions first, as
// they always came) and the keyword-only options. Nothing is changed yet.
bool parse_init(PyObject *args, PyObject *kwds, InitArgs &out) {
  static const char *const keywords[] = {"name",           "size",           "bucket_chunk_size_exponent",
                                         "bucket_chunk_number", "chunk_size_exponent", "serializer",
                                         "hash_function"};
  static const Signature sig{"__init__", keywords, 7, 0};
  PyObject *a[7] = {};
  // The keyword-only options are not part of the classic signature: taken
  // out of a copy of the keywords before the rest are parsed.
  PyObject *kw_rest = kwds;
  if (!take_keyword_options(kwds, out.options, kw_rest)) return false;
  const bool parsed = parse_tuple(sig, args, kw_rest, a);
  if (kw_rest != kwds) Py_DECREF(kw_rest);
  if (!parsed) return false;
  MapParameters &p = out.params;
  if (a[1] && !to_size_t(a[1], p.size)) return false;
  if (a[2] && !to_unsigned_char(a[2], p.bucket_chunk_size_exponent)) return false;
  if (a[3] && !to_size_t(a[3], p.bucket_chunk_number)) return false;
  if (a[4] && !to_unsigned_char(a[4], p.chunk_size_exponent)) return false;
  p.mode = out.options.mode;
  out.given_name = a[0];
  out.serializer = a[5];
  out.hash_function = a[6] && a[6] != Py_None ? a[6] : state.builtin_hash;
  return true;
}

// The name as bytes (new reference: the caller's own bytes object when it
// gave one, None when it gave none); null with an exception for a type that
// is no path.
PyObject *name_as_bytes(PyObject *given) {
  if (given == nullptr || given == Py_None) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  if (PyBytes_CheckExact(given)) {
    Py_INCREF(given);
    return given;
  }
  if (!PyUnicode_Check(given) && !PyBytes_Check(given) && !PyObject_HasAttrString(given, "__fspath__")) {
    raise_argument_type("name", "str, bytes or os.PathLike", given);
    return nullptr;
  }
  PyObject *name = nullptr;
  if (!PyUnicode_FSConverter(given, &name)) return nullptr;
  if (!PyBytes_CheckExact(name))  // a bytes subclass: its bytes
    Py_SETREF(name, PyBytes_FromStringAndSize(PyBytes_AS_STRING(name), PyBytes_GET_SIZE(name)));
  return name;
}

// Path: the file the name names (empty: a new map), refused when it holds a
// NUL (as open() does: a path is never silently cut into another one) or
// when temporary=True asks to remove a map this object would not make.
bool path_of(PyObject *name, const KeywordOptions &options, std::string &path) {
  if (name != Py_None) path.assign(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  if (options.temporary && !path.empty() && !options.create) {
    PyErr_SetString(PyExc_ValueError,
                    "temporary=True removes the map its creator made: give no name, or create=True with one");
    return false;
  }
  if (options.readonly && (path.empty() || options.create || options.temporary)) {
    PyErr_SetString(PyExc_ValueError, "readonly=True opens an existing map: pass its name, without create or temporary");
    return false;
  }
  return true;
}

// The base type's __init__ with the hash function, then the serializer. A
// second __init__ first closes the map it replaces: the object never pairs an
// old map with a new hash function.
bool bind_hash_and_serializer(QuillmapObject *self, const InitArgs &in) {
  release_map(self);
  PyObject *op = reinterpret_cast<PyObject *>(self);
  PyObject *bound = PyObject_CallFunctionObjArgs(state.builtin_super, reinterpret_cast<PyObject *>(state.type), op,
                                                 nullptr);
  PyObject *base_init = bound ? PyObject_GetAttr(bound, state.s_init) : nullptr;
  Py_XDECREF(bound);
  PyObject *r = base_init ? PyObject_CallOneArg(base_init, in.hash_function) : nullptr;
  Py_XDECREF(base_init);
  if (r == nullptr) return false;
  Py_DECREF(r);
  PyObject *serializer = choose_serializer(in.serializer);
  if (serializer == nullptr) return false;
  Py_XSETREF(self->serializer, serializer);
  return true;
}

// Opening: make or open the map at `path` (empty: a new one, whose path
// `path` then holds); `created` tells whether this call made it. Null with a
// Python exception set, noted with the file when the failure is about it.
OwnedMap *open_map(std::string &path, const InitArgs &in, const Identity &given, bool &created) {
  const KeywordOptions &options = in.options;
  created = path.empty();
  OwnedMap *map = nullptr;
  ErrorKind failed = ErrorKind::unknown;
  if (options.readonly) {
    map = open_read_only(path, failed);
  } else if (created) {
    if (warn_if_made_by_spawned_main() < 0) return nullptr;
    map = make_map(path, in.params, nullptr, failed);
    if (map != nullptr) write_identity(map, given);
  } else if (options.create) {
    map = open_or_create_at(path, in.params, given, options.exclusive, created, failed);
  } else {
    map = make_map(path, in.params, nullptr, failed);
  }
  if (map == nullptr && !path.empty()) note_file_error(path, options.create, failed);
  return map;
}

// Identity check of a map this object opened (not made): the recorded
// serializer is adopted when none was given; a serializer or hash function
// that differs from the record is refused unless check_identity=False.
// False with a Python exception set.
bool check_identity(QuillmapObject *self, OwnedMap *map, PyObject *name, const InitArgs &in, Identity &given) {
  Identity recorded;
  const int got = read_identity(map, name, recorded);
  if (got <= 0) return got == 0;
  if (in.serializer == nullptr && recorded.serializer != given.serializer) {
    PyObject *choice = PyUnicode_FromString(recorded.serializer.c_str());
    PyObject *adopted = choice ? choose_serializer(choice) : nullptr;
    Py_XDECREF(choice);
    if (adopted == nullptr) return false;
    Py_XSETREF(self->serializer, adopted);
    given.serializer = recorded.serializer;
  }
  const bool serializer_differs = recorded.serializer != given.serializer;
  if (!in.options.check_identity || (!serializer_differs && recorded.hash_id == given.hash_id)) return true;
  PyErr_Format(PyExc_ValueError,
               "map %R was created with %s %s, not %s; open it with the same one (pass "
               "check_identity=False to open it with this one all the same)",
               name, serializer_differs ? "serializer" : "hash function",
               (serializer_differs ? recorded.serializer : shown_hash(recorded.hash_text)).c_str(),
               (serializer_differs ? given.serializer : shown_hash(given.hash_text)).c_str());
  return false;
}

int quillmap_init(PyObject *op, PyObject *args, PyObject *kwds) {
  InitArgs in;
  if (!parse_init(args, kwds, in)) return -1;
  PyObject *name = name_as_bytes(in.given_name);
  if (name == nullptr) return -1;
  OwnedRef name_ref(name);
  if (in.serializer && in.serializer != Py_None && !PyUnicode_CheckExact(in.serializer)) {
    raise_argument_type("serializer", "str", in.serializer);
    return -1;
  }
  std::string path;
  if (!path_of(name, in.options, path)) return -1;
  QuillmapObject *self = as_map(op);
  if (!bind_hash_and_serializer(self, in)) return -1;

  // The identity the map is made with, or checked against when it is opened.
  Identity given;
  given.serializer = in.serializer != nullptr ? PyUnicode_AsUTF8(in.serializer) : "pickle";
  if (!hash_identity(self, in.hash_function, given.hash_text)) return -1;
  given.hash_id = XXH3_64bits(given.hash_text.data(), given.hash_text.size());

  bool created = false;
  OwnedMap *map = open_map(path, in, given, created);
  if (map == nullptr) return -1;
  self->chm = map;
  if (created && in.options.temporary) map->remove_when_closed(path);
  if (!created && !check_identity(self, map, name, in, given)) {
    release_map(self);
    return -1;
  }
  // A new map's name is its file's path; a named one keeps the caller's object.
  PyObject *new_name = name != Py_None && PyBytes_GET_SIZE(name) != 0
                           ? Py_NewRef(name)
                           : PyBytes_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (new_name == nullptr) return -1;
  Py_XSETREF(self->base.name, new_name);
  return 0;
}

void quillmap_finalize(PyObject *op) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  release_map(as_map(op));
  PyErr_Restore(type, value, tb);
}

void quillmap_dealloc(PyObject *op) {
  PyTypeObject *type = Py_TYPE(op);
  if (type->tp_finalize != nullptr && !PyObject_GC_IsFinalized(op) &&
      type->tp_dealloc == reinterpret_cast<destructor>(quillmap_dealloc)) {
    if (PyObject_CallFinalizerFromDealloc(op) < 0) return;  // resurrected
  }
  PyObject_GC_UnTrack(op);
  QuillmapObject *self = as_map(op);
  release_map(self);  // no-op unless a subclass skipped the finalizer
  if (self->dict != nullptr) PyDict_Clear(self->dict);
  Py_CLEAR(self->serializer);
  Py_CLEAR(self->dict);
  if (PyType_IS_GC(state.base_type)) PyObject_GC_Track(op);  // the base's dealloc untracks
  state.base_type->tp_dealloc(op);
}

int quillmap_traverse(PyObject *op, visitproc visit, void *arg) {
  if (state.base_type->tp_traverse != nullptr) {
    int e = state.base_type->tp_traverse(op, visit, arg);
    if (e) return e;
  }
  QuillmapObject *self = as_map(op);
  Py_VISIT(self->serializer);
  Py_VISIT(self->dict);
  return 0;
}

int quillmap_clear(PyObject *op) {
  if (state.base_type->tp_clear != nullptr) state.base_type->tp_clear(op);
  QuillmapObject *self = as_map(op);
  Py_INCREF(Py_None);
  Py_XSETREF(self->serializer, Py_None);
  // Null, not None: attribute look-up expects a dict or nothing here, and
  // makes a fresh one if the object is used again.
  Py_CLEAR(self->dict);
  return 0;
}

PyMemberDef quillmap_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(QuillmapObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef quillmap_getset[] = {{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                                 {"closed", get_closed, nullptr, closed_doc, nullptr},
                                 {"path", get_path, nullptr, path_doc, nullptr},
                                 {"readonly", get_readonly, nullptr, readonly_doc, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot quillmap_slots[] = {{Py_tp_doc, const_cast<char *>("quillmap(" QUILLMAP_PARAMETERS QUILLMAP_SUMMARY)},
                                {Py_tp_new, reinterpret_cast<void *>(quillmap_new)},
                                {Py_tp_init, reinterpret_cast<void *>(quillmap_init)},
                                {Py_tp_finalize, reinterpret_cast<void *>(quillmap_finalize)},
                                {Py_tp_dealloc, reinterpret_cast<void *>(quillmap_dealloc)},
                                {Py_tp_traverse, reinterpret_cast<void *>(quillmap_traverse)},
                                {Py_tp_clear, reinterpret_cast<void *>(quillmap_clear)},
                                {Py_tp_methods, quillmap_methods},
                                {Py_tp_members, quillmap_members},
                                {Py_tp_getset, quillmap_getset},
                                {Py_tp_repr, reinterpret_cast<void *>(slot_repr)},
                                {Py_tp_iter, reinterpret_cast<void *>(slot_iter)},
                                {Py_mp_length, reinterpret_cast<void *>(slot_length)},
                                {Py_mp_subscript, reinterpret_cast<void *>(slot_subscript)},
                                {Py_mp_ass_subscript, reinterpret_cast<void *>(slot_ass_subscript)},
                                {Py_sq_contains, reinterpret_cast<void *>(slot_contains)},
                                {0, nullptr}};

PyType_Spec quillmap_spec = {
    "fennowick.quillmap.quillmap", sizeof(QuillmapObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, quillmap_slots};

// The __init__ slot wrapper reads its docstring from the slot table entry,
// which is shared by every type; give ours a private copy carrying the
// constructor's documentation.
wrapperbase init_wrapper;

int document_init(PyTypeObject *type) {
  PyObject *w = PyDict_GetItemWithError(type->tp_dict, state.s_init);  // borrowed
  if (w == nullptr) return PyErr_Occurred() ? -1 : 0;
  if (Py_IS_TYPE(w, &PyWrapperDescr_Type)) {
    auto *descr = reinterpret_cast<PyWrapperDescrObject *>(w);
    init_wrapper = *descr->d_base;
    init_wrapper.doc = init_doc;
    descr->d_base = &init_wrapper;
  }
  return 0;
}

// The base type from fennowick.tolvane_base, checked for the layout this
// module was compiled against.
PyTypeObject *import_base(PyObject **base_module) {
  PyObject *mod = PyImport_ImportModule("fennowick.tolvane_base");
  if (mod == nullptr) return nullptr;
  PyObject *t = PyObject_GetAttrString(mod, "tolvane_base");
  if (t == nullptr) {
    Py_DECREF(mod);
    return nullptr;
  }
  if (!PyType_Check(t)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", "fennowick.tolvane_base", "tolvane_base");
    Py_DECREF(t);
    Py_DECREF(mod);
    return nullptr;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(t);
  const Py_ssize_t expected = sizeof(TolvaneBaseObject);
  if (type->tp_basicsize != expected) {
    const char *fmt =
        "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from "
        "PyObject";
    if (type->tp_basicsize < expected) {
      PyErr_Format(PyExc_ValueError, fmt, "fennowick.tolvane_base", "tolvane_base", expected, type->tp_basicsize);
      Py_DECREF(t);
      Py_DECREF(mod);
      return nullptr;
    }
    if (PyErr_WarnFormat(nullptr, 0, fmt, "fennowick.tolvane_base", "tolvane_base", expected, type->tp_basicsize) <
        0) {
      Py_DECREF(t);
      Py_DECREF(mod);
      return nullptr;
    }
  }
  *base_module = mod;
  return type;
}

}  // namespace

void OwnedMap::remove_when_closed(const std::string &path) {
  struct stat st {};
  if (file_handle() < 0 || ::fstat(file_handle(), &st) != 0) return;
  temporary_path_ = path;
  temporary_pid_ = static_cast<long>(::getpid());
  temporary_key_ = MapFileKey{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

void OwnedMap::remove_if_temporary() noexcept {
  if (temporary_path_.empty() || temporary_pid_ != static_cast<long>(::getpid())) return;
  struct stat st {};
  // Renamed or replaced meanwhile: what the path names now is not ours.
  if (::stat(temporary_path_.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_dev) == temporary_key_.dev &&
      static_cast<unsigned long long>(st.st_ino) == temporary_key_.ino)
    ::unlink(temporary_path_.c_str());
}

void release_map(QuillmapObject *self) {
  OwnedMap *map = owned_map(self);
  if (map == nullptr) return;
  self->chm = nullptr;
  if (map->users > 0) {
    map->doomed = true;  // the last MapUse destroys it
    return;
  }
  map->destroy();
  delete map;
}

PyObject *method_reduce(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"__reduce__", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  PyErr_SetString(PyExc_TypeError, pickling_message);
  return nullptr;
}

PyObject *method_setstate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"state"};
  static const Signature sig{"__setstate__", keywords, 1, 1, false};
  PyObject *a[1] = {nullptr};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  PyErr_SetString(PyExc_TypeError, pickling_message);
  return nullptr;
}

// Move the refusals to __reduce__ and __setstate__ unless the type already
// pickles some other way (its own __getstate__ or __reduce_ex__).
int install_pickling(PyTypeObject *type) {
  PyObject *object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
  PyObject *t = reinterpret_cast<PyObject *>(type);
  PyObject *dict = type->tp_dict;
  PyObject *own_getstate = nullptr, *base_getstate = nullptr, *own_reduce_ex = nullptr, *base_reduce_ex = nullptr,
           *own_reduce = nullptr, *base_reduce = nullptr, *own_setstate = nullptr;
  int rc = -1;
  auto optional = [](PyObject *o, const char *name) -> PyObject * {
    PyObject *r = PyObject_GetAttrString(o, name);
    if (r == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return r;
  };
  PyObject *refuse_reduce = PyDict_GetItemString(dict, "__quillmap_reduce__");      // borrowed
  PyObject *refuse_setstate = PyDict_GetItemString(dict, "__quillmap_setstate__");  // borrowed
  do {
    if (refuse_reduce == nullptr || refuse_setstate == nullptr) break;
    own_getstate = optional(t, "__getstate__");
    base_getstate = optional(object, "__getstate__");
    if (PyErr_Occurred()) break;
    if (own_getstate != nullptr && own_getstate != base_getstate) {
      rc = 0;
      break;
    }
    own_reduce_ex = PyObject_GetAttrString(t, "__reduce_ex__");
    base_reduce_ex = own_reduce_ex ? PyObject_GetAttrString(object, "__reduce_ex__") : nullptr;
    if (base_reduce_ex == nullptr) break;
    if (own_reduce_ex != base_reduce_ex) {
      rc = 0;
      break;
    }
    own_reduce = PyObject_GetAttrString(t, "__reduce__");
    base_reduce = own_reduce ? PyObject_GetAttrString(object, "__reduce__") : nullptr;
    if (base_reduce == nullptr) break;
    if (own_reduce == base_reduce || own_reduce == refuse_reduce) {
      if (PyDict_SetItemString(dict, "__reduce__", refuse_reduce) < 0) break;
      if (PyDict_DelItemString(dict, "__quillmap_reduce__") < 0) break;
      own_setstate = optional(t, "__setstate__");
      if (PyErr_Occurred()) break;
      if (own_setstate == nullptr || own_setstate == refuse_setstate) {
        if (PyDict_SetItemString(dict, "__setstate__", refuse_setstate) < 0) break;
        if (PyDict_DelItemString(dict, "__quillmap_setstate__") < 0) break;
      }
    }
    PyType_Modified(type);
    rc = 0;
  } while (false);
  Py_XDECREF(own_getstate);
  Py_XDECREF(base_getstate);
  Py_XDECREF(own_reduce_ex);
  Py_XDECREF(base_reduce_ex);
  Py_XDECREF(own_reduce);
  Py_XDECREF(base_reduce);
  Py_XDECREF(own_setstate);
  if (rc < 0 && !PyErr_Occurred()) {
    PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
  }
  return rc;
}

int setup_type(PyObject *module) {
  PyObject *base_module = nullptr;
  PyTypeObject *base = import_base(&base_module);
  if (base == nullptr) return -1;
  state.hash_key = reinterpret_cast<hash_key_fn>(
      import_function(base_module, "fennowick.tolvane_base", "hash_key", hash_key_signature));
  state.hash_key_bytes = state.hash_key ? reinterpret_cast<hash_key_bytes_fn>(import_function(
                                              base_module, "fennowick.tolvane_base", "hash_key_bytes",
                                              hash_key_bytes_signature))
                                        : nullptr;
  Py_DECREF(base_module);
  if (state.hash_key_bytes == nullptr) {
    Py_DECREF(base);
    return -1;
  }
  state.base_type = base;  // kept for the life of the process

  // No collection while the type is half built.
  const int gc_was_enabled = PyGC_Disable();
  PyObject *t = PyType_FromModuleAndSpec(module, &quillmap_spec, reinterpret_cast<PyObject *>(base));
  if (gc_was_enabled) PyGC_Enable();
  if (t == nullptr) return -1;
  auto *type = reinterpret_cast<PyTypeObject *>(t);
  PyObject *vtable = PyCapsule_New(const_cast<QuillmapVtable *>(&quillmap_vtable), vtable_signature, nullptr);
  if (vtable == nullptr || setup_iterator_type(module) < 0 || document_init(type) < 0 || PyDict_SetItemString(type->tp_dict, vtable_key, vtable) < 0 ||
      install_pickling(type) < 0 || PyModule_AddObjectRef(module, "quillmap", t) < 0) {
    Py_XDECREF(vtable);
    Py_DECREF(t);
    return -1;
  }
  Py_DECREF(vtable);
  PyType_Modified(type);
  state.type = type;  // the reference from creation is kept for the life of the process
  return 0;
}

}  // namespace fennowick::py

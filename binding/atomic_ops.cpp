// Updates of one key that are atomic across processes: compare_and_set, add,
// replace, increment, increment_many, transform, and the dict methods pop and
// setdefault.
//
// Every one is built on one primitive of the map, insert_if (or, for pop,
// remove_if_equal), which looks the key up, decides and writes in one hold of
// the key's bucket lock. What runs under that lock, and nothing else:
//   - the comparison the condition names (absent, present, or stored bytes
//     equal to the expected bytes, compared byte for byte);
//   - for a refused store that asked for it, the copy of the stored value
//     into a new bytes object (PyBytes_FromStringAndSize: an allocation, no
//     Python code), handed back as the value the store lost to;
//   - for increment of an int by an int when the serializer's bytes are ones
//     int_codec reproduces exactly (pickle 4/5, msgpack, decimal text; found
//     once per dumps by probing it): NativeAdd::compute, which decodes the
//     stored int, adds with an overflow check and encodes the result, all in
//     C with no interpreter call. The whole increment is then that one locked
//     step: nothing retries. When compute declines (the stored value is no
//     int of that encoding, or the sum leaves 64 bits) nothing is written and
//     the increment goes the general way below.
// What retries, with the lock let go between attempts: every other
// read-modify-write. increment of anything else (a float, a result past 64
// bits, a serializer int_codec does not reproduce) and transform read the
// stored bytes without the lock, compute the next value with the interpreter
// (loads, the addition or the caller's function, dumps), then store it with
// insert_if only if the stored bytes are still those read; a refused store
// hands back the bytes it lost to and the loop goes again from them.
// pop reads and decodes, then removes only if the bytes are unchanged, and
// goes again otherwise; setdefault reads, then adds only if absent, and when
// that loses (present again) returns the value it lost to, or loops when the
// key went away in between. compare_and_set, add and replace are a single
// insert_if and never retry. Loops check for signals every 16 attempts.
// Python code (loads, dumps, a transform function, __eq__) never runs while a
// bucket lock is held.
//
// Values compare as stored: two values are equal when their serialized bytes
// are, whatever Python's == says.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "binding/args.hpp"
#include "binding/binding.hpp"
#include "binding/errors.hpp"
#include "binding/int_codec.hpp"

namespace fennowick::py {

namespace {

using WriteIf = ConcurrentHashMap_string<1>::WriteIf;
using WriteOutcome = ConcurrentHashMap_string<1>::WriteOutcome;

QuillmapObject *as_map(PyObject *o) noexcept { return reinterpret_cast<QuillmapObject *>(o); }

// An owned reference, released on every way out while the interpreter lock
// is held (see holds_interpreter_lock).
struct Ref {
  PyObject *p = nullptr;
  Ref() = default;
  explicit Ref(PyObject *o) : p(o) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() {
    if (holds_interpreter_lock()) Py_XDECREF(p);
  }
  void reset(PyObject *o = nullptr) {
    PyObject *old = p;
    p = o;
    Py_XDECREF(old);
  }
  PyObject *release() {
    PyObject *o = p;
    p = nullptr;
    return o;
  }
  explicit operator bool() const { return p != nullptr; }
};

// One call's serializer, the key's stored bytes and its hash.
struct KeyOp {
  Ref serializer, dumps, loads, key_bytes;
  long long hash = 0;
  bool text_ok = false;

  bool begin(QuillmapObject *self, PyObject *key) {
    Py_INCREF(self->serializer);
    serializer.reset(self->serializer);
    dumps.reset(codec_attribute(serializer.p, 0));
    if (!dumps) return false;
    text_ok = serializer.p == state.json_module && state.json_module != nullptr;
    PyObject *kb = nullptr, *unused = nullptr;
    const bool ok = encode(self, serializer.p, dumps.p, key, nullptr, kb, unused, hash);
    key_bytes.reset(kb);
    return ok;
  }
  // A value as stored: exact bytes (new reference) or null with an exception.
  PyObject *dump(PyObject *obj) {
    PyObject *b = serialize(dumps.p, obj, text_ok);
    if (b == Py_None) {
      Py_DECREF(b);
      raise_none_not_bytes();
      return nullptr;
    }
    return b;
  }
  PyObject *load(PyObject *bytes) {
    if (!loads) loads.reset(codec_attribute(serializer.p, 1));
    return loads ? deserialize(loads.p, bytes) : nullptr;
  }
};

// insert_if for the serialized key: -1 with an exception set, else the
// outcome. When the key is present and nothing was stored, *lost (if given)
// receives a new bytes object of the value it holds.
int write_if(OwnedMap &map, KeyOp &k, PyObject *value_bytes, WriteIf when, PyObject *expected, PyObject **lost) {
  OwnedMap::Condition cond{when, expected ? data_of(expected) : nullptr, expected ? size_of(expected) : 0};
  PyObject *got = nullptr;
  if (lost != nullptr) {
    cond.current = [](void *context, std::uint64_t length) noexcept -> char * {
      auto *out = static_cast<PyObject **>(context);
      if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return nullptr;
      *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
      return *out ? PyBytes_AS_STRING(*out) : nullptr;
    };
    cond.context = &got;
  }
  WriteOutcome r;
  try {
    r = map.insert_if(data_of(k.key_bytes.p), data_of(value_bytes), size_of(k.key_bytes.p), size_of(value_bytes), k.hash,
                      cond);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    Py_XDECREF(got);
    translate_exception();
    return -1;
  }
  if (lost != nullptr) {
    *lost = got;
  } else {
    Py_XDECREF(got);
  }
  return static_cast<int>(r);
}

PyObject *boolean(bool b) {
  PyObject *r = b ? Py_True : Py_False;
  Py_INCREF(r);
  return r;
}

// The three conditional stores: key plus one or two values.
PyObject *conditional_store(PyObject *self, PyObject *key, PyObject *expected, PyObject *value, WriteIf when) {
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  KeyOp k;
  if (!k.begin(as_map(self), key)) return nullptr;
  Ref expected_bytes;
  if (expected != nullptr) {
    expected_bytes.reset(k.dump(expected));
    if (!expected_bytes) return nullptr;
  }
  Ref value_bytes(k.dump(value));
  if (!value_bytes) return nullptr;
  const int r = write_if(*use.map(), k, value_bytes.p, when, expected_bytes.p, nullptr);
  if (r < 0) return nullptr;
  const bool stored = r == static_cast<int>(WriteOutcome::stored);
  if (stored && when == WriteIf::absent && warn_at_capacity(as_map(self), *use.map()) < 0) return nullptr;
  return boolean(stored);
}

// Read-modify-write of one key: next = step(current value, or the default
// when absent), stored only if the key still holds what was read. Returns
// the value stored (new reference) or null with an exception set.
template <class Step>
PyObject *read_modify_write(QuillmapObject *self, OwnedMap &map, KeyOp &k, PyObject *absent_default, PyObject *key,
                            Step &&step) {
  Ref current;  // the stored bytes the next attempt starts from; null: absent
  {
    PyObject *cur = nullptr;
    const int found = fetch_bytes(map, k.key_bytes.p, k.hash, &cur);
    if (found < 0) return nullptr;
    current.reset(found ? cur : nullptr);
  }
  for (unsigned attempt = 0;; ++attempt) {
    // A long fight for one key stays interruptible.
    if (attempt != 0 && attempt % 16 == 0 && PyErr_CheckSignals() < 0) return nullptr;
    Ref base;
    if (current) {
      base.reset(k.load(current.p));
      if (!base) return nullptr;
    } else if (absent_default != nullptr) {
      Py_INCREF(absent_default);
      base.reset(absent_default);
    } else {
      raise_key_error(key);
      return nullptr;
    }
    Ref next(step(base.p));
    if (!next) return nullptr;
    Ref next_bytes(k.dump(next.p));
    if (!next_bytes) return nullptr;
    const bool was_absent = !current;
    PyObject *lost = nullptr;
    const int r = write_if(map, k, next_bytes.p, was_absent ? WriteIf::absent : WriteIf::equal, current.p, &lost);
    if (r < 0) return nullptr;
    current.reset(lost);  // null when stored or when the key went away
    if (r == static_cast<int>(WriteOutcome::stored)) {
      if (was_absent && warn_at_capacity(self, map) < 0) return nullptr;
      return next.release();
    }
  }
}

bool is_number(PyObject *o) { return PyLong_Check(o) || PyFloat_Check(o); }

bool check_number(const char *function, const char *what, PyObject *o) {
  if (is_number(o)) return true;
  PyErr_Format(PyExc_TypeError, "%s() %s must be int or float, not %.200s", function, what, Py_TYPE(o)->tp_name);
  return false;
}

// Which native int encoding (if any) gives exactly the bytes of this dumps,
// found once per dumps object: every probe must encode to dumps's bytes and
// decode back. The last answer is kept with a reference to its dumps.
struct Probed {
  PyObject *dumps = nullptr;
  int_codec::Kind kind = int_codec::Kind::none;
};
Probed probed;

int_codec::Kind int_kind(KeyOp &k) {
  if (probed.dumps == k.dumps.p) return probed.kind;
  static const std::int64_t probes[] = {0, 1, 2, 127, 128, 255, 256, 300, 32767, 32768, 65535, 65536, 70000,
                                        INT32_MAX, std::int64_t{INT32_MAX} + 1, 0xffffffffLL, 0x100000000LL,
                                        1LL << 40, (1LL << 53) + 1, 123456789012LL, 1LL << 62, INT64_MAX,
                                        -1, -2, -31, -32, -33, -127, -128, -129, -255, -256, -257, -300, -32768,
                                        -32769, -65536, -70000, INT32_MIN, std::int64_t{INT32_MIN} - 1,
                                        -0x100000000LL, -(1LL << 40), -(1LL << 62), INT64_MIN};
  bool fits[std::size(int_codec::kinds)];
  for (bool &f : fits) f = true;
  PyObject *error_type, *error_value, *error_tb;
  PyErr_Fetch(&error_type, &error_value, &error_tb);
  for (const std::int64_t v : probes) {
    Ref obj(PyLong_FromLongLong(v));
    Ref bytes(obj ? serialize(k.dumps.p, obj.p, k.text_ok) : nullptr);
    if (!bytes || !PyBytes_CheckExact(bytes.p)) {
      for (bool &f : fits) f = false;
      break;
    }
    const char *data = PyBytes_AS_STRING(bytes.p);
    const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytes.p));
    for (std::size_t i = 0; i < std::size(int_codec::kinds); ++i) {
      char out[int_codec::max_encoded];
      std::int64_t back = 0;
      const int n = int_codec::encode(int_codec::kinds[i], v, out);
      fits[i] = fits[i] && n >= 0 && static_cast<std::uint64_t>(n) == len && std::memcmp(out, data, len) == 0 &&
                int_codec::decode(int_codec::kinds[i], data, len, back) && back == v;
    }
  }
  PyErr_Clear();  // a dumps that refuses a probe only means: no fast way
  PyErr_Restore(error_type, error_value, error_tb);
  int_codec::Kind kind = int_codec::Kind::none;
  for (std::size_t i = 0; i < std::size(int_codec::kinds); ++i)
    if (fits[i]) {
      kind = int_codec::kinds[i];
      break;
    }
  Py_INCREF(k.dumps.p);
  Py_XSETREF(probed.dumps, k.dumps.p);
  probed.kind = kind;
  return kind;
}

// increment of a stored int by an int, made under the bucket lock.
struct NativeAdd {
  int_codec::Kind kind;
  std::int64_t delta, start, result;
  static std::int64_t compute(void *context, const char *stored, std::uint64_t length, bool present,
                              char *out) noexcept {
    auto *a = static_cast<NativeAdd *>(context);
    std::int64_t v = a->start;
    if (present && !int_codec::decode(a->kind, stored, length, v)) return -1;
    if (__builtin_add_overflow(v, a->delta, &a->result)) return -1;
    return int_codec::encode(a->kind, a->result, out);
  }
};

bool as_int64(PyObject *o, std::int64_t &out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

PyObject *increment_one(QuillmapObject *self, OwnedMap &map, PyObject *key, PyObject *delta, PyObject *dflt,
                        const char *function) {
  KeyOp k;
  if (!k.begin(self, key)) return nullptr;
  // An int added to a stored int of 64 bits: one step under the lock, with
  // the serializer's own bytes. Anything else, or a result past 64 bits,
  // goes the general way below.
  NativeAdd add{int_codec::Kind::none, 0, 0, 0};
  if (as_int64(delta, add.delta) && as_int64(dflt, add.start) && (add.kind = int_kind(k)) != int_codec::Kind::none) {
    OwnedMap::Condition cond{WriteIf::computed};
    cond.compute = &NativeAdd::compute;
    cond.context = &add;
    WriteOutcome r;
    try {
      r = map.insert_if(data_of(k.key_bytes.p), nullptr, size_of(k.key_bytes.p), 0, k.hash, cond);
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      translate_exception();
      return nullptr;
    }
    if (r == WriteOutcome::stored) {
      if (warn_at_capacity(self, map) < 0) return nullptr;
      return PyLong_FromLongLong(add.result);
    }
  }
  return read_modify_write(self, map, k, dflt, key, [&](PyObject *base) -> PyObject * {
    if (!is_number(base)) {
      PyErr_Format(PyExc_TypeError, "%s() needs an int or float value, the key holds %.200s", function,
                   Py_TYPE(base)->tp_name);
      return nullptr;
    }
    return PyNumber_Add(base, delta);
  });
}

}  // namespace

const char compare_and_set_doc[] =
    "compare_and_set($self, key, expected, value)\n--\n\n"
    "compare_and_set(self, key, expected, value) -> bool\n"
    "\n"
    "store value under key only if key is present and its value equals expected, as one atomic step across\n"
    "processes; return whether it stored. Equal means equal as stored: the serializer gives both the same\n"
    "bytes (so under pickle 1 and 1.0 differ, and so may dicts built in another order). Use add() for\n"
    "\"only if absent\".";

const char add_doc[] =
    "add($self, key, value)\n--\n\n"
    "add(self, key, value) -> bool\n"
    "\n"
    "store value under key only if key is absent, atomically across processes; return whether it stored\n"
    "(False: the key was present and keeps its value). Exactly one of many processes adding one key wins.";

const char replace_doc[] =
    "replace($self, key, value)\n--\n\n"
    "replace(self, key, value) -> bool\n"
    "\n"
    "store value under key only if key is present, atomically across processes; return whether it stored\n"
    "(False: the key was absent and stays absent).";

const char increment_doc[] =
    "increment($self, key, delta=1, default=0)\n--\n\n"
    "increment(self, key, delta=1, default=0) -> int | float\n"
    "\n"
    "add delta to the number stored under key (default when key is absent) and return the new value,\n"
    "atomically across processes: concurrent increments of one key are never lost or doubled. Works for\n"
    "int and float values under every serializer. TypeError when delta or default is not an int or float,\n"
    "or the key holds something else. Unlike d[key] = d[key] + delta, which is two separate steps.";

const char increment_many_doc[] =
    "increment_many($self, keys, delta=1, default=0)\n--\n\n"
    "increment_many(self, keys, delta=1, default=0) -> list[int | float]\n"
    "\n"
    "increment(key, delta, default) for every key of an iterable, in order, in one call; return the new\n"
    "values in the same order. Each increment is atomic on its own, the batch is not: an error stops it\n"
    "with the earlier keys incremented.";

const char transform_doc[] =
    "transform($self, key, function, default=...)\n--\n\n"
    "transform(self, key, function, default=<missing>) -> object\n"
    "\n"
    "store function(current value) under key and return it, atomically across processes: when another\n"
    "process changes the key between the read and the store, the store is refused and function runs again\n"
    "on the new value. function may therefore run more than once and must have no side effects; it runs\n"
    "with no lock held. An absent key is passed default; without a default, KeyError. An exception from\n"
    "function propagates and nothing is stored.";

PyObject *method_compare_and_set(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "expected", "value"};
  static const Signature sig{"compare_and_set", keywords, 3, 3};
  PyObject *a[3] = {};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  return conditional_store(self, a[0], a[1], a[2], WriteIf::equal);
}

PyObject *method_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "value"};
  static const Signature sig{"add", keywords, 2, 2};
  PyObject *a[2] = {};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  return conditional_store(self, a[0], nullptr, a[1], WriteIf::absent);
}

PyObject *method_replace(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "value"};
  static const Signature sig{"replace", keywords, 2, 2};
  PyObject *a[2] = {};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  return conditional_store(self, a[0], nullptr, a[1], WriteIf::present);
}

PyObject *method_increment(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "delta", "default"};
  static const Signature sig{"increment", keywords, 3, 1};
  PyObject *a[3] = {nullptr, state.one, state.zero};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_number("increment", "delta", a[1]) || !check_number("increment", "default", a[2])) return nullptr;
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  return increment_one(as_map(self), *use.map(), a[0], a[1], a[2], "increment");
}

PyObject *method_increment_many(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"keys", "delta", "default"};
  static const Signature sig{"increment_many", keywords, 3, 1};
  PyObject *a[3] = {nullptr, state.one, state.zero};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  if (!check_number("increment_many", "delta", a[1]) || !check_number("increment_many", "default", a[2]))
    return nullptr;
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  Ref it(PyObject_GetIter(a[0]));
  if (!it) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  while (PyObject *key = PyIter_Next(it.p)) {
    Ref hold(key);
    Ref v(increment_one(as_map(self), *use.map(), key, a[1], a[2], "increment_many"));
    if (!v || PyList_Append(out.p, v.p) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

PyObject *method_transform(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "function", "default"};
  static const Signature sig{"transform", keywords, 3, 2};
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  if (!PyCallable_Check(a[1])) {
    PyErr_Format(PyExc_TypeError, "transform() function must be callable, not %.200s", Py_TYPE(a[1])->tp_name);
    return nullptr;
  }
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  KeyOp k;
  if (!k.begin(as_map(self), a[0])) return nullptr;
  PyObject *function = a[1];
  return read_modify_write(as_map(self), *use.map(), k, a[2], a[0],
                           [function](PyObject *base) { return PyObject_CallOneArg(function, base); });
}

// pop: read the stored bytes and decode them, then remove the key only if it
// still holds those bytes; when another writer changed it in between, go
// again from what it holds now. A value that does not decode raises with the
// entry left where it is.
PyObject *method_pop(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "default"};
  static const Signature sig{"pop", keywords, 2, 1, false};
  PyObject *a[2] = {nullptr, nullptr};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  KeyOp k;
  if (!k.begin(as_map(self), a[0])) return nullptr;
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt != 0 && attempt % 16 == 0 && PyErr_CheckSignals() < 0) return nullptr;
    PyObject *cur = nullptr;
    const int found = fetch_bytes(*use.map(), k.key_bytes.p, k.hash, &cur);
    if (found < 0) return nullptr;
    if (found == 0) break;
    Ref stored(cur);
    Ref value(k.load(stored.p));
    if (!value) return nullptr;
    WriteOutcome r;
    try {
      r = use.map()->remove_if_equal(data_of(k.key_bytes.p), size_of(k.key_bytes.p), k.hash, data_of(stored.p),
                                     size_of(stored.p));
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      translate_exception();
      return nullptr;
    }
    if (r == WriteOutcome::stored) return value.release();
    if (r == WriteOutcome::key_absent) break;  // removed by another writer: absent
  }
  if (a[1] == nullptr) {
    raise_key_error(a[0]);
    return nullptr;
  }
  Py_INCREF(a[1]);
  return a[1];
}

// setdefault: a read first (a present key is the common case and needs no
// write), then an add that, when it loses, hands back the value it lost to.
PyObject *method_setdefault(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "default"};
  static const Signature sig{"setdefault", keywords, 2, 1, false};
  PyObject *a[2] = {nullptr, Py_None};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  MapUse use(as_map(self));
  if (use.map() == nullptr) return nullptr;
  KeyOp k;
  if (!k.begin(as_map(self), a[0])) return nullptr;
  PyObject *cur = nullptr;
  const int found = fetch_bytes(*use.map(), k.key_bytes.p, k.hash, &cur);
  if (found < 0) return nullptr;
  Ref stored(found ? cur : nullptr);
  Ref value_bytes;
  for (unsigned attempt = 0; !stored; ++attempt) {
    // Absent, then present to the add, then absent again: removed in between.
    if (attempt != 0 && attempt % 16 == 0 && PyErr_CheckSignals() < 0) return nullptr;
    if (!value_bytes) {
      value_bytes.reset(k.dump(a[1]));
      if (!value_bytes) return nullptr;
    }
    PyObject *lost = nullptr;
    const int r = write_if(*use.map(), k, value_bytes.p, WriteIf::absent, nullptr, &lost);
    if (r < 0) return nullptr;
    if (r == static_cast<int>(WriteOutcome::stored)) {
      if (warn_at_capacity(as_map(self), *use.map()) < 0) return nullptr;
      Py_INCREF(a[1]);
      return a[1];
    }
    stored.reset(lost);
  }
  return k.load(stored.p);
}

}  // namespace fennowick::py

// d.lock(key): a lock per key across processes that dies with its holder.
//
// The lock is a kernel byte lock on the map's backing file (shm/byte_lock.hpp
// has the rule): the byte stands for XXH3-64 of the key's serialized bytes,
// so every process that serializes the key alike locks the same byte, and
// two keys share a byte only when their hashes agree modulo 2^61. Waiting is
// a poll with short sleeps (50 us doubling to 2 ms) with the interpreter lock
// given up, so a lock whose holder ended is taken within a few milliseconds,
// a timeout is kept to about that, and Ctrl-C ends the wait.
//
// Advisory: it keeps out other holders of the same key's lock, not the map's
// own reads and writes.
//
// The descriptor a lock is taken through is opened from the map's file as
// shm/ keeps it (a number checked against the file's device and inode, else
// the file's path): user code that closed the map's descriptors, or dup2'ed
// another file onto them, gets the lock of the map file or an error, never a
// lock in the other file that a second holder would not see.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "binding/args.hpp"
#include "binding/binding.hpp"
#include "shm/byte_lock.hpp"
#include "shm/reserve.hpp"

namespace fennowick::py {

namespace {

struct KeyLockObject {
  PyObject_HEAD
  PyObject *map;  // the quillmap whose file holds the byte
  PyObject *key;
  std::uint64_t offset;
  double timeout;  // for `with` and acquire() without one; < 0: wait for ever
  int fd;          // the descriptor that holds the lock, -1 when this object does not hold it
  std::uint64_t epoch;
  FileIdentity file;  // the map file fd was opened for: a released number must still name it
};

PyTypeObject *key_lock_type = nullptr;

KeyLockObject *as_lock(PyObject *o) noexcept { return reinterpret_cast<KeyLockObject *>(o); }

bool held_here(KeyLockObject *l) noexcept { return l->fd >= 0 && l->epoch == byte_lock_epoch(); }

double monotonic() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The key locks this process holds, and the thread that took each. A second
// lock object of the same key (the same byte of the same file: d.lock(k)
// twice, or two maps open on one file) conflicts with the first like any
// other holder, so a thread that waits for a lock it holds itself waits for
// ever: it is told at once instead. Entries of an earlier epoch are locks a
// fork left behind in the parent, not held here.
struct Holding {
  const KeyLockObject *lock;
  FileIdentity file;
  std::uint64_t offset, epoch;
  std::thread::id thread;
};
std::mutex holdings_mutex;  // the interpreter lock is not enough without a GIL
std::vector<Holding> holdings;

// The map file's identity as shm/ keeps it (not what the saved descriptor
// number names now: user code may have given the number to another file).
bool file_identity(KeyLockObject *l, FileIdentity &id) {
  MapUse use(reinterpret_cast<QuillmapObject *>(l->map));
  if (use.map() == nullptr) return false;
  MapFileRef file;
  if (view_file(use.map()->arena_base(), file)) {
    id = file.id;
    return true;
  }
  PyErr_SetFromErrno(PyExc_OSError);
  return false;
}

bool held_by_this_thread(const FileIdentity &id, std::uint64_t offset) {
  const std::scoped_lock guard(holdings_mutex);
  const std::uint64_t now = byte_lock_epoch();
  std::erase_if(holdings, [now](const Holding &h) { return h.epoch != now; });
  return std::any_of(holdings.begin(), holdings.end(), [&](const Holding &h) {
    return h.file == id && h.offset == offset && h.thread == std::this_thread::get_id();
  });
}

void note_held(const KeyLockObject *l, const FileIdentity &id) {
  const std::scoped_lock guard(holdings_mutex);
  holdings.push_back(Holding{l, id, l->offset, l->epoch, std::this_thread::get_id()});
}

void forget_held(const KeyLockObject *l) noexcept {
  const std::scoped_lock guard(holdings_mutex);
  std::erase_if(holdings, [l](const Holding &h) { return h.lock == l; });
}

// Let the lock go, when this object holds it.
void release_held(KeyLockObject *l) noexcept {
  if (held_here(l)) byte_lock_release(l->fd, l->file, l->epoch);
  forget_held(l);
  l->fd = -1;
}

// 1 acquired, 0 not within the time (or busy when not blocking), -1 error.
int acquire(KeyLockObject *l, bool blocking, double timeout) {
  if (held_here(l)) {
    PyErr_SetString(PyExc_RuntimeError, "this lock object already holds its key's lock (the lock is not reentrant)");
    return -1;
  }
  l->fd = -1;
  FileIdentity id;
  if (!file_identity(l, id)) return -1;
  if (blocking && held_by_this_thread(id, l->offset)) {
    PyErr_Format(PyExc_RuntimeError, "this thread already holds the lock of key %R (the lock is not reentrant)", l->key);
    return -1;
  }
  const double deadline = timeout >= 0 ? monotonic() + timeout : 0;
  long sleep_us = 50;
  for (;;) {
    ByteLockTry r;
    int fd = -1;
    {
      MapUse use(reinterpret_cast<QuillmapObject *>(l->map));
      if (use.map() == nullptr) return -1;
      MapFileRef file;
      r = view_file(use.map()->arena_base(), file) ? byte_lock_try(file, l->offset, &fd) : ByteLockTry::failed;
      l->file = file.id;
    }
    if (r == ByteLockTry::acquired) {
      l->fd = fd;
      l->epoch = byte_lock_epoch();
      note_held(l, id);
      return 1;
    }
    if (r == ByteLockTry::failed) {
      PyErr_SetFromErrno(PyExc_OSError);
      return -1;
    }
    if (!blocking) return 0;
    long wait_us = sleep_us;
    if (timeout >= 0) {
      const double left = deadline - monotonic();
      if (left <= 0) return 0;
      if (left * 1e6 < static_cast<double>(wait_us)) wait_us = static_cast<long>(left * 1e6) + 1;
    }
    Py_BEGIN_ALLOW_THREADS
    usleep(static_cast<useconds_t>(wait_us));
    Py_END_ALLOW_THREADS
    if (PyErr_CheckSignals() < 0) return -1;
    if (sleep_us < 2000) sleep_us *= 2;
  }
}

// A timeout argument: None (for ever) or a number of seconds >= 0.
bool to_timeout(PyObject *o, double &out, bool minus_one_is_none) {
  if (o == nullptr || o == Py_None) {
    out = -1;
    return true;
  }
  out = PyFloat_AsDouble(o);
  if (out == -1 && PyErr_Occurred()) return false;
  if (minus_one_is_none && out == -1) return true;
  if (std::isnan(out) || out < 0) {
    PyErr_SetString(PyExc_ValueError, "timeout must be None or a non-negative number of seconds");
    return false;
  }
  return true;
}

PyObject *lock_acquire(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"blocking", "timeout"};
  static const Signature sig{"acquire", keywords, 2, 0};
  PyObject *a[2] = {Py_True, nullptr};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  const int blocking = PyObject_IsTrue(a[0]);
  if (blocking < 0) return nullptr;
  // No timeout given: the one given to lock(), as a with-block waits.
  double timeout = as_lock(self)->timeout;
  if (a[1] != nullptr && !to_timeout(a[1], timeout, true)) return nullptr;
  if (a[1] == nullptr && !blocking) timeout = -1;
  if (!blocking && timeout >= 0) {
    PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    return nullptr;
  }
  const int r = acquire(as_lock(self), blocking != 0, timeout);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *lock_release(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"release", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  KeyLockObject *l = as_lock(self);
  const bool held = held_here(l);
  release_held(l);
  if (!held) {
    PyErr_SetString(PyExc_RuntimeError, "release unlocked lock");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *lock_locked(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"locked", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  KeyLockObject *l = as_lock(self);
  if (held_here(l)) Py_RETURN_TRUE;
  MapUse use(reinterpret_cast<QuillmapObject *>(l->map));
  if (use.map() == nullptr) return nullptr;
  MapFileRef file;
  const int r = view_file(use.map()->arena_base(), file) ? byte_lock_probe(file, l->offset) : -1;
  if (r < 0) return PyErr_SetFromErrno(PyExc_OSError);
  return PyBool_FromLong(r);
}

PyObject *lock_enter(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const Signature sig{"__enter__", nullptr, 0, 0, false};
  if (!parse_vector(sig, args, nargs, kwnames, nullptr)) return nullptr;
  KeyLockObject *l = as_lock(self);
  const int r = acquire(l, true, l->timeout);
  if (r < 0) return nullptr;
  if (r == 0) {
    PyObject *seconds = PyFloat_FromDouble(l->timeout);
    if (seconds != nullptr) {
      PyErr_Format(PyExc_TimeoutError, "key %R not locked within %R s: another holder has it", l->key, seconds);
      Py_DECREF(seconds);
    }
    return nullptr;
  }
  Py_INCREF(self);
  return self;
}

PyObject *lock_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"exc_type", "exc_value", "traceback"};
  static const Signature sig{"__exit__", keywords, 3, 3, false};
  PyObject *a[3] = {};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  release_held(as_lock(self));
  Py_RETURN_FALSE;
}

PyObject *lock_repr(PyObject *self) {
  KeyLockObject *l = as_lock(self);
  return PyUnicode_FromFormat("<quillmap_lock key=%R %s>", l->key, held_here(l) ? "held" : "not held");
}

void lock_dealloc(PyObject *self) {
  KeyLockObject *l = as_lock(self);
  PyObject_GC_UnTrack(self);
  release_held(l);  // dropped while held: released, as a with-block would
  Py_CLEAR(l->map);
  Py_CLEAR(l->key);
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

int lock_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_lock(self)->map);
  Py_VISIT(as_lock(self)->key);
  return 0;
}

int lock_clear(PyObject *self) {
  Py_CLEAR(as_lock(self)->map);
  Py_CLEAR(as_lock(self)->key);
  return 0;
}

PyObject *lock_get_key(PyObject *self, void *) {
  Py_INCREF(as_lock(self)->key);
  return as_lock(self)->key;
}

PyMethodDef lock_methods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(lock_acquire)), METH_FASTCALL | METH_KEYWORDS,
     "acquire($self, blocking=True, timeout=-1)\n--\n\n"
     "acquire(self, blocking=True, timeout=-1) -> bool\n\n"
     "take the key's lock, waiting while another holder (in any process or thread) has it: for ever, at most\n"
     "timeout seconds, or not at all when blocking is false; return whether it was taken. As threading.Lock,\n"
     "but without a timeout it waits as long as the timeout given to lock() (None: for ever), and a thread\n"
     "that already holds the key's lock gets RuntimeError instead of waiting for itself."},
    {"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(lock_release)), METH_FASTCALL | METH_KEYWORDS,
     "release($self, /)\n--\n\nrelease(self) -> None\n\nlet the key's lock go; RuntimeError when this object does not "
     "hold it"},
    {"locked", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(lock_locked)), METH_FASTCALL | METH_KEYWORDS,
     "locked($self, /)\n--\n\nlocked(self) -> bool\n\nwhether anyone (this object included) holds the key's lock now"},
    {"__enter__", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(lock_enter)), METH_FASTCALL | METH_KEYWORDS,
     "__enter__($self, /)\n--\n\n__enter__(self) -> quillmap_lock\n\nacquire with the timeout given to lock(); "
     "TimeoutError when it passes"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(lock_exit)), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n__exit__(self, exc_type, exc_value, traceback) -> "
     "bool\n\nrelease; exceptions propagate"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef lock_getset[] = {{"key", lock_get_key, nullptr, "the key this lock stands for", nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot lock_slots[] = {
    {Py_tp_doc, const_cast<char *>("a per-key lock across processes, made by quillmap.lock(key); see its docs")},
    {Py_tp_methods, lock_methods},
    {Py_tp_getset, lock_getset},
    {Py_tp_repr, reinterpret_cast<void *>(lock_repr)},
    {Py_tp_dealloc, reinterpret_cast<void *>(lock_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(lock_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(lock_clear)},
    {0, nullptr}};

PyType_Spec lock_spec = {"fennowick.quillmap.quillmap_lock", sizeof(KeyLockObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                             Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         lock_slots};

}  // namespace

const char lock_doc[] =
    "lock($self, key, timeout=None)\n--\n\n"
    "lock(self, key, timeout=None) -> quillmap_lock\n"
    "\n"
    "a lock for key shared by every process and thread that has this map open, for critical sections of\n"
    "several steps:\n"
    "\n"
    "    with d.lock(key, timeout=5):\n"
    "        ...  # nobody else inside a d.lock(key) block meanwhile\n"
    "\n"
    "The with-block waits at most timeout seconds (None: for ever; TimeoutError then) and releases when it\n"
    "ends. The lock is held by the kernel for the holding process: when that process dies in any way\n"
    "(even SIGKILL) it is released at once, with no lease to run out, and the next waiter takes it within\n"
    "milliseconds. A forked child does not inherit it. Not reentrant: another thread or process waits for the\n"
    "holder, and the holding thread itself gets RuntimeError (acquire(blocking=False) returns False), where it\n"
    "would wait for itself. acquire() without a timeout waits as long as the with-block. Advisory: it\n"
    "excludes other holders of the same key's lock, not plain reads\n"
    "and writes of the map, so every writer of the key must take it. Keys whose serialized bytes hash alike\n"
    "modulo 2^61 share one lock (harmless but for the wait). acquire(), release() and locked() work as on\n"
    "threading.Lock.";

PyObject *method_lock(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const keywords[] = {"key", "timeout"};
  static const Signature sig{"lock", keywords, 2, 1};
  PyObject *a[2] = {nullptr, Py_None};
  if (!parse_vector(sig, args, nargs, kwnames, a)) return nullptr;
  double timeout;
  if (!to_timeout(a[1], timeout, false)) return nullptr;
  auto *q = reinterpret_cast<QuillmapObject *>(self);
  if (owned_map(q) == nullptr) {
    PyErr_SetString(PyExc_ValueError, closed_message);
    return nullptr;
  }
  PyObject *serializer = q->serializer;
  Py_INCREF(serializer);
  PyObject *dumps = codec_attribute(serializer, 0);
  PyObject *key_bytes = dumps ? serialize(dumps, a[0], serializer == state.json_module && serializer != nullptr)
                              : nullptr;
  Py_XDECREF(dumps);
  Py_DECREF(serializer);
  if (key_bytes == nullptr) return nullptr;
  if (key_bytes == Py_None) {
    Py_DECREF(key_bytes);
    raise_none_not_bytes();
    return nullptr;
  }
  const std::uint64_t h = XXH3_64bits(PyBytes_AS_STRING(key_bytes), static_cast<size_t>(PyBytes_GET_SIZE(key_bytes)));
  Py_DECREF(key_bytes);
  auto *l = PyObject_GC_New(KeyLockObject, key_lock_type);
  if (l == nullptr) return nullptr;
  Py_INCREF(self);
  l->map = self;
  Py_INCREF(a[0]);
  l->key = a[0];
  l->offset = key_lock_offset(h);
  l->timeout = timeout;
  l->fd = -1;
  l->epoch = 0;
  l->file = FileIdentity{};
  PyObject_GC_Track(reinterpret_cast<PyObject *>(l));
  return reinterpret_cast<PyObject *>(l);
}

int setup_key_lock_type(PyObject *module) {
  if (key_lock_type != nullptr) return PyModule_AddObjectRef(module, "quillmap_lock", reinterpret_cast<PyObject *>(key_lock_type));
  PyObject *t = PyType_FromModuleAndSpec(module, &lock_spec, nullptr);
  if (t == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "quillmap_lock", t) < 0) {
    Py_DECREF(t);
    return -1;
  }
  key_lock_type = reinterpret_cast<PyTypeObject *>(t);  // kept for the life of the process
  return 0;
}

}  // namespace fennowick::py

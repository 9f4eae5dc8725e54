// Translation of the core's exceptions into Python's.
//
// The core names what went wrong by its kind (shm/errors.hpp); one row per
// kind below says which Python class it becomes and whether it is raised as
// an OSError too (when the operating system said why). An exception without
// a kind (a library's std::bad_alloc, a std::system_error) is translated by
// its standard class, most-derived first. The message is always the core's
// own text; nothing here reads it to decide anything.
#include "binding/errors.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "map/string/string_map.hpp"
#include "shm/reserve.hpp"

namespace fennowick::py {

namespace {

// A failure of the operating system is raised as the OSError subclass its
// errno selects (PermissionError, FileNotFoundError, OSError with EMFILE, ...)
// and as the type such failures were raised as before, through a class
// derived from both: existing except clauses keep catching it. One class per
// pair, made on first use and kept in `classes`.
// The classes are made by fennowick._errors (a module that imports nothing
// of the package): with `plain`, str() and repr() stay those of the old type
// (messages that embed them, such as the expansion's report of a worker's
// error, read as before); every class is published as an attribute of
// fennowick.quillmap and pickles (a worker's exception crosses back to the
// parent), errno and filename with it.
PyObject *errors_module = nullptr;  // fennowick._errors, from setup_errors on

// A serializer package that is not installed: raised as ModuleNotFoundError
// since the message says how to install it, and as the NameError it was
// raised as before, so that either except clause catches it. The two have
// different instance layouts, so no class can derive from both; this one
// derives from ModuleNotFoundError (the larger layout, whose `name` it
// shares) and lists NameError in its method resolution order, which is what
// except clauses and isinstance() consult. NameError adds no method or slot
// of its own that could read past an ImportError's fields (its one member,
// `name`, comes later in the order than ImportError's). Made once per process.
PyObject *serializer_error = nullptr;

int setup_serializer_error(PyObject *module) {
  if (serializer_error == nullptr) {
    PyObject *cls = PyErr_NewExceptionWithDoc(
        "fennowick.quillmap.SerializerNotFoundError",
        "A serializer package that is not installed: a ModuleNotFoundError and a NameError.",
        PyExc_ModuleNotFoundError, nullptr);
    if (cls == nullptr) return -1;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    PyObject *mro = type->tp_mro;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    PyObject *extended = PyTuple_New(n + 1);
    if (extended == nullptr) {
      Py_DECREF(cls);
      return -1;
    }
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *base = PyTuple_GET_ITEM(mro, i);
      Py_INCREF(base);
      PyTuple_SET_ITEM(extended, j++, base);
      if (base == PyExc_ImportError) {
        Py_INCREF(PyExc_NameError);
        PyTuple_SET_ITEM(extended, j++, PyExc_NameError);
      }
    }
    if (j != n + 1) {  // no ImportError in the order: never on a CPython that has ModuleNotFoundError
      Py_DECREF(extended);
      Py_DECREF(cls);
      PyErr_SetString(PyExc_SystemError, "ModuleNotFoundError does not derive from ImportError");
      return -1;
    }
    type->tp_mro = extended;
    Py_DECREF(mro);
    PyType_Modified(type);
    serializer_error = cls;  // kept for the life of the process
  }
  return PyModule_AddObjectRef(module, "SerializerNotFoundError", serializer_error);
}

PyObject *both_class(PyObject *os_type, PyObject *old_type, bool plain_str) {
  static PyObject *classes = nullptr, *make = nullptr;
  if (classes == nullptr && (classes = PyDict_New()) == nullptr) return nullptr;
  if (make == nullptr && (make = PyObject_GetAttrString(errors_module, "_make")) == nullptr) return nullptr;
  PyObject *key = PyTuple_Pack(3, os_type, old_type, plain_str ? Py_True : Py_False);
  if (key == nullptr) return nullptr;
  PyObject *cls = PyDict_GetItemWithError(classes, key);
  if (cls != nullptr || PyErr_Occurred()) {
    Py_DECREF(key);
    Py_XINCREF(cls);
    return cls;
  }
  // MapFileNotFoundError (the file cannot be looked at: RuntimeError before),
  // MappingPermissionError (it cannot be opened, made or mapped: MemoryError).
  const std::string name = std::string(plain_str ? "Map" : "Mapping") + reinterpret_cast<PyTypeObject *>(os_type)->tp_name;
  cls = PyObject_CallFunction(make, "OOOs", os_type, old_type, plain_str ? Py_True : Py_False, name.c_str());
  if (cls != nullptr && PyDict_SetItem(classes, key, cls) < 0) Py_CLEAR(cls);
  Py_DECREF(key);
  return cls;
}

// Raise (errno, text, path) as both the OSError of that errno and `old_type`;
// `message`, when given, is the exception's str() (errno, strerror and
// filename are set all the same).
void raise_os(int err, const std::string &path, const char *text, PyObject *old_type, const char *message) {
  PyObject *plain = PyObject_CallFunction(PyExc_OSError, "is", err, std::strerror(err));
  if (plain == nullptr) return;
  PyObject *os_type = reinterpret_cast<PyObject *>(Py_TYPE(plain));
  Py_INCREF(os_type);
  Py_DECREF(plain);
  PyObject *cls = both_class(os_type, old_type, message != nullptr);
  Py_DECREF(os_type);
  if (cls == nullptr) return;
  PyObject *filename = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  PyObject *exc = nullptr;
  if (filename != nullptr) {
    exc = message != nullptr ? PyObject_CallFunction(cls, "s", message)
                             : PyObject_CallFunction(cls, "isO", err, text, filename);
    if (exc != nullptr && message != nullptr) {
      PyObject *number = PyLong_FromLong(err);
      PyObject *strerror = PyUnicode_FromString(std::strerror(err));
      const bool ok = number && strerror && PyObject_SetAttrString(exc, "errno", number) == 0 &&
                      PyObject_SetAttrString(exc, "strerror", strerror) == 0 &&
                      PyObject_SetAttrString(exc, "filename", filename) == 0;
      Py_XDECREF(number);
      Py_XDECREF(strerror);
      if (!ok) Py_CLEAR(exc);
    }
  }
  Py_XDECREF(filename);
  Py_DECREF(cls);
  if (exc == nullptr) return;
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

// How a kind reaches Python. `python`: the class (null: the one the standard
// exception's class gives, for kinds thrown as more than one); `os`: raised
// as the OSError of its errno too when it carries one, `plain` keeping the
// message as str().
enum class AsOs : unsigned char { never, both, both_plain };
struct KindRow {
  ErrorKind kind;
  PyObject *const *python;
  AsOs os;
};

const KindRow kind_rows[] = {
    {ErrorKind::bad_argument, &PyExc_ValueError, AsOs::never},
    {ErrorKind::not_found, &PyExc_RuntimeError, AsOs::both_plain},
    {ErrorKind::permission, &PyExc_RuntimeError, AsOs::both_plain},
    {ErrorKind::not_a_map, &PyExc_RuntimeError, AsOs::never},
    {ErrorKind::cut_short, &PyExc_RuntimeError, AsOs::never},
    {ErrorKind::damaged, &PyExc_RuntimeError, AsOs::never},
    {ErrorKind::arena_full, &PyExc_RuntimeError, AsOs::never},
    {ErrorKind::file_space, nullptr, AsOs::both},  // RuntimeError in use, MemoryError when making the map
    {ErrorKind::mapping, nullptr, AsOs::both},     // MemoryError making or opening the file
    {ErrorKind::no_memory, nullptr, AsOs::never},
    {ErrorKind::read_only, &PyExc_PermissionError, AsOs::never},
    {ErrorKind::too_many_views, &PyExc_RuntimeError, AsOs::never},
};

// The Python class of a standard exception without a kind (and of a kind
// whose row leaves it to the standard class).
PyObject *standard_class(const std::exception &e) {
  if (dynamic_cast<const std::bad_alloc *>(&e)) return PyExc_MemoryError;
  if (dynamic_cast<const std::bad_cast *>(&e) || dynamic_cast<const std::bad_typeid *>(&e)) return PyExc_TypeError;
  if (dynamic_cast<const std::domain_error *>(&e) || dynamic_cast<const std::invalid_argument *>(&e))
    return PyExc_ValueError;
  if (dynamic_cast<const std::ios_base::failure *>(&e)) return PyExc_OSError;
  if (dynamic_cast<const std::out_of_range *>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error *>(&e)) return PyExc_OverflowError;
  if (dynamic_cast<const std::range_error *>(&e) || dynamic_cast<const std::underflow_error *>(&e))
    return PyExc_ArithmeticError;
  return PyExc_RuntimeError;
}

ErrorKind raise_by_kind(const std::exception &e) {
  const KindOfError *info = kind_info(e);
  const KindRow *row = nullptr;
  for (const KindRow &r : kind_rows)
    if (info != nullptr && r.kind == info->kind()) row = &r;
  PyObject *python = row != nullptr && row->python != nullptr ? *row->python : standard_class(e);
  if (row != nullptr && row->os != AsOs::never && info->error_number() != 0) {
    const bool plain = row->os == AsOs::both_plain;
    raise_os(info->error_number(), info->path(), e.what(), python, plain ? e.what() : nullptr);
  } else {
    PyErr_SetString(python, e.what());
  }
  return info != nullptr ? info->kind() : ErrorKind::unknown;
}

// Advice for a map file that could not be opened or made, by kind (and, for
// the operating system's refusals, by the OSError class raised).
std::string file_note(ErrorKind kind, PyObject *value, const char *where, bool creating) {
  const std::string at(where);
  switch (kind) {
  case ErrorKind::permission:
    return "this user may neither write nor read " + at +
           ": its owner can let others read it (make it with quillmap(..., mode=0o644), or chmod it), and they "
           "open it with readonly=True";
  case ErrorKind::cut_short:
    return at + " is not a map file: an empty or cut-short file; remove it, and let "
                "quillmap(name=..., create=True) make the map there";
  case ErrorKind::not_a_map:
    return at + " is not a map file: a file of another kind, or a damaged map (`quillmap check` says which)";
  default:
    break;
  }
  if (PyErr_GivenExceptionMatches(value, PyExc_FileExistsError))
    return "a file is already at " + at +
           ": open it (create=True without exclusive=True opens a map that is there), or remove it first";
  if (PyErr_GivenExceptionMatches(value, PyExc_FileNotFoundError))
    return "no map file at " + at +
           (creating ? ": its directory must exist" : ": check the path, or pass create=True to make the map there");
  if (PyErr_GivenExceptionMatches(value, PyExc_PermissionError))
    return "this user may not open " + at +
           " for writing: to read the map, open it with readonly=True; to change it, ask for write permission";
  return "while opening the map file " + at;
}

// Whether a failure of this kind concerns the file: those about the
// arguments or the process's own memory carry no file note.
bool about_the_file(ErrorKind kind) noexcept {
  return kind != ErrorKind::bad_argument && kind != ErrorKind::no_memory;
}

}  // namespace

int setup_errors(PyObject *module) {
  if (errors_module == nullptr && (errors_module = PyImport_ImportModule("fennowick._errors")) == nullptr) return -1;
  PyObject *r = PyObject_CallMethod(errors_module, "_attach", "O", module);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return setup_serializer_error(module);
}

PyObject *serializer_not_found_class() noexcept { return serializer_error; }

void note_file_error(const std::string &path, bool creating, ErrorKind kind) {
  if (!PyErr_Occurred() || !about_the_file(kind)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject *filename = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (filename == nullptr || value == nullptr) {
    Py_XDECREF(filename);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject *shown = PyObject_Repr(filename);
  const char *where = shown ? PyUnicode_AsUTF8(shown) : nullptr;
  PyErr_Clear();
  const std::string note = where != nullptr ? file_note(kind, value, where, creating) : "while opening a map file";
  Py_XDECREF(shown);
  // OSErrors carry the path already; the others get it as `filename` too.
  if (!PyErr_GivenExceptionMatches(value, PyExc_OSError) && PyObject_SetAttrString(value, "filename", filename) < 0)
    PyErr_Clear();
  Py_DECREF(filename);
  PyObject *r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

ErrorKind translate_exception() {
  if (PyErr_Occurred()) return ErrorKind::unknown;
  try {
    throw;
  } catch (const std::exception &e) {
    return raise_by_kind(e);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
  return ErrorKind::unknown;
}

ErrorKind translate_exception(const ConcurrentHashMap_string<1> &map) {
  const ErrorKind kind = translate_exception();
  if (kind != ErrorKind::arena_full || !PyErr_Occurred()) return kind;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const std::string path = reserve_file_path(map.arena_base());
  const std::string text = "the map in " + (path.empty() ? std::string("its file") : path) + " is full: its arena of " +
                           std::to_string(map.shape().arena_size) +
                           " bytes has no room for this entry; remove entries, or copy them into a map made "
                           "with a larger size (quillmap(size=...))";
  PyObject *r = value ? PyObject_CallMethod(value, "add_note", "s", text.c_str()) : nullptr;
  if (r == nullptr) PyErr_Clear();  // no note: the error itself still stands
  Py_XDECREF(r);
  PyErr_Restore(type, value, traceback);
  return kind;
}

}  // namespace fennowick::py

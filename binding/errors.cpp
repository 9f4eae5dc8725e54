// Translation table from the core's standard exceptions to Python's.
//
// The core throws only standard exceptions with fixed texts; the kind says
// what went wrong (bad_alloc: no memory or no mapping, invalid_argument: a
// parameter the map refuses, out_of_range: an offset outside the arena,
// runtime_error: everything the region layer reports), so the table keys on
// the kind and keeps the text. Rows are tried most-derived first.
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
// The classes are made by a few lines of Python: with `plain`, str() and
// repr() stay those of the old type (messages that embed them, such as the
// expansion's report of a worker's error, read as before); every class is
// reachable as an attribute of fennowick.quillmap so that it pickles (a
// worker's exception crosses back to the parent), errno and filename with it.
const char factory_source[] = R"py(
from fennowick._errors import _make
)py";

PyObject *both_class(PyObject *os_type, PyObject *old_type, bool plain_str) {
  static PyObject *classes = nullptr, *make = nullptr;
  if (classes == nullptr && (classes = PyDict_New()) == nullptr) return nullptr;
  if (make == nullptr) {
    PyObject *globals = PyDict_New();
    if (globals == nullptr) return nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
      Py_DECREF(globals);
      return nullptr;
    }
    PyObject *r = PyRun_String(factory_source, Py_file_input, globals, globals);
    Py_XDECREF(r);
    make = r ? PyDict_GetItemString(globals, "_make") : nullptr;
    Py_XINCREF(make);
    Py_DECREF(globals);
    if (make == nullptr) return nullptr;
  }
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

}  // namespace

void note_file_error(const std::string &path, bool creating) {
  if (!PyErr_Occurred()) return;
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
  std::string note;
  std::string text;
  if (PyObject *s = PyObject_Str(value)) {
    if (const char *t = PyUnicode_AsUTF8(s)) text = t;
    Py_DECREF(s);
  }
  PyErr_Clear();
  if (where == nullptr) {
    note = "while opening a map file";
  } else if (PyErr_GivenExceptionMatches(value, PyExc_FileExistsError)) {
    note = std::string("a file is already at ") + where +
           ": open it (create=True without exclusive=True opens a map that is there), or remove it first";
  } else if (PyErr_GivenExceptionMatches(value, PyExc_FileNotFoundError)) {
    note = std::string("no map file at ") + where +
           (creating ? ": its directory must exist" : ": check the path, or pass create=True to make the map there");
  } else if (PyErr_GivenExceptionMatches(value, PyExc_PermissionError)) {
    note = std::string("this user may not open ") + where +
           " for writing: to read the map, open it with readonly=True; to change it, ask for write permission";
  } else if (text.find("not a map file") != std::string::npos) {
    note = std::string(where) + " is not a map file" +
           (text.find("too short") != std::string::npos
                ? ": an empty or cut-short file; remove it, and let quillmap(name=..., create=True) make the map there"
                : ": a file of another kind, or a damaged map (`quillmap check` says which)");
  } else {
    note = std::string("while opening the map file ") + where;
  }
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

void translate_exception() {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const file_space_error &e) {
    // The file system is full: an OSError with its errno and the file, and
    // a RuntimeError as such failures were raised before.
    raise_os(e.error_number(), e.path(), e.what(), PyExc_RuntimeError, nullptr);
  } catch (const file_open_error &e) {
    // No descriptor of the map file to be had (none free, say): an OSError
    // with its errno and the file, and a RuntimeError as it was raised before.
    raise_os(e.error_number(), e.path(), e.what(), PyExc_RuntimeError, nullptr);
  } catch (const read_only_view_error &e) {
    PyErr_SetString(PyExc_PermissionError, e.what());
  } catch (const bad_allocation_os &e) {
    raise_os(e.error_number(), e.path(), e.what(), PyExc_MemoryError, nullptr);
  } catch (const file_status_error &e) {
    raise_os(e.error_number(), e.path(), e.what(), PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc &e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast &e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid &e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error &e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument &e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure &e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range &e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error &e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error &e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error &e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

void translate_exception(const ConcurrentHashMap_string<1> &map) {
  if (PyErr_Occurred()) return;
  bool arena_full = false;
  try {
    throw;
  } catch (const file_space_error &) {
  } catch (const std::runtime_error &e) {
    arena_full = std::strcmp(e.what(), std::strerror(ENOMEM)) == 0;
  } catch (...) {
  }
  translate_exception();
  if (!arena_full || !PyErr_ExceptionMatches(PyExc_RuntimeError)) return;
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
}

}  // namespace fennowick::py

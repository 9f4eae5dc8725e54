// The one place where a C++ exception becomes a Python exception.
#pragma once

#include <cxxabi.h>

#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "shm/errors.hpp"

namespace fennowick {
template <int Shared> class ConcurrentHashMap_string;
}

namespace fennowick::py {

// Call only inside a catch block. When a Python exception is already pending
// it is left as it is (it explains the failure better than the C++ one);
// otherwise the caught exception is translated by its kind, its what() text
// becoming the message.
//
// Never with abi::__forced_unwind: every catch (...) of the binding first
// lets that one through (catch (abi::__forced_unwind &) { throw; }). CPython
// ends a daemon thread that waits for the interpreter lock during shutdown
// with pthread_exit, which unwinds the thread's stack like an exception; it
// must reach the thread's start so that the core's lock guards on the way
// release what the thread holds. Swallowing it aborts the process, and so
// does meeting a noexcept frame: no function of the binding that can wait
// or run Python code is noexcept.
//
// Returns the kind of the exception translated (ErrorKind::unknown for one
// without a kind, and when a Python exception was already pending).
ErrorKind translate_exception();

// With an exception of kind `kind` pending from opening or making the map
// file `path`: a PEP 678 note naming the file and saying what to do, and
// `filename` set on an exception that is no OSError. The message itself
// stays as it is. Nothing for a kind that is not about the file (a refused
// argument, the process's own memory): such a message stays exactly the
// system's text, with no file attached.
void note_file_error(const std::string &path, bool creating, ErrorKind kind);

// The same for an operation on `map`: a full arena (RuntimeError "Cannot
// allocate memory", the type and text callers of the format expect) gets a
// note (PEP 678) naming the map's file and what to do.
ErrorKind translate_exception(const ConcurrentHashMap_string<1> &map);

// At module set-up: the exception classes made on demand (fennowick._errors)
// are published on `module` from now on, and SerializerNotFoundError is made.
int setup_errors(PyObject *module);

// SerializerNotFoundError (borrowed; null before setup_errors).
PyObject *serializer_not_found_class() noexcept;

}  // namespace fennowick::py

// The pickles of single atoms (None, bool, int, float, str, bytes) made and
// read natively, so that the commonest keys and values skip the pickler's
// and unpickler's set-up, which costs more than the map's own lookup.
//
// Taken only where it cannot be told apart: the serializer's dumps (loads)
// must be the very function of the interpreter's _pickle module, called as
// the map calls it (one argument, the default protocol), and at import the
// native bytes are compared with that dumps for every boundary of every
// encoding (lengths, frames, integer widths). Any difference, and the fast
// way is off for the life of the interpreter. Anything else (a subclass, a
// container, a str that does not encode as UTF-8, a long payload) is
// declined and goes to the serializer as before.
#pragma once

#include "binding/capi.hpp"

namespace fennowick::py::pickle_atoms {

// Captures _pickle's dumps and loads and probes them; on any mismatch (or a
// missing _pickle) the fast way stays off. -1 only with an error set.
int setup();
void clear();

// The pickled bytes of `obj` (a new reference) when `dumps` is _pickle.dumps
// and `obj` is an atom encoded here. nullptr without an error: declined, call
// dumps. nullptr with an error: out of memory.
PyObject *dumps(PyObject *dumps, PyObject *obj);

// The object `loads(data)` gives, when `loads` is _pickle.loads and `data` is
// exactly the pickle of one atom. nullptr without an error: declined, call
// loads.
PyObject *loads(PyObject *loads, const char *data, Py_ssize_t length);

// Whether the fast way is on (for tests and the benchmark report).
bool enabled() noexcept;

}  // namespace fennowick::py::pickle_atoms

// Single atoms pickled and unpickled natively (pickle_atoms.hpp).
//
// The bytes are those of the pickler at protocol 4 or 5 for one object:
//   PROTO p, [FRAME n: when the body has 4 bytes or more], opcode and
//   argument, [MEMOIZE: after a str or bytes], STOP
// with the integer opcodes (int_codec writes and reads those), BINFLOAT
// (big-endian double), SHORT_BINUNICODE / BINUNICODE (UTF-8), SHORT_BINBYTES /
// BINBYTES and NONE, NEWTRUE, NEWFALSE. Payloads are kept well below the 64 KiB at which the
// pickler moves a payload out of its frame.
#include "binding/pickle_atoms.hpp"

#include <cmath>
#include <cstdint>

#include "binding/int_codec.hpp"

namespace fennowick::py::pickle_atoms {

namespace {

using u8 = unsigned char;
using u64 = std::uint64_t;

constexpr Py_ssize_t max_payload = 8192;
constexpr u8 PROTO = 0x80, FRAME = 0x95, MEMOIZE = 0x94, STOP = '.';
constexpr u8 NONE = 'N', NEWTRUE = 0x88, NEWFALSE = 0x89, BINFLOAT = 'G', SHORT_BINUNICODE = 0x8c, BINUNICODE = 'X', SHORT_BINBYTES = 'C', BINBYTES = 'B';

PyObject *fast_dumps = nullptr;  // strong: _pickle.dumps
PyObject *fast_loads = nullptr;  // strong: _pickle.loads
int protocol = 0;
bool on = false;

using int_codec::load_le;
using int_codec::store_le;

int_codec::Kind int_kind() noexcept { return protocol == 5 ? int_codec::Kind::pickle5 : int_codec::Kind::pickle4; }

// PROTO, FRAME when due, then the body: `head` (opcode and argument),
// `payload`, MEMOIZE if asked, STOP.
PyObject *framed(const char *head, int head_len, const char *payload, Py_ssize_t payload_len, bool memoize) {
  const Py_ssize_t body = head_len + payload_len + (memoize ? 1 : 0) + 1;
  const Py_ssize_t total = 2 + (body >= 4 ? 9 : 0) + body;
  PyObject *r = PyBytes_FromStringAndSize(nullptr, total);
  if (r == nullptr) return nullptr;
  char *o = PyBytes_AS_STRING(r);
  *o++ = static_cast<char>(PROTO);
  *o++ = static_cast<char>(protocol);
  if (body >= 4) {
    *o++ = static_cast<char>(FRAME);
    store_le(o, static_cast<u64>(body), 8);
    o += 8;
  }
  std::memcpy(o, head, static_cast<std::size_t>(head_len));
  o += head_len;
  if (payload_len) std::memcpy(o, payload, static_cast<std::size_t>(payload_len));
  o += payload_len;
  if (memoize) *o++ = static_cast<char>(MEMOIZE);
  *o = static_cast<char>(STOP);
  return r;
}

PyObject *counted(u8 short_op, u8 long_op, const char *payload, Py_ssize_t len) {
  char head[5];
  int h = 0;
  if (len < 256) {
    head[h++] = static_cast<char>(short_op);
    head[h++] = static_cast<char>(len);
  } else {
    head[h++] = static_cast<char>(long_op);
    store_le(head + h, static_cast<u64>(len), 4);
    h += 4;
  }
  return framed(head, h, payload, len, true);
}

PyObject *encode(PyObject *obj) {
  PyTypeObject *t = Py_TYPE(obj);
  if (t == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return nullptr;
    char out[int_codec::max_encoded];
    const int n = int_codec::encode(int_kind(), v, out);
    return PyBytes_FromStringAndSize(out, n);
  }
  if (t == &PyUnicode_Type) {
    if (PyUnicode_IS_ASCII(obj)) {
      const Py_ssize_t len = PyUnicode_GET_LENGTH(obj);
      if (len > max_payload) return nullptr;
      return counted(SHORT_BINUNICODE, BINUNICODE, static_cast<const char *>(PyUnicode_DATA(obj)), len);
    }
    if (PyUnicode_GET_LENGTH(obj) > max_payload) return nullptr;
    PyObject *utf8 = PyUnicode_AsUTF8String(obj);
    if (utf8 == nullptr) {
      // A lone surrogate: the pickler's own "surrogatepass" rule decides.
      if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) PyErr_Clear();
      return nullptr;
    }
    PyObject *r = PyBytes_GET_SIZE(utf8) > max_payload
                      ? nullptr
                      : counted(SHORT_BINUNICODE, BINUNICODE, PyBytes_AS_STRING(utf8), PyBytes_GET_SIZE(utf8));
    Py_DECREF(utf8);
    return r;
  }
  if (t == &PyBytes_Type) {
    const Py_ssize_t len = PyBytes_GET_SIZE(obj);
    if (len > max_payload) return nullptr;
    return counted(SHORT_BINBYTES, BINBYTES, PyBytes_AS_STRING(obj), len);
  }
  if (t == &PyFloat_Type) {
    char head[9];
    head[0] = static_cast<char>(BINFLOAT);
    if (PyFloat_Pack8(PyFloat_AS_DOUBLE(obj), head + 1, 0) < 0) return nullptr;
    return framed(head, 9, nullptr, 0, false);
  }
  char op;
  if (obj == Py_None) {
    op = static_cast<char>(NONE);
  } else if (obj == Py_True) {
    op = static_cast<char>(NEWTRUE);
  } else if (obj == Py_False) {
    op = static_cast<char>(NEWFALSE);
  } else {
    return nullptr;
  }
  return framed(&op, 1, nullptr, 0, false);
}

PyObject *decode(const char *p, Py_ssize_t n) {
  // Integers as increment() reads them in place (any protocol's PROTO, the
  // frame optional, no MEMOIZE, which the pickler never writes after one).
  if (std::int64_t v; int_codec::decode(int_kind(), p, static_cast<u64>(n), v)) return PyLong_FromLongLong(v);
  if (n < 4 || static_cast<u8>(p[0]) != PROTO || static_cast<u8>(p[1]) < 2 || static_cast<u8>(p[1]) > 5)
    return nullptr;
  Py_ssize_t at = 2;
  if (static_cast<u8>(p[at]) == FRAME) {  // the frame covers exactly the rest
    if (n - at < 9 || load_le(p + at + 1, 8) != static_cast<u64>(n - at - 9)) return nullptr;
    at += 9;
  }
  auto have = [&](Py_ssize_t k) { return n - at >= k; };
  if (!have(2)) return nullptr;  // an opcode and at least STOP
  const u8 op = static_cast<u8>(p[at++]);
  PyObject *r;
  switch (op) {
    case NONE: r = Py_NewRef(Py_None); break;
    case NEWTRUE: r = Py_NewRef(Py_True); break;
    case NEWFALSE: r = Py_NewRef(Py_False); break;
    case BINFLOAT: {
      if (!have(8)) return nullptr;
      const double d = PyFloat_Unpack8(p + at, 0);
      if (d == -1.0 && PyErr_Occurred()) return nullptr;
      r = PyFloat_FromDouble(d);
      at += 8;
      break;
    }
    case SHORT_BINUNICODE:
    case BINUNICODE:
    case SHORT_BINBYTES:
    case BINBYTES: {
      const int w = op == SHORT_BINUNICODE || op == SHORT_BINBYTES ? 1 : 4;
      if (!have(w)) return nullptr;
      const u64 len = load_le(p + at, w);
      at += w;
      if (len > static_cast<u64>(n - at)) return nullptr;
      const Py_ssize_t l = static_cast<Py_ssize_t>(len);
      if (op == SHORT_BINBYTES || op == BINBYTES) {
        r = PyBytes_FromStringAndSize(p + at, l);
      } else {
        r = PyUnicode_DecodeUTF8(p + at, l, "surrogatepass");
        if (r == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
          PyErr_Clear();  // loads raises its own error for it
          return nullptr;
        }
      }
      at += l;
      break;
    }
    default:
      return nullptr;
  }
  if (r == nullptr) return nullptr;  // out of memory: the error is set
  if (at < n && static_cast<u8>(p[at]) == MEMOIZE) ++at;
  if (at != n - 1 || static_cast<u8>(p[at]) != STOP) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

// One probe: the native bytes of `sample` equal dumps's, and read back give
// an object of the same type that encodes to them again.
bool agrees(PyObject *sample) {
  PyObject *ref = PyObject_CallOneArg(fast_dumps, sample);
  PyObject *mine = ref ? encode(sample) : nullptr;
  bool same = mine != nullptr && PyBytes_CheckExact(ref) && PyBytes_GET_SIZE(ref) == PyBytes_GET_SIZE(mine) &&
              std::memcmp(PyBytes_AS_STRING(ref), PyBytes_AS_STRING(mine), PyBytes_GET_SIZE(ref)) == 0;
  if (same) {
    PyObject *back = decode(PyBytes_AS_STRING(ref), PyBytes_GET_SIZE(ref));
    PyObject *again = back && Py_TYPE(back) == Py_TYPE(sample) ? encode(back) : nullptr;
    same = again != nullptr && PyBytes_GET_SIZE(again) == PyBytes_GET_SIZE(ref) &&
           std::memcmp(PyBytes_AS_STRING(again), PyBytes_AS_STRING(ref), PyBytes_GET_SIZE(ref)) == 0;
    Py_XDECREF(again);
    Py_XDECREF(back);
  }
  Py_XDECREF(mine);
  Py_XDECREF(ref);
  PyErr_Clear();
  return same;
}

bool probe() {
  PyObject *none = PyObject_CallOneArg(fast_dumps, Py_None);
  if (none == nullptr || !PyBytes_CheckExact(none) || PyBytes_GET_SIZE(none) < 2) {
    Py_XDECREF(none);
    PyErr_Clear();
    return false;
  }
  protocol = static_cast<u8>(PyBytes_AS_STRING(none)[1]);
  Py_DECREF(none);
  if (protocol != 4 && protocol != 5) return false;

  PyObject *samples = PyList_New(0);
  if (samples == nullptr) return false;
  auto add = [&](PyObject *o) {
    if (o != nullptr) PyList_Append(samples, o);
    Py_XDECREF(o);
  };
  add(Py_NewRef(Py_None));
  add(Py_NewRef(Py_True));
  add(Py_NewRef(Py_False));
  const long long ints[] = {0, 1, 255, 256, 65535, 65536, -1, -128, -129, -256, -257, 2147483647, 2147483648LL,
                            -2147483648LL, -2147483649LL, 1LL << 32, (1LL << 40) - 1, -(1LL << 40), 1LL << 55,
                            -(1LL << 55), INT64_MAX, INT64_MIN, INT64_MIN + 1, -(1LL << 31) - (1LL << 23)};
  for (long long v : ints) add(PyLong_FromLongLong(v));
  const double floats[] = {0.0, -0.0, 1.5, -2.25e-300, 1e308, HUGE_VAL, -HUGE_VAL, NAN};
  for (double v : floats) add(PyFloat_FromDouble(v));
  const Py_ssize_t lengths[] = {0, 1, 2, 3, 255, 256, 4095, max_payload};
  for (Py_ssize_t len : lengths) {
    PyObject *b = PyBytes_FromStringAndSize(nullptr, len);
    if (b != nullptr)
      for (Py_ssize_t i = 0; i < len; ++i) PyBytes_AS_STRING(b)[i] = static_cast<char>(i * 131 + 0x94);
    add(b);
    PyObject *s = PyUnicode_New(len, 127);
    if (s != nullptr)
      for (Py_ssize_t i = 0; i < len; ++i) PyUnicode_WRITE(PyUnicode_1BYTE_KIND, PyUnicode_DATA(s), i, 'a' + i % 26);
    add(s);
  }
  add(PyUnicode_FromString("\xc3\xa9"));          // two bytes in UTF-8
  add(PyUnicode_FromString("\xf0\x9f\x98\x80"));  // four
  add(PyUnicode_FromString("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"
                           "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"));
  bool all = !PyErr_Occurred() && PyList_GET_SIZE(samples) > 40;
  PyErr_Clear();
  for (Py_ssize_t i = 0; all && i < PyList_GET_SIZE(samples); ++i) all = agrees(PyList_GET_ITEM(samples, i));
  Py_DECREF(samples);
  return all;
}

}  // namespace

int setup() {
  clear();
  PyObject *module = PyImport_ImportModule("_pickle");
  if (module == nullptr) {
    PyErr_Clear();  // no C pickler: pickle's own dumps and loads are used as they are
    return 0;
  }
  fast_dumps = PyObject_GetAttrString(module, "dumps");
  fast_loads = fast_dumps ? PyObject_GetAttrString(module, "loads") : nullptr;
  Py_DECREF(module);
  if (fast_loads == nullptr) {
    PyErr_Clear();
    clear();
    return 0;
  }
  on = probe();
  if (!on) clear();
  return 0;
}

void clear() {
  on = false;
  Py_CLEAR(fast_dumps);
  Py_CLEAR(fast_loads);
}

PyObject *dumps(PyObject *fn, PyObject *obj) { return on && fn == fast_dumps ? encode(obj) : nullptr; }

PyObject *loads(PyObject *fn, const char *data, Py_ssize_t length) {
  return on && fn == fast_loads ? decode(data, length) : nullptr;
}

bool enabled() noexcept { return on; }

}  // namespace fennowick::py::pickle_atoms

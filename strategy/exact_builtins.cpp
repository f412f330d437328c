/*
 * Stands in for round, float, int and str as the module names them, computing the result directly
 * where the name still holds the interpreter's own type or function and calling whatever it holds
 * otherwise. The plain-number functions do the same for sums and comparisons, and hand back an
 * empty optional when doubles could not give the exact answer. TextBuilder gathers its line
 * through Builtins::append_str, which prefers UTF-8 bytes and falls back to a str object. The
 * Python-level lookups are repeated on every call, because Python code may rebind a name between
 * two of them.
 */
#include "exact_builtins.hpp"

#include <cstdint>
#include <cstring>

#include "rounding.hpp"
#include "shared_generator.hpp"

namespace corvane {
namespace {

// Compares by identity, so a subclass does not match, and a null `fn` from a failed lookup is
// simply false.
bool is_type(PyObject* fn, PyTypeObject* type) {
    return fn == reinterpret_cast<PyObject*>(type);
}

void append_utf8(std::string& out, const char* text, Py_ssize_t size) {
    out.append(text, static_cast<std::size_t>(size));
}

constexpr long long kExact = 9007199254740992LL;  // 2**53

}  // namespace

// The exact type checks keep out bools and subclasses of int or float, whose operators could be
// overridden.
std::optional<Number> plain(PyObject* x) {
    if (PyFloat_CheckExact(x)) return float_number(PyFloat_AS_DOUBLE(x));
    if (!PyLong_CheckExact(x)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    // -1 is also a valid value, so only a pending exception marks it as a failure.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Both ends are accepted: 9007199254740992 is plain, 9007199254740993 is not.
    if (v > kExact || v < -kExact) return std::nullopt;
    return int_number(static_cast<double>(v));
}

std::optional<Number> plain_sum(const Number& a, int sign, const Number& b) {
    if (a.is_int && b.is_int) {
        // int arithmetic is exact (on the ints, the doubles could round);
        // past 2**53 a comparison with a float would need more than doubles.
        const auto ai = static_cast<long long>(a.v);
        const auto bi = static_cast<long long>(b.v);
        // Operands within 2**53 cannot overflow a long long here; 2**53 + 1 is computed exactly
        // and then refused below.
        const long long r = sign > 0 ? ai + bi : ai - bi;
        if (r > kExact || r < -kExact) return std::nullopt;
        return int_number(static_cast<double>(r));
    }
    // An int meets a float as the float it converts to, exactly here.
    return float_number(sign > 0 ? a.v + b.v : a.v - b.v);
}

// Any `op` other than Py_LT is treated as >=, so callers must pass only Py_LT or Py_GE.
bool plain_compare(const Number& x, int op, const Number& y) {
    // Both are doubles holding the exact values (NaN compares false).
    return op == Py_LT ? x.v < y.v : x.v >= y.v;
}

// With x = 90.0, a = 100, sign = -1 and b = 20, the sum is 80 and `x < 80` gives false.
std::optional<bool> plain_compare(PyObject* x, int op, PyObject* a, int sign, PyObject* b) {
    const auto px = plain(x);
    const auto pa = plain(a);
    const auto pb = plain(b);
    if (!px || !pa || !pb) return std::nullopt;
    const auto r = plain_sum(*pa, sign, *pb);
    if (!r) return std::nullopt;
    return plain_compare(*px, op, *r);
}

Builtins::Builtins(PyObject* module) : module_(module), two_(pyref::from_long(2)) {}

bool Builtins::round_is_builtin() {
    PyObject* fn = globals::find(module_, interned(module_, Name::round));
    if (fn == nullptr) return false;
    // The full test runs only when the name holds a different object from last time; otherwise the
    // stored verdict stands.
    if (fn != round_seen_.get()) {
        round_builtin_ = corvane::round_is_builtin(module_);
        round_seen_ = Ref::borrow(fn);
    }
    return round_builtin_;
}

bool Builtins::str_is_builtin() {
    return is_type(globals::find(module_, interned(module_, Name::str)), &PyUnicode_Type);
}

Ref Builtins::round2(PyObject* x) {
    if (round_is_builtin()) {
        // float.__round__ rounds the exact value to 2 places; int.__round__
        // gives an exact int back itself.
        if (PyFloat_CheckExact(x)) return pyref::from_double(rounding::round2(PyFloat_AS_DOUBLE(x)));
        if (PyLong_CheckExact(x)) return Ref::borrow(x);
    }
    // Reached for a replaced `round`, and also for the builtin when x is neither an exact float
    // nor an exact int.
    Ref fn = global(module_, Name::round);
    return pyref::call(fn.get(), x, two_.get());
}

// With one argument the builtin types do no more than these calls.
Ref Builtins::to_float(PyObject* x) {
    Ref fn = global(module_, Name::float_);
    if (is_type(fn.get(), &PyFloat_Type)) return Ref::steal(PyNumber_Float(x));
    return pyref::call(fn.get(), x);
}

Ref Builtins::to_int(PyObject* x) {
    Ref fn = global(module_, Name::int_);
    if (is_type(fn.get(), &PyLong_Type)) return Ref::steal(PyNumber_Long(x));
    return pyref::call(fn.get(), x);
}

Ref Builtins::to_str(PyObject* x) {
    Ref fn = global(module_, Name::str);
    if (is_type(fn.get(), &PyUnicode_Type)) return Ref::steal(PyObject_Str(x));
    return pyref::call(fn.get(), x);
}

const std::string& Builtins::float_repr(double v) {
    // Keyed by bits rather than by ==, so 0.0 and -0.0 keep their separate texts and a NaN can
    // match itself.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    // A session prints the same few amounts over and over: keep the texts.
    Repr& slot = reprs_[(bits * 0x9E3779B97F4A7C15ULL) >> 56];
    // The shift leaves 8 bits, 0 to 255, one per slot. A colliding value overwrites the slot, so
    // the returned reference must be used before the next call.
    if (slot.used && slot.bits == bits) return slot.text;
    // float.__repr__ (which str() of a float is), to the letter.
    char* digits = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (digits == nullptr) throw pyref::PyErrorSet{};
    slot.text = digits;
    PyMem_Free(digits);
    slot.bits = bits;
    slot.used = true;
    return slot.text;
}

Ref Builtins::append_str(std::string& out, PyObject* x) {
    Ref text;
    if (str_is_builtin()) {
        if (PyFloat_CheckExact(x)) {
            out += float_repr(PyFloat_AS_DOUBLE(x));
            return Ref();
        }
        // True and False fail this exact check and are handled further down; an int too wide for
        // long long falls through to PyObject_Str.
        if (PyLong_CheckExact(x)) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
                out += std::to_string(n);
                return Ref();
            }
            PyErr_Clear();
        } else if (x == Py_None) {
            out += "None";
            return Ref();
        } else if (x == Py_True || x == Py_False) {
            out += x == Py_True ? "True" : "False";
            return Ref();
        }
        text = PyUnicode_CheckExact(x) ? Ref::borrow(x) : Ref::steal(PyObject_Str(x));
    } else {
        text = to_str(x);
        // A replaced `str` may return any object, but the code below needs a real str or a
        // subclass of it.
        if (!PyUnicode_Check(text.get())) {
            PyErr_Format(PyExc_TypeError, "str() returned non-string (type %s)",
                         pyref::type_name(Py_TYPE(text.get())));
            throw pyref::PyErrorSet{};
        }
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        // `out` is still untouched here, so the caller can place the returned object after the
        // text it already has.
        PyErr_Clear();
        return text;
    }
    append_utf8(out, utf8, size);
    return Ref();
}

TextBuilder& TextBuilder::value(PyObject* v) {
    Ref whole = builtins_.append_str(out_, v);
    if (whole) {
        // The text so far goes in before the object, which keeps the pieces in order, and `out_`
        // then starts afresh for what follows.
        kept_.push_back(Ref::steal(
            PyUnicode_FromStringAndSize(out_.data(), static_cast<Py_ssize_t>(out_.size()))));
        kept_.push_back(std::move(whole));
        out_.clear();
    }
    return *this;
}

Ref TextBuilder::str(const char* prefix) const {
    if (kept_.empty()) {
        const std::string whole = prefix + out_;
        return Ref::steal(
            PyUnicode_FromStringAndSize(whole.data(), static_cast<Py_ssize_t>(whole.size())));
    }
    Ref tail = Ref::steal(
        PyUnicode_FromStringAndSize(out_.data(), static_cast<Py_ssize_t>(out_.size())));
    Ref list = Ref::steal(PyList_New(0));
    Ref head = pyref::from_utf8(prefix);
    pyref::check(PyList_Append(list.get(), head.get()));
    // Order matters: prefix, kept pieces, then the text added since the last of them.
    for (const Ref& piece : kept_) pyref::check(PyList_Append(list.get(), piece.get()));
    pyref::check(PyList_Append(list.get(), tail.get()));
    Ref empty = pyref::from_utf8("");
    return Ref::steal(PyUnicode_Join(empty.get(), list.get()));
}

}  // namespace corvane

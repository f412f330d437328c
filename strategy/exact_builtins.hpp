// round, float, int and str as the module namespace names them, and debug
// text built from their results, without a call into the interpreter where
// none can make a difference.
//
// Each name is looked up at the moment of use, as always. When it holds the
// interpreter's own builtin, the work is done here: round(x, 2) of a float
// with the exact decimal rounding of rounding.hpp (an int is its own
// round), float(x), int(x) and str(x) by the very C calls the builtins make
// for one argument, and a float's text by the interpreter's own repr
// (PyOS_double_to_string with 'r'). Anything else is called as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane.hpp"
#include "number.hpp"

namespace corvane {

class Builtins {
public:
    explicit Builtins(PyObject* module);

    Ref round2(PyObject* x);    // round(x, 2)
    Ref to_float(PyObject* x);  // float(x)
    Ref to_int(PyObject* x);    // int(x)
    Ref to_str(PyObject* x);    // str(x)

    // str(x) appended to `out` as UTF-8 and nothing returned, or, for a
    // text UTF-8 cannot carry (lone surrogates), returned as it is.
    Ref append_str(std::string& out, PyObject* x);

    // Whether `round` in the namespace is the interpreter's own now.
    bool round_is_builtin();

private:
    bool str_is_builtin();
    const std::string& float_repr(double v);

    PyObject* module_;
    Ref two_;
    // The last `round` looked at, and whether it was the builtin: held, so
    // that an object at the same address is the same object.
    Ref round_seen_;
    bool round_builtin_ = false;
    // repr() of floats seen, by their bits.
    struct Repr {
        std::uint64_t bits = 0;
        bool used = false;
        std::string text;
    };
    std::array<Repr, 256> reprs_;
};

// A plain number: an exact int within 2**53 (every such int is a double)
// or a float. On these the interpreter's arithmetic and comparisons have no
// side effects and are computed here exactly as it computes them.
std::optional<Number> plain(PyObject* x);
// a + b (sign 1) or a - b (sign -1); empty when an int result leaves 2**53.
std::optional<Number> plain_sum(const Number& a, int sign, const Number& b);
// x op y, op one of Py_LT and Py_GE.
bool plain_compare(const Number& x, int op, const Number& y);

// `x op (a + b)` (sign 1) or `x op (a - b)` (sign -1) when all are plain;
// empty for anything else, which the caller leaves to the interpreter.
std::optional<bool> plain_compare(PyObject* x, int op, PyObject* a, int sign, PyObject* b);

// A line of text put together from pieces: literal text, the interpreter's
// str() of values (through Builtins), decimal ints, booleans.
class TextBuilder {
public:
    explicit TextBuilder(Builtins& builtins) : builtins_(builtins) {}
    TextBuilder& text(const char* literal) {
        out_ += literal;
        return *this;
    }
    TextBuilder& value(PyObject* v);
    TextBuilder& integer(long long n) {
        out_ += std::to_string(n);
        return *this;
    }
    TextBuilder& boolean(bool flag) { return text(flag ? "True" : "False"); }
    Ref str(const char* prefix) const;  // `prefix` and the text so far, as a str object

private:
    Builtins& builtins_;
    std::string out_;        // the text since the last piece kept as an object
    std::vector<Ref> kept_;  // earlier text and the pieces UTF-8 could not carry
};

}  // namespace corvane

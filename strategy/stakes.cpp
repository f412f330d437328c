// Session constants and the result and stake helpers: debug lines, result
// normalising, dozens, the table-limit test, the chip grid and the recovery
// ladder.
#include "session.hpp"

#include "plan_rules.hpp"
#include "rounding.hpp"

#include <cstdint>

#include <cmath>
#include <cstring>

namespace corvane {

namespace {

using pyref::PyErrorSet;

// Positions in the list that Mardell.max_bets returns.
struct BetIndex {
    const char* name;
    long position;
};
constexpr BetIndex MAX_INDEX[] = {
    {"straight_up", 0}, {"split", 1},           {"street", 2},      {"corner", 3},
    {"double_street", 4}, {"dozen_or_column", 5}, {"even_chance", 6},
};

long max_index(const char* name) {
    for (const BetIndex& entry : MAX_INDEX) {
        if (std::strcmp(entry.name, name) == 0) return entry.position;
    }
    PyErr_SetString(PyExc_KeyError, name);
    throw PyErrorSet{};
}

// math.floor of a quotient: the float case directly, anything else through
// the interpreter's math module.
Ref floor_of(PyObject* q) {
    if (PyFloat_CheckExact(q)) {
        return Ref::steal(PyLong_FromDouble(std::floor(PyFloat_AS_DOUBLE(q))));
    }
    Ref math = Ref::steal(PyImport_ImportModule("math"));
    return pyref::call_method(math.get(), "floor", q);
}

}  // namespace

// ---- Python-number arithmetic ----

Ref LiveSession::round2(PyObject* x) const { return builtins_.round2(x); }
Ref LiveSession::to_float(PyObject* x) const { return builtins_.to_float(x); }
Ref LiveSession::to_int(PyObject* x) const { return builtins_.to_int(x); }
Ref LiveSession::str_of(PyObject* x) const { return builtins_.to_str(x); }

// ---- debug lines ----

Message::Message(LiveSession& session) : text_(session.builtins_) {}
Message& Message::text(const char* literal) {
    text_.text(literal);
    return *this;
}
Message& Message::value(PyObject* v) {
    text_.value(v);
    return *this;
}
Message& Message::number(long long n) {
    text_.integer(n);
    return *this;
}
Message& Message::flag(bool b) {
    text_.boolean(b);
    return *this;
}
Message& Message::dozen(OpenDozen dz) { return dz ? number(*dz) : text("None"); }

Ref Message::joined() const { return text_.str(""); }
Ref Message::line(const char* prefix) const { return text_.str(prefix); }

void LiveSession::dbg(const Message& msg) {
    if (!DEBUG) return;
    Ref line = msg.line("[Corvane] ");
    Ref print = global(Name::print);
    pyref::call(print.get(), line.get());
}

void LiveSession::dbg(FixedLine fixed) {
    if (!DEBUG) return;
    // Each fixed line is made once per session, and found again by the
    // address of its text.
    const char* text = fixed.text();
    const std::size_t slots = line_cache_.size();
    std::size_t k = (reinterpret_cast<std::uintptr_t>(text) >> 3) % slots;
    Ref line;
    for (std::size_t probe = 0; probe < slots && !line; ++probe, k = (k + 1) % slots) {
        auto& [key, made] = line_cache_[k];
        if (key == text) {
            line = made;
        } else if (key == nullptr) {
            made = Message(*this).text(text).line("[Corvane] ");
            key = text;
            line = made;
        }
    }
    if (!line) line = Message(*this).text(text).line("[Corvane] ");
    Ref print = global(Name::print);
    pyref::call(print.get(), line.get());
}

// ---- constants ----

void LiveSession::setup_constants() {
    DEBUG = true;
    // The smallest chip; the table's answer is trusted only as far as it
    // can be indexed, anything else falls back to a cent.
    bool got = pyref::except_exception([&] {
        Ref units = host(Name::get_base_units, casino_.get(), table_.get(), currency_.get());
        Ref first = pyref::from_long(0);
        min_chip_ = Ref::steal(PyObject_GetItem(units.get(), first.get()));
    });
    if (!got) min_chip_ = pyref::from_double(0.01);

    UNIT_ = plan::unit_of(Numbers{*this}, base_unit_, min_chip_);
}

Ref LiveSession::Numbers::max(const Ref& a, const Ref& b) const {
    Ref max = s.global(Name::max);
    return pyref::call(max.get(), a.get(), b.get());
}

Ref LiveSession::Numbers::times(long long k, const Ref& x) const {
    Ref factor = k == 2 ? s.two_ : Ref::steal(PyLong_FromLongLong(k));
    return Ref::steal(PyNumber_Multiply(factor.get(), x.get()));
}

// ---- result helpers ----

Ref LiveSession::normalize_result(PyObject* x) const {
    Ref result;
    if (!pyref::except_exception([&] { result = to_int(x); })) result = pyref::from_long(-1);
    return result;
}

int LiveSession::dozen_of(PyObject* n) const {
    // An int's own comparisons: its value says it all. A subclass may have
    // comparisons of its own and is asked like any other number.
    if (PyLong_CheckExact(n)) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (value == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow != 0) return -1;
        return plan::dozen_of(value);
    }
    // n == 0, then the chained 1 <= n <= 12 and so on, operator by operator.
    auto in_range = [&](long lo, long hi) {
        Ref low = pyref::from_long(lo);
        if (!compare(low.get(), Py_LE, n)) return false;
        Ref high = pyref::from_long(hi);
        return compare(n, Py_LE, high.get());
    };
    if (compare(n, Py_EQ, zero_.get())) return 0;
    if (in_range(1, 12)) return 1;
    if (in_range(13, 24)) return 2;
    if (in_range(25, 36)) return 3;
    return -1;
}

std::pair<OpenDozen, OpenDozen> LiveSession::other_two_dozens(OpenDozen open_dz) {
    if (open_dz == 1) return {2, 3};
    if (open_dz == 2) return {1, 3};
    if (open_dz == 3) return {1, 2};
    return {std::nullopt, std::nullopt};
}

// ---- stake helpers ----

bool LiveSession::dozen_limit_ok(PyObject* stake_each) const {
    bool within = true;
    // A table whose limits cannot be read or compared does not block a bet.
    bool answered = pyref::except_exception([&] {
        Ref limits = host(Name::max_bets, casino_.get(), table_.get());
        Ref position = pyref::from_long(max_index("dozen_or_column"));
        Ref lim = Ref::steal(PyObject_GetItem(limits.get(), position.get()));
        Ref rounded = round2(to_float(stake_each).get());
        within = compare(rounded.get(), Py_LE, lim.get());
    });
    return answered ? within : true;
}

Ref LiveSession::chip_floor(PyObject* x) const {
    Ref amount = to_float(x);
    if (Ref snapped = plain_chip_floor(amount.get())) return snapped;
    if (compare(min_chip_.get(), Py_LE, zero_.get())) return round2(amount.get());
    Ref padded = Ref::steal(PyNumber_Add(amount.get(), tolerance_.get()));
    Ref quotient = Ref::steal(PyNumber_TrueDivide(padded.get(), min_chip_.get()));
    Ref chips = floor_of(quotient.get());
    Ref snapped = Ref::steal(PyNumber_Multiply(chips.get(), min_chip_.get()));
    return round2(snapped.get());
}

// The same steps on a float amount and a plain chip with the builtin round,
// where they are arithmetic without side effects; nothing when the amount,
// the chip or an intermediate value asks for the interpreter (a float
// beyond the exact ints, NaN, an infinite quotient).
Ref LiveSession::plain_chip_floor(PyObject* amount) const {
    const auto chip = plain(min_chip_.get());
    if (!chip || !PyFloat_CheckExact(amount) || !builtins_.round_is_builtin()) return Ref();
    if (chip->v <= 0.0) return Ref();
    // An int chip meets the float as the double it is.
    const double chips = plan::whole_chips(PyFloat_AS_DOUBLE(amount), chip->v);
    constexpr double kLimit = 2147483648.0;  // 2**31: products stay exact and in range
    if (!(std::fabs(chips) < kLimit)) return Ref();
    if (chip->is_int) {
        // int * int, and round() of an int is that int.
        if (chip->v >= kLimit) return Ref();
        return Ref::steal(
            PyLong_FromLongLong(static_cast<long long>(chips) * static_cast<long long>(chip->v)));
    }
    // The chip count is an int: a floor of -0.0 counts 0 chips, not -0.0.
    const auto count = static_cast<long long>(chips);
    return pyref::from_double(rounding::round2(static_cast<double>(count) * chip->v));
}

Ref LiveSession::recovery_each(long long level) const {
    return plan::recovery_stake(Numbers{*this}, UNIT_, level);
}

}  // namespace corvane

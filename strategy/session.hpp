// One live session of Corvane_Strategy: its arguments, constants and
// variables, and the operations that work on them.
//
// The helpers are member functions so that they read the session's values
// as they stand at the moment of each call (`balance` above all) instead of
// taking them as arguments. Amounts stay Python numbers from end to end:
// they come from the host and go back to it, so all money arithmetic runs
// through the interpreter (PyNumber_*, the namespace's round/float/int) and
// an int stays an int wherever Python would keep it one.
//
// Sources: session.cpp (set-up, start-up, polling loop, end of session),
// plan.cpp (betting and settlement steps), stakes.cpp (constants, result and
// stake helpers, debug lines), placement.cpp (chip placement).
#pragma once

#include "corvane.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace corvane {

// A dozen index as the plan holds it: 1, 2 or 3, or None before any dozen
// result has been seen.
using OpenDozen = std::optional<int>;

class Session;

// `a <op> b` as the interpreter judges it, truth value included.
inline bool compare(PyObject* a, PyObject* b, int op) {
    return pyref::check(PyObject_RichCompareBool(a, b, op)) != 0;
}

// Builds one debug message from its pieces; values take the interpreter's
// string form through the namespace's `str`.
class Msg {
public:
    explicit Msg(Session& session) : session_(session) {}
    Msg& t(const char* text);           // literal text
    Msg& v(PyObject* value);            // str(value)
    Msg& v(const Ref& value) { return v(value.get()); }
    Msg& i(long long number);           // an int of our own
    Msg& b(bool flag);                  // True / False
    Msg& dz(OpenDozen dozen);           // digits or None
    Ref text() const;                   // the pieces joined

private:
    Msg& piece(Ref text);
    Session& session_;
    std::vector<Ref> pieces_;
};

class Session {
public:
    Session(PyObject* module, PyObject* const* args);
    Ref run();

    // ---- namespace and host access (session.cpp) ----
    Ref global(const char* name) const { return globals::lookup(module_, name); }
    // Mardell.<op>(args...), with Mardell and the operation looked up now.
    template <class... Args>
    Ref host(const char* op, Args... args) const {
        Ref mardell = global("Mardell");
        return pyref::call_method(mardell.get(), op, static_cast<PyObject*>(args)...);
    }
    void sleep(PyObject* seconds) const;

    // ---- Python-number arithmetic (stakes.cpp) ----
    Ref round2(PyObject* x) const;      // round(x, 2)
    Ref to_float(PyObject* x) const;    // float(x)
    Ref str_of(PyObject* x) const;      // str(x)
    Ref to_int(PyObject* x) const;      // int(x)

    // ---- constants and helpers (stakes.cpp) ----
    void setup_constants();
    void dbg(const Msg& msg);
    void dbg(const char* text);
    Ref normalize_result(PyObject* x) const;
    int dozen_of(PyObject* n) const;
    static std::pair<OpenDozen, OpenDozen> other_two_dozens(OpenDozen open_dz);
    bool dozen_limit_ok(PyObject* stake_each) const;
    Ref chip_floor(PyObject* x) const;
    static std::vector<long long> build_recovery_multipliers(long long n = 12);
    Ref recovery_each(long long level) const;

    // ---- chip placement (placement.cpp) ----
    void place_dozens(PyObject* amount_each, int d1, int d2);

    // ---- plan steps (plan.cpp) ----
    void betting_step();
    void settlement_step(PyObject* r);

private:
    // session.cpp
    void set_up();
    void light_check();
    void init_from_previous_result();
    void main_loop();
    bool stop_reached() const;
    bool below_loss_limit() const;
    bool goal_reached() const;
    PyObject* graph() const;
    void graph_point(PyObject* stake_value);
    Ref read_result();
    Ref read_result_from_prompt();
    bool test_mode() const;
    Ref finish();

    PyObject* module_;  // borrowed: alive for the whole call

    // Arguments, in call order (references held for the length of the call).
    Ref casino_, table_, currency_, base_unit_, initial_balance_, goal_, max_loss_, number_,
        to_addr_, version_, live_stats_;

    // Constants, fixed after set-up.
    bool DEBUG = true;
    Ref min_chip_;
    Ref UNIT_;
    std::vector<long long> REC_M_;

    // Session variables.
    Ref start_time_;
    Ref label_;
    Ref balance_;
    Ref session_high_;
    long long spin_ = 1;
    Ref spins_;
    Ref balances_;
    OpenDozen current_open_dz_;
    long long current_open_streak_ = 0;
    bool wait_after_zero_ = false;
    bool wait_after_triple_break_ = false;
    long long recovery_plan_level_ = 0;
    const char* plan_state_ = "BASE";
    bool pending_recovery_ = false;
    bool force_recovery_after_wait_ = false;
    Ref graph_bet_value_;
    Ref live_graph_;
    bool mute_called_ = false;
    bool message_told_ = false;
    bool placed_bet_ = false;
    Ref bet_each_;
    OpenDozen bet_open_dz_;
    Ref bet_tag_;

    // Set by a betting step that sat out a stake which can never become
    // placeable (the base stake, or a forced recovery): the loop ends after
    // that step instead of polling forever.
    bool no_stake_possible_ = false;

    // Small constants handed to the host or used in arithmetic.
    Ref zero_;       // 0
    Ref two_;        // 2
    Ref float_zero_; // 0.0
};

}  // namespace corvane

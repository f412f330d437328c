// One live session of Corvane_Strategy: its arguments, constants and
// variables, and the operations that work on them.
//
// The helpers are member functions so that they read the session's values
// as they stand at the moment of each call (`balance` above all) instead of
// taking them as arguments. Amounts stay Python numbers from end to end:
// they come from the host and go back to it, so money arithmetic runs
// through the interpreter (PyNumber_*, the namespace's round/float/int) and
// an int stays an int wherever Python would keep it one. Where the values
// are plain ints and floats and the namespace holds the builtins, the same
// arithmetic is done here (exact_builtins.hpp): no observable difference.
//
// The plan itself (its variables, the betting window, the settling of a
// result, the stop tests and the outcome) is common/plan_steps.hpp, which the
// odds tool plays too; the session is its table on Python objects: the
// stakes and the balance as the interpreter computes them, the host's tests
// and the debug lines, in the order the plan asks for them.
//
// Where the members are defined:
//   session.cpp      set-up, start-up, the polling loop, the stop tests'
//                    money, graph points, reading a result
//   betting.cpp      betting_step and its table (Window)
//   settlement.cpp   settlement_step and its table (Result)
//   session_end.cpp  the end of the session: outcome, storage and report
//   stakes.cpp       arithmetic, debug lines, constants, result and stake helpers
//   placement.cpp    place_dozens
#pragma once

#include "corvane.hpp"
#include "exact_builtins.hpp"
#include "plan_steps.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {

using pyref::compare;

// A dozen index as the plan holds it: 1, 2 or 3, or None before any dozen
// result has been seen.
using OpenDozen = plan::DozenTrack::Open;

inline bool is_dozen(int dz) { return dz >= 1 && dz <= 3; }
inline bool is_dozen(OpenDozen dz) { return dz && is_dozen(*dz); }

class LiveSession;

// A debug line of fixed text. Only a string literal makes one ("..."_line):
// its text lives as long as the program, so its address stands for it.
class FixedLine {
public:
    const char* text() const { return text_; }

private:
    constexpr explicit FixedLine(const char* text) : text_(text) {}
    friend constexpr FixedLine operator""_line(const char* text, std::size_t);
    const char* text_;
};

constexpr FixedLine operator""_line(const char* text, std::size_t) { return FixedLine(text); }

// Builds one debug message from its pieces; values take the interpreter's
// string form through the namespace's `str`.
class Message {
public:
    explicit Message(LiveSession& session);
    Message& text(const char* literal);
    Message& value(PyObject* value);  // str(value)
    Message& value(const Ref& v) { return value(v.get()); }
    Message& number(long long n);      // an int of our own
    Message& flag(bool b);             // True / False
    Message& dozen(OpenDozen dz);      // digits or None
    Ref joined() const;
    Ref line(const char* prefix) const;  // prefix and pieces

private:
    TextBuilder text_;
};

// One betting window's stake.
struct WindowStake {
    bool recovery = false;  // the recovery stake rather than the base stake
    Ref each;               // stake per dozen; 0.0 when the window bets nothing
    Ref total;              // round(2 * each, 2)
    Ref shown;              // round(each, 2), as the window's line shows it
};

class LiveSession {
public:
    LiveSession(PyObject* module, const StrategyArgs& args);
    Ref run();

    // ---- namespace and host access (session.cpp) ----
    Ref global(Name name) const { return corvane::global(module_, name); }
    // Mardell.<op>(args...), with Mardell and the operation looked up now.
    template <class... Args>
    Ref host(Name op, Args... args) const {
        Ref mardell = global(Name::Mardell);
        PyObject* argv[] = {mardell.get(), static_cast<PyObject*>(args)...};
        return Ref::steal(
            PyObject_VectorcallMethod(name_of(op), argv, 1 + sizeof...(Args), nullptr));
    }
    PyObject* name_of(Name name) const { return corvane::name_of(module_, name); }  // borrowed
    void sleep(PyObject* seconds) const;

    // ---- Python-number arithmetic (stakes.cpp) ----
    Ref round2(PyObject* x) const;
    Ref to_float(PyObject* x) const;
    Ref str_of(PyObject* x) const;
    Ref to_int(PyObject* x) const;

    // ---- constants and helpers (stakes.cpp) ----
    void setup_constants();
    void dbg(const Message& msg);
    void dbg(FixedLine line);
    Ref normalize_result(PyObject* x) const;
    int dozen_of(PyObject* n) const;
    static std::pair<OpenDozen, OpenDozen> other_two_dozens(OpenDozen open_dz);
    bool dozen_limit_ok(PyObject* stake_each) const;
    Ref chip_floor(PyObject* x) const;
    Ref plain_chip_floor(PyObject* amount) const;
    Ref recovery_each(long long level) const;

    // ---- chip placement (placement.cpp) ----
    void place_dozens(PyObject* amount_each, int d1, int d2);

    // ---- plan steps (betting.cpp, settlement.cpp) ----
    void betting_step();
    void settlement_step(PyObject* r);

private:
    // The plan's tables (common/plan_steps.hpp): the stop tests' money (on
    // plain numbers, and on Python objects), the betting window's and the
    // result's.
    struct PlainMoney {
        Number limit, target;
        bool below_limit(const Number& balance) const { return plain_compare(balance, Py_LT, limit); }
        bool at_goal(const Number& balance) const { return plain_compare(balance, Py_GE, target); }
    };
    struct Money {
        const LiveSession& s;
        bool below_limit(PyObject* balance) const { return s.below_loss_limit(balance); }
        bool at_goal(PyObject* balance) const { return s.goal_reached(balance); }
        bool tied(PyObject* balance) const {
            return compare(balance, Py_EQ, s.initial_balance_.get());
        }
    };
    // The session's numbers for the plan's stakes and balance: Python
    // objects, with the namespace's max, float and round.
    struct Numbers {
        const LiveSession& s;
        Ref max(const Ref& a, const Ref& b) const;
        Ref to_float(const Ref& x) const { return s.to_float(x.get()); }
        Ref chip_floor(const Ref& x) const { return s.chip_floor(x.get()); }
        bool le_zero(const Ref& x) const { return compare(x.get(), Py_LE, s.zero_.get()); }
        Ref times(long long k, const Ref& x) const;
        Ref plus(const Ref& a, const Ref& b) const {
            return Ref::steal(PyNumber_Add(a.get(), b.get()));
        }
        Ref minus(const Ref& a, const Ref& b) const {
            return Ref::steal(PyNumber_Subtract(a.get(), b.get()));
        }
        Ref round2(const Ref& x) const { return s.round2(x.get()); }
    };
    class Window;
    class Result;

    // session.cpp
    void set_up();
    void open_live_graph();
    void light_check();
    void init_from_previous_result();
    void main_loop();
    Ref loss_limit() const;  // initial_balance - max_loss
    // Both stop tests; `on_plain_numbers`: whether they were decided on
    // plain numbers, and so would give the same answer again.
    bool stop_reached(bool* on_plain_numbers = nullptr) const;
    bool below_loss_limit(PyObject* balance) const;
    bool goal_reached(PyObject* balance) const;
    PyObject* graph() const;
    void graph_point(PyObject* stake_value);
    Ref read_result();
    Ref read_result_from_prompt();
    bool test_mode() const;

    // betting.cpp
    void forget_window_bet();
    void write_window_line(PyObject* shown_each);

    // settlement.cpp
    bool bet_to_settle() const;

    // session_end.cpp
    Ref end_session();
    const char* outcome() const;
    void store_and_report(PyObject* outcome_text);
    void send_report(PyObject* outcome_text, PyObject* total_time, PyObject* strategy_name);

    PyObject* module_;  // borrowed: alive for the whole call
    friend class Message;
    mutable Builtins builtins_;  // round, float, int, str as the namespace names them
    // initial_balance - max_loss and + goal, when all three are plain numbers.
    std::optional<Number> plain_limit_;
    std::optional<Number> plain_target_;
    std::array<std::pair<const char*, Ref>, 32> line_cache_;          // see dbg

    // Arguments, in call order (references held for the length of the call).
    Ref casino_, table_, currency_, base_unit_, initial_balance_, goal_, max_loss_, number_,
        to_addr_, version_, live_stats_;

    // Constants, fixed after set-up.
    bool DEBUG = true;
    Ref min_chip_;
    Ref UNIT_;

    // Session variables.
    Ref start_time_;
    Ref label_;
    Ref balance_;
    Ref session_high_;
    long long spin_ = 1;
    Ref spins_;
    Ref balances_;
    // current_open_dz, current_open_streak, wait_after_zero,
    // wait_after_triple_break, pending_recovery, force_recovery_after_wait
    // and recovery_plan_level; plan_state is "RECOVERY" exactly while a
    // recovery is pending, "BASE" otherwise.
    plan::State<plan::DozenTrack> plan_;
    Ref graph_bet_value_;
    Ref live_graph_;
    bool mute_called_ = false;
    bool message_told_ = false;
    // The bet of this window until a result settles it: Base or Recovery
    // once placed, SitOut otherwise.
    plan::Decision bet_kind_ = plan::Decision::SitOut;
    Ref bet_each_;
    OpenDozen bet_open_dz_;
    Ref bet_tag_;

    // Set by a betting step that sat out a stake which can never become
    // placeable (the base stake, or a forced recovery; Decision::End): the
    // loop ends after that step instead of polling forever.
    bool no_stake_possible_ = false;

    // Small constants handed to the host or used in arithmetic.
    Ref zero_;
    Ref two_;
    Ref float_zero_;
    Ref tolerance_;  // the chip grid's
    Ref base_tag_;
};

}  // namespace corvane

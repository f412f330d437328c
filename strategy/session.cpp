// Corvane_Strategy: one live session from its set-up to the end of its
// polling loop.
#include "session.hpp"

#include "plan_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

using pyref::PyErrorSet;

// PyList_Append takes its own reference, so the caller keeps `item`. Each call builds a new list
// that nothing else shares.
Ref list_of(PyObject* item) {
    Ref list = Ref::steal(PyList_New(0));
    pyref::check(PyList_Append(list.get(), item));
    return list;
}

// PyErr_CheckSignals runs pending Python handlers here. When one raises, as Ctrl-C does by
// default, the error is already set and PyErrorSet only unwinds the C++ frames up to the caller.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
}

}  // namespace

// Stores the arguments as they were passed. No host call, rounding or plan set-up happens before
// set_up(), so until then max_loss_ and goal_ still hold the unrounded values.
LiveSession::LiveSession(PyObject* module, const StrategyArgs& args)
    : module_(module),
      builtins_(module),
      casino_(Ref::borrow(args.casino)),
      table_(Ref::borrow(args.table)),
      currency_(Ref::borrow(args.currency)),
      base_unit_(Ref::borrow(args.base_unit)),
      initial_balance_(Ref::borrow(args.initial_balance)),
      goal_(Ref::borrow(args.goal)),
      max_loss_(Ref::borrow(args.max_loss)),
      number_(Ref::borrow(args.number)),
      to_addr_(Ref::borrow(args.to_addr)),
      version_(Ref::borrow(args.version)),
      live_stats_(Ref::borrow(args.liveStats)),
      zero_(pyref::from_long(0)),
      two_(pyref::from_long(2)),
      float_zero_(pyref::from_double(0.0)),
      tolerance_(pyref::from_double(plan::kChipTolerance)),
      base_tag_(pyref::from_utf8("BASE")) {}

// `time` is looked up on each call, so rebinding it in the module takes effect at the next pause.
// The receiver sits in argv[0], which is why the argument count is 2 for a single parameter.
void LiveSession::sleep(PyObject* seconds) const {
    Ref time = global(Name::time);
    PyObject* argv[] = {time.get(), seconds};
    Ref done = Ref::steal(PyObject_VectorcallMethod(name_of(Name::sleep), argv, 2, nullptr));
}

// The order matters: set_up() fills the balance, the limits and the label that the later steps
// read. A Python error that escapes one of the first four steps skips end_session().
Ref LiveSession::run() {
    set_up();
    light_check();
    init_from_previous_result();
    main_loop();
    return end_session();
}

void LiveSession::set_up() {
    // The constants come first: the smallest-chip query is the first host call.
    setup_constants();

    Ref time = global(Name::time);
    start_time_ = pyref::call_method(time.get(), "time");
    label_ = pyref::from_utf8("Corvane");

    // Only balance_ is rounded. initial_balance_ stays as given, and the loss limit and the target
    // are both computed from that unrounded value.
    balance_ = round2(initial_balance_.get());
    session_high_ = balance_;
    max_loss_ = round2(max_loss_.get());
    goal_ = round2(goal_.get());
    // initial_balance - max_loss and initial_balance + goal on plain numbers,
    // which never change and whose arithmetic has no side effects.
    const auto initial = plain(initial_balance_.get());
    const auto loss = plain(max_loss_.get());
    const auto gain = plain(goal_.get());
    // Either value may stay empty: both do when one input is not plain, and plain_sum returns
    // nothing for an int result beyond 2**53. The stop tests then work on Python objects instead.
    // With a start of 100, a loss of 30 and a goal of 50, the limit is 70 and the target 150.
    if (initial && loss && gain) {
        plain_limit_ = plain_sum(*initial, -1, *loss);
        plain_target_ = plain_sum(*initial, 1, *gain);
    }

    // Counting starts at 1 while graph_point plots spin_ - 1, so the first point lies at x = 0.
    spin_ = 1;
    spins_ = Ref::steal(PyList_New(0));
    balances_ = Ref::steal(PyList_New(0));
    graph_bet_value_ = float_zero_;
    bet_each_ = float_zero_;
    bet_tag_ = pyref::from_utf8("");

    if (pyref::truth(live_stats_.get())) open_live_graph();
}

// Needs label_, so set_up() calls it last. The lists made here hold only the opening point (0,
// initial balance) and are separate from spins_ and balances_, which are still empty at this time.
void LiveSession::open_live_graph() {
    Ref graph_module = global(Name::Live_Graph);
    Ref live_graph_class = pyref::attr(graph_module.get(), "LiveGraph");
    Ref title = pyref::from_utf8("Live Stats");
    Ref icon = pyref::from_utf8("assets/Mardell_logo.ico");
    live_graph_ = pyref::call(live_graph_class.get(), title.get(), label_.get(), icon.get(),
                              initial_balance_.get());
    Ref xs = list_of(zero_.get());
    Ref ys = list_of(initial_balance_.get());
    pyref::call_method(live_graph_.get(), "update_graph", label_.get(), xs.get(), ys.get(),
                       zero_.get());
    pyref::call_method(live_graph_.get(), "keep_alive");
}

// Polls until is_light turns false. The two flags limit the mute and the pair of messages, 7
// seconds apart, to the first pass; later passes do not sleep, hence the signal check in each one.
void LiveSession::light_check() {
    Ref pause = pyref::from_long(7);
    while (pyref::truth(host(Name::is_light, casino_.get(), table_.get()).get())) {
        if (!mute_called_) {
            host(Name::mute, casino_.get(), table_.get());
            mute_called_ = true;
        }
        if (!message_told_) {
            host(Name::speak_message);
            sleep(pause.get());
            host(Name::speak_message);
            message_told_ = true;
        }
        check_signals();
    }
}

void LiveSession::init_from_previous_result() {
    // An unreadable table at start-up only costs the head start.
    pyref::except_exception(
        [&] {
            Ref one = pyref::from_long(1);
            Ref prev_result = normalize_result(
                host(Name::result_check, casino_.get(), table_.get(), one.get()).get());
            const int prev_dz = dozen_of(prev_result.get());
            // Runs for every outcome, including zero and a result that is no dozen, so the plan is
            // started before the branches below choose a message.
            plan::start_from(plan_, prev_dz);
            if (is_dozen(prev_dz)) {
                dbg(Message(*this)
                        .text("Initial previous result detected: r=").value(prev_result)
                        .text(", dz=").number(prev_dz)
                        .text(" -> first betting round can use it."));
            } else if (prev_dz == 0) {
                dbg("Initial previous result is ZERO -> wait for next dozen before first bet."_line);
            } else {
                dbg("Could not initialize from previous result."_line);
            }
        },
        [&](const pyref::InFlight& error) {
            dbg(Message(*this).text("Previous-result initialization failed: ").value(error.get()));
        });
}

// Works for any numeric type because the interpreter does the subtraction. It is recomputed on
// each call, using max_loss_ as rounded in set_up().
Ref LiveSession::loss_limit() const {
    return Ref::steal(PyNumber_Subtract(initial_balance_.get(), max_loss_.get()));
}

// balance < initial_balance - max_loss
bool LiveSession::below_loss_limit(PyObject* balance) const {
    // The short path needs both a plain limit and a plain balance. The comparison is strict: with
    // a limit of 70, a balance of 70 is not below it, but 69.99 is.
    if (plain_limit_) {
        if (const auto b = plain(balance)) return plain_compare(*b, Py_LT, *plain_limit_);
    }
    Ref limit = loss_limit();
    return compare(balance, Py_LT, limit.get());
}

// balance >= initial_balance + goal
bool LiveSession::goal_reached(PyObject* balance) const {
    // Unlike the loss test this one includes the boundary: with a target of 150, a balance of
    // exactly 150 counts as reached.
    if (plain_target_) {
        if (const auto b = plain(balance)) return plain_compare(*b, Py_GE, *plain_target_);
    }
    Ref target = Ref::steal(PyNumber_Add(initial_balance_.get(), goal_.get()));
    return compare(balance, Py_GE, target.get());
}

// `on_plain_numbers` may be null. Otherwise it reports which path gave the answer, so main_loop()
// knows whether it may reuse it: Python comparisons can run code of their own and are therefore
// repeated.
bool LiveSession::stop_reached(bool* on_plain_numbers) const {
    if (plain_limit_ && plain_target_) {
        if (const auto balance = plain(balance_.get())) {
            if (on_plain_numbers != nullptr) *on_plain_numbers = true;
            return plan::stop_test(PlainMoney{*plain_limit_, *plain_target_}, *balance) !=
                   plan::Stop::None;
        }
    }
    if (on_plain_numbers != nullptr) *on_plain_numbers = false;
    return plan::stop_test(Money{*this}, balance_.get()) != plan::Stop::None;
}

PyObject* LiveSession::graph() const {
    // Only reachable when liveStats changed its truth since set-up.
    if (!live_graph_) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'live_graph' where it is not associated "
                        "with a value");
        throw PyErrorSet{};
    }
    return live_graph_.get();
}

// Both lists grow even when live stats are off, so they stay equal in length and the history is
// complete if live_stats_ later tests true.
void LiveSession::graph_point(PyObject* stake_value) {
    Ref x = Ref::steal(PyLong_FromLongLong(spin_ - 1));
    pyref::check(PyList_Append(spins_.get(), x.get()));
    pyref::check(PyList_Append(balances_.get(), balance_.get()));
    if (pyref::truth(live_stats_.get())) {
        pyref::call_method(graph(), "update_graph", label_.get(), spins_.get(), balances_.get(),
                           stake_value);
        pyref::call_method(graph(), "keep_alive");
    }
}

void LiveSession::main_loop() {
    Ref result_pause = pyref::from_double(0.2);
    // The tests at the end of a pass are those at the start of the next;
    // on plain numbers, with the balance untouched, their answer is known.
    bool tested = false;
    for (;;) {
        // Ctrl-C reaches a session that polls without ever sleeping.
        check_signals();
        // `tested` is false on the first pass, and afterwards whenever the previous closing test
        // ran on Python objects.
        if (!tested && stop_reached()) return;

        if (pyref::truth(host(Name::can_I_bet, casino_.get(), table_.get()).get())) {
            // Comes before betting_step(), so the point shows the balance and stake value as they
            // stood before this round's bet.
            graph_point(graph_bet_value_.get());
            betting_step();
            if (no_stake_possible_) return;
        }
        // A result is read only if betting was closed and is open again 0.2 seconds later.
        // Otherwise the pass ends without settling and the next one polls again.
        if (pyref::truth(host(Name::bet_time_closed, casino_.get(), table_.get()).get())) {
            sleep(result_pause.get());
            if (pyref::truth(host(Name::can_I_bet, casino_.get(), table_.get()).get())) {
                // Raised before the result is read, so settlement_step() already sees the new spin
                // number.
                spin_ += 1;
                Ref r = read_result();
                settlement_step(r.get());
            }
        }

        if (stop_reached(&tested)) return;
    }
}

bool LiveSession::test_mode() const {
    PyObject* dict = PyModule_GetDict(module_);  // borrowed
    // Reads the module's namespace alone, without builtins, so a missing `test` means false
    // instead of a NameError. The reference is held because the truth test below may run Python
    // code that rebinds the name.
    Ref test = Ref::borrow(PyDict_GetItemWithError(dict, name_of(Name::test)));
    if (!test) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return false;
    }
    if (!pyref::truth(test.get())) return false;
    Ref dialog = global(Name::simpledialog);
    return dialog.get() != Py_None;
}

// Host results go through normalize_result, typed ones do not. An error raised here is not caught
// by main_loop(), unlike one during the start-up read.
Ref LiveSession::read_result() {
    if (test_mode()) return read_result_from_prompt();
    Ref one = pyref::from_long(1);
    return normalize_result(host(Name::result_check, casino_.get(), table_.get(), one.get()).get());
}

Ref LiveSession::read_result_from_prompt() {
    Ref tk = global(Name::tk);
    Ref root = pyref::call_method(tk.get(), "Tk");
    Ref answer;
    // The try starts after Tk() has succeeded, since before that there is no root window to
    // destroy.
    try {
        pyref::call_method(root.get(), "withdraw");
        Ref dialog = global(Name::simpledialog);
        Ref title = pyref::from_utf8("Input");
        Ref prompt = pyref::from_utf8("Enter the result:");
        answer = pyref::call_method(dialog.get(), "askstring", title.get(), prompt.get());
    } catch (const PyErrorSet&) {
        // The hidden root goes either way, as a finally block would see to.
        pyref::InFlight failure;
        // The pending error is set aside while destroy runs, because Python code should not be
        // called with an exception set; rethrow() then continues with the original failure.
        failure.handle([&] { pyref::call_method(root.get(), "destroy"); });
        failure.rethrow();
    }
    pyref::call_method(root.get(), "destroy");
    // The answer is taken as typed: no normalising, a bad answer ends the session.
    return to_int(answer.get());
}

// The session lives on this stack frame, so the references it holds are dropped on a normal return
// and on an exception alike.
Ref corvane_strategy(PyObject* module, const StrategyArgs& args) {
    LiveSession session(module, args);
    return session.run();
}

}  // namespace corvane

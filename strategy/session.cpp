// Corvane_Strategy: one live session from the first look at the table to the
// stored summary, the report and the hand-over to the graph window.
#include "session.hpp"

#include <cstddef>
#include <iterator>

namespace corvane {

namespace {

using pyref::PyErrorSet;

// Sender of the session report.
constexpr const char* SENDER_ADDRESS = "corvane@localhost";

Ref list_of(PyObject* item) {
    Ref list = Ref::steal(PyList_New(0));
    pyref::check(PyList_Append(list.get(), item));
    return list;
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
}

}  // namespace

Session::Session(PyObject* module, const StrategyArgs& args)
    : module_(module),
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
      float_zero_(pyref::from_double(0.0)) {}

void Session::sleep(PyObject* seconds) const {
    Ref time = global("time");
    pyref::call_method(time.get(), "sleep", seconds);
}

Ref Session::run() {
    set_up();
    light_check();
    init_from_previous_result();
    main_loop();
    return finish();
}

void Session::set_up() {
    // The constants come first: the smallest-chip query is the first host call.
    setup_constants();

    Ref time = global("time");
    start_time_ = pyref::call_method(time.get(), "time");
    label_ = pyref::from_utf8("Corvane");

    balance_ = round2(initial_balance_.get());
    session_high_ = balance_;
    max_loss_ = round2(max_loss_.get());
    goal_ = round2(goal_.get());

    spin_ = 1;
    spins_ = Ref::steal(PyList_New(0));
    balances_ = Ref::steal(PyList_New(0));
    graph_bet_value_ = float_zero_;
    bet_each_ = float_zero_;
    bet_tag_ = pyref::from_utf8("");

    if (pyref::truth(live_stats_.get())) {
        Ref graph_module = global("Live_Graph");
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
}

void Session::light_check() {
    Ref pause = pyref::from_long(7);
    while (pyref::truth(host("is_light", casino_.get(), table_.get()).get())) {
        if (!mute_called_) {
            host("mute", casino_.get(), table_.get());
            mute_called_ = true;
        }
        if (!message_told_) {
            host("speak_message");
            sleep(pause.get());
            host("speak_message");
            message_told_ = true;
        }
        check_signals();
    }
}

void Session::init_from_previous_result() {
    try {
        Ref one = pyref::from_long(1);
        Ref prev_result =
            normalize_result(host("result_check", casino_.get(), table_.get(), one.get()).get());
        const int prev_dz = dozen_of(prev_result.get());
        if (prev_dz >= 1 && prev_dz <= 3) {
            current_open_dz_ = prev_dz;
            current_open_streak_ = 1;
            dbg(Msg(*this)
                    .t("Initial previous result detected: r=").v(prev_result)
                    .t(", dz=").i(prev_dz)
                    .t(" -> first betting round can use it."));
        } else if (prev_dz == 0) {
            wait_after_zero_ = true;
            dbg("Initial previous result is ZERO -> wait for next dozen before first bet.");
        } else {
            dbg("Could not initialize from previous result.");
        }
    } catch (const PyErrorSet&) {
        // An unreadable table at start-up only costs the head start.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        pyref::InFlight error;
        error.handle(
            [&] { dbg(Msg(*this).t("Previous-result initialization failed: ").v(error.get())); });
    }
}

bool Session::below_loss_limit() const {
    Ref limit = Ref::steal(PyNumber_Subtract(initial_balance_.get(), max_loss_.get()));
    return compare(balance_.get(), Py_LT, limit.get());
}

bool Session::goal_reached() const {
    Ref target = Ref::steal(PyNumber_Add(initial_balance_.get(), goal_.get()));
    return compare(balance_.get(), Py_GE, target.get());
}

bool Session::stop_reached() const { return below_loss_limit() || goal_reached(); }

PyObject* Session::graph() const {
    // Only reachable when liveStats changed its truth since set-up.
    if (!live_graph_) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'live_graph' where it is not associated "
                        "with a value");
        throw PyErrorSet{};
    }
    return live_graph_.get();
}

void Session::graph_point(PyObject* stake_value) {
    Ref x = Ref::steal(PyLong_FromLongLong(spin_ - 1));
    pyref::check(PyList_Append(spins_.get(), x.get()));
    pyref::check(PyList_Append(balances_.get(), balance_.get()));
    if (pyref::truth(live_stats_.get())) {
        pyref::call_method(graph(), "update_graph", label_.get(), spins_.get(), balances_.get(),
                           stake_value);
        pyref::call_method(graph(), "keep_alive");
    }
}

void Session::main_loop() {
    Ref result_pause = pyref::from_double(0.2);
    for (;;) {
        // Ctrl-C reaches a session that polls without ever sleeping.
        check_signals();
        if (stop_reached()) return;

        if (pyref::truth(host("can_I_bet", casino_.get(), table_.get()).get())) {
            graph_point(graph_bet_value_.get());
            betting_step();
            if (no_stake_possible_) return;
        }
        if (pyref::truth(host("bet_time_closed", casino_.get(), table_.get()).get())) {
            sleep(result_pause.get());
            if (pyref::truth(host("can_I_bet", casino_.get(), table_.get()).get())) {
                spin_ += 1;
                Ref r = read_result();
                settlement_step(r.get());
            }
        }

        if (stop_reached()) return;
    }
}

bool Session::test_mode() const {
    PyObject* dict = PyModule_GetDict(module_);  // borrowed
    Ref key = pyref::from_utf8("test");
    Ref test = Ref::borrow(PyDict_GetItemWithError(dict, key.get()));
    if (!test) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return false;
    }
    if (!pyref::truth(test.get())) return false;
    Ref dialog = global("simpledialog");
    return dialog.get() != Py_None;
}

Ref Session::read_result() {
    if (test_mode()) return read_result_from_prompt();
    Ref one = pyref::from_long(1);
    return normalize_result(host("result_check", casino_.get(), table_.get(), one.get()).get());
}

Ref Session::read_result_from_prompt() {
    Ref tk = global("tk");
    Ref root = pyref::call_method(tk.get(), "Tk");
    Ref answer;
    try {
        pyref::call_method(root.get(), "withdraw");
        Ref dialog = global("simpledialog");
        Ref title = pyref::from_utf8("Input");
        Ref prompt = pyref::from_utf8("Enter the result:");
        answer = pyref::call_method(dialog.get(), "askstring", title.get(), prompt.get());
    } catch (const PyErrorSet&) {
        // The hidden root goes either way, as a finally block would see to.
        pyref::InFlight failure;
        failure.handle([&] { pyref::call_method(root.get(), "destroy"); });
        failure.rethrow();
    }
    pyref::call_method(root.get(), "destroy");
    // The answer is taken as typed: no normalising, a bad answer ends the session.
    return to_int(answer.get());
}

Ref Session::finish() {
    graph_point(zero_.get());

    const char* outcome_text;
    if (goal_reached()) {
        outcome_text = "Won";
    } else if (!no_stake_possible_ || below_loss_limit()) {
        outcome_text = "Lost";
    } else if (compare(balance_.get(), Py_EQ, initial_balance_.get())) {
        outcome_text = "Tied";
    } else {
        outcome_text = "Table Limit";
    }
    Ref outcome = pyref::from_utf8(outcome_text);

    Ref time = global("time");
    Ref end_time = pyref::call_method(time.get(), "time");
    Ref elapsed = Ref::steal(PyNumber_Subtract(end_time.get(), start_time_.get()));
    Ref seconds = to_int(elapsed.get());
    Ref total_time = host("format_time", seconds.get());

    Ref datetime = global("datetime");
    Ref now = pyref::call_method(datetime.get(), "now");
    Ref today = pyref::call_method(now.get(), "date");
    Ref date_format = pyref::from_utf8("%d/%m/%Y");
    Ref formatted_date = pyref::call_method(today.get(), "strftime", date_format.get());

    host("save_balance", spins_.get());
    host("save_balance", balances_.get());

    Ref strategy_name = pyref::from_utf8("Corvane");
    PyObject* row[] = {formatted_date.get(), casino_.get(),   strategy_name.get(),
                       base_unit_.get(),     initial_balance_.get(), goal_.get(),
                       balance_.get(),       outcome.get(),   total_time.get()};
    Ref summary = Ref::steal(PyList_New(0));
    for (PyObject* value : row) pyref::check(PyList_Append(summary.get(), value));
    host("save_data", summary.get());

    {
        Ref mardell = global("Mardell");
        Ref send_email = pyref::attr(mardell.get(), "send_email");
        Ref sender = pyref::from_utf8(SENDER_ADDRESS);
        Ref kwnames = Ref::steal(Py_BuildValue("(s)", "from_addr"));
        PyObject* argv[] = {nullptr,
                            casino_.get(),
                            table_.get(),
                            to_addr_.get(),
                            outcome.get(),
                            currency_.get(),
                            base_unit_.get(),
                            initial_balance_.get(),
                            balance_.get(),
                            goal_.get(),
                            total_time.get(),
                            strategy_name.get(),
                            sender.get()};  // the keyword argument's value comes last
        const auto positional = static_cast<std::size_t>(
            std::size(argv) - 1 - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.get())));
        Ref sent = Ref::steal(PyObject_Vectorcall(send_email.get(), argv + 1,
                                                  positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  kwnames.get()));
    }

    if (pyref::truth(live_stats_.get())) pyref::call_method(graph(), "run");
    return Ref::borrow(Py_None);
}

Ref corvane_strategy(PyObject* module, const StrategyArgs& args) {
    Session session(module, args);
    return session.run();
}

}  // namespace corvane

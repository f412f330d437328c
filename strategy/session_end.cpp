// The end of a live session: the last graph point, the outcome, the stored
// lists and summary row, the report, and the hand-over to the graph window.
#include "session.hpp"

#include <cstddef>
#include <iterator>

namespace corvane {

namespace {

// Sender of the session report.
constexpr const char* SENDER_ADDRESS = "corvane@localhost";

}  // namespace

Ref LiveSession::end_session() {
    graph_point(zero_.get());
    Ref outcome_text = pyref::from_utf8(outcome());
    store_and_report(outcome_text.get());
    if (pyref::truth(live_stats_.get())) pyref::call_method(graph(), "run");
    return Ref::borrow(Py_None);
}

// The loop stops on one of its two stop tests, or after a window whose
// stake can never be placed; such a session neither won nor lost.
const char* LiveSession::outcome() const {
    return plan::end_text(plan::session_end(Money{*this}, balance_.get(), no_stake_possible_));
}

void LiveSession::store_and_report(PyObject* outcome_text) {
    Ref time = global(Name::time);
    Ref end_time = pyref::call_method(time.get(), "time");
    Ref elapsed = Ref::steal(PyNumber_Subtract(end_time.get(), start_time_.get()));
    Ref seconds = to_int(elapsed.get());
    Ref total_time = host(Name::format_time, seconds.get());

    Ref datetime = global(Name::datetime);
    Ref now = pyref::call_method(datetime.get(), "now");
    Ref today = pyref::call_method(now.get(), "date");
    Ref date_format = pyref::from_utf8("%d/%m/%Y");
    Ref formatted_date = pyref::call_method(today.get(), "strftime", date_format.get());

    host(Name::save_balance, spins_.get());
    host(Name::save_balance, balances_.get());

    Ref strategy_name = pyref::from_utf8("Corvane");
    PyObject* row[] = {formatted_date.get(), casino_.get(),          strategy_name.get(),
                       base_unit_.get(),     initial_balance_.get(), goal_.get(),
                       balance_.get(),       outcome_text,           total_time.get()};
    Ref summary = Ref::steal(PyList_New(0));
    for (PyObject* value : row) pyref::check(PyList_Append(summary.get(), value));
    host(Name::save_data, summary.get());

    send_report(outcome_text, total_time.get(), strategy_name.get());
}

// Mardell.send_email(casino, table, to_addr, outcome, currency, base_unit,
// initial_balance, balance, goal, total_time, "Corvane", from_addr=SENDER_ADDRESS)
void LiveSession::send_report(PyObject* outcome_text, PyObject* total_time,
                              PyObject* strategy_name) {
    Ref mardell = global(Name::Mardell);
    Ref send_email = pyref::attr(mardell.get(), "send_email");
    Ref sender = pyref::from_utf8(SENDER_ADDRESS);
    Ref keywords = Ref::steal(Py_BuildValue("(s)", "from_addr"));
    PyObject* argv[] = {nullptr,  // room for the callee's self
                        casino_.get(),   table_.get(),           to_addr_.get(),
                        outcome_text,    currency_.get(),        base_unit_.get(),
                        initial_balance_.get(), balance_.get(),  goal_.get(),
                        total_time,      strategy_name,
                        sender.get()};   // the keyword's value comes last
    const std::size_t positional =
        std::size(argv) - 1 - static_cast<std::size_t>(PyTuple_GET_SIZE(keywords.get()));
    Ref sent = Ref::steal(PyObject_Vectorcall(
        send_email.get(), argv + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.get()));
}

}  // namespace corvane

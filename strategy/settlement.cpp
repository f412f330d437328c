// A result: the plan's settling (common/plan_steps.hpp) on the session's
// Python numbers: how it moves the open dozen, settles the bet of the last
// window and moves the plan along the recovery ladder, with its lines.
#include "session.hpp"

#include "plan_rules.hpp"

#include <cstddef>

namespace corvane {

// The result's table: the win's money and the lines of what the plan did.
class LiveSession::Result {
public:
    // The table borrows the session and keeps the dozen only for the debug lines; it lives for a
    // single settlement_step call.
    Result(LiveSession& s, int dz) : s_(s), dz_(dz) {}

    // One result settles a bet: a second result before the next betting
    // window must not pay or climb the ladder again.
    bool settles(plan::Decision) {
        // Asked before the kind is cleared, since bet_to_settle() reads that same field.
        if (!s_.bet_to_settle()) return false;
        // Only the kind is cleared. The stake, the open dozen and the tag stay as they are,
        // because win() and the WIN and LOSS lines still read them.
        s_.bet_kind_ = plan::Decision::SitOut;
        return true;
    }

    // One of the two backed dozens came up: three times the stake comes back.
    void win(plan::Decision, long long) {
        const Numbers n{s_};
        // Kept in a member so that the Won line can show it. With 2 on each of two dozens, 4 is
        // staked and 6 comes back, a net gain of 2.
        win_return_ = plan::stake_return(n, s_.bet_each_);
        s_.balance_ = plan::after_win(n, s_.balance_, win_return_);
    }
    // Strictly greater: a balance that only equals the old high does not count as a new one.
    bool above_high() const { return compare(s_.balance_.get(), Py_GT, s_.session_high_.get()); }
    // Both members then share one Python number. A later win gives balance_ another object and
    // leaves the high untouched.
    void raise_high() { s_.session_high_ = s_.balance_; }

    void note(plan::Event event);

private:
    LiveSession& s_;
    const int dz_;
    // Empty until win() has run, so the Won event may only be noted after it.
    Ref win_return_;
};

// Only writes lines and changes neither the plan nor the money. Plan values are read through a
// reference, so each line shows them as they stand when its event is noted.
void LiveSession::Result::note(plan::Event event) {
    const plan::State<plan::DozenTrack>& p = s_.plan_;
    switch (event) {
    case plan::Event::ZeroHit:
        s_.dbg("ZERO hit -> treat like losing result, then wait until a new dozen appears."_line);
        break;
    case plan::Event::WaitCleared:
        s_.dbg(Message(s_)
                   .text("A dozen appeared after ZERO -> waiting cleared. force_recovery_after_wait=")
                   .flag(p.force_recovery_after_wait));
        break;
    case plan::Event::TripleReleased:
        s_.dbg("Triple-break released: a different dozen appeared."_line);
        break;
    case plan::Event::StillBlocked:
        s_.dbg("Still blocked after triple: same dozen continued."_line);
        break;
    case plan::Event::NewHigh:
        s_.dbg("New session high reached -> recovery plan reset to level 1."_line);
        break;
    case plan::Event::Won:
        s_.dbg(Message(s_)
                   .text("WIN ").value(s_.bet_tag_)
                   .text(": faded=").dozen(s_.bet_open_dz_)
                   .text(" hit=").number(dz_)
                   .text(" return=").value(win_return_)
                   .text(" bal=").value(s_.balance_));
        break;
    case plan::Event::LostOnZero:
        s_.dbg(Message(s_)
                   .text("LOSS ").value(s_.bet_tag_)
                   .text(" on ZERO -> treated like open-dozen loss, then wait."));
        break;
    case plan::Event::Lost:
        s_.dbg(Message(s_)
                   .text("LOSS ").value(s_.bet_tag_)
                   .text(": open dozen repeated (open=").dozen(s_.bet_open_dz_)
                   .text(", result=").number(dz_)
                   .text(", streak=").number(p.current_open_streak)
                   .text(")"));
        break;
    case plan::Event::ArmedOnZero:
        // The level is a zero-based index into the ladder and is shown counting from one: index 0
        // reads as level 1.
        s_.dbg(Message(s_)
                   .text("BASE lost on ZERO -> recovery armed at level ")
                   .number(p.recovery_plan_level + 1)
                   .text(", and it will be forced immediately after the wait."));
        break;
    case plan::Event::ArmedOnPair:
        s_.dbg(Message(s_)
                   .text("BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(")
                   .number(p.recovery_plan_level + 1)
                   .text(")."));
        break;
    case plan::Event::ArmedAfterTriple:
        s_.dbg("BASE lost but streak is 3+ -> wait for different dozen, recovery remains armed."_line);
        break;
    case plan::Event::ClimbedOnZero:
    case plan::Event::Climbed: {
        // The level must already be a valid index of kLadder here. For index 1 the lines below
        // show level 2 with the multiplier kLadder[1].
        const long long multiplier = plan::kLadder[static_cast<std::size_t>(p.recovery_plan_level)];
        if (event == plan::Event::ClimbedOnZero) {
            s_.dbg(Message(s_)
                       .text("RECOVERY failed on ZERO -> plan upgraded to level ")
                       .number(p.recovery_plan_level + 1)
                       .text(" (multiplier ").number(multiplier)
                       .text("u each), then wait, then force that recovery after the wait."));
        } else {
            s_.dbg(Message(s_)
                       .text("RECOVERY failed -> wait until different dozen appears. "
                             "Plan upgraded to level ")
                       .number(p.recovery_plan_level + 1)
                       .text(" (multiplier ").number(multiplier)
                       .text("u each)."));
        }
        break;
    }
    // Listed although it writes nothing: the switch has no default, so a compiler can warn when a
    // new event lacks a case.
    case plan::Event::ForcedConsumed:
        break;  // a betting window's
    }
}

void LiveSession::settlement_step(PyObject* r) {
    const int dz = dozen_of(r);
    dbg(Message(*this).text("RESULT r=").value(r).text(" dz=").number(dz));
    // Hands the plan's rules this session's money and lines; plan::settle decides which of the
    // table's operations run.
    Result result(*this, dz);
    plan::settle(result, plan_, bet_kind_, dz);
}

// The order matters: the stake is compared, through the interpreter, only once a bet is known to
// be placed against a dozen from 1 to 3. An open dozen of None or a stake of 0.0 means there is
// nothing to settle.
bool LiveSession::bet_to_settle() const {
    return bet_kind_ != plan::Decision::SitOut && is_dozen(bet_open_dz_) &&
           compare(bet_each_.get(), Py_GT, zero_.get());
}

}  // namespace corvane

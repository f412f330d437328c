// A result: how it moves the open dozen, settles the bet of the last window
// and moves the plan along the recovery ladder.
#include "session.hpp"

#include "plan_rules.hpp"

#include <cstddef>

namespace corvane {

void LiveSession::settlement_step(PyObject* r) {
    const int dz = dozen_of(r);
    dbg(Message(*this).text("RESULT r=").value(r).text(" dz=").number(dz));
    track_open_dozen(dz);
    if (!bet_to_settle()) return;
    // One result settles a bet: a second result before the next betting
    // window must not pay or climb the ladder again.
    placed_bet_ = false;
    if (is_dozen(dz) && dz != *bet_open_dz_) {
        settle_win(dz);
    } else {
        settle_loss(dz);
    }
}

// The waits and the open dozen with its streak; an unreadable result (-1)
// changes none of them.
void LiveSession::track_open_dozen(int dz) {
    if (dz == 0) {
        wait_after_zero_ = true;
        dbg("ZERO hit -> treat like losing result, then wait until a new dozen appears."_line);
        return;
    }
    if (!is_dozen(dz)) return;
    if (wait_after_zero_) {
        wait_after_zero_ = false;
        dbg(Message(*this)
                .text("A dozen appeared after ZERO -> waiting cleared. force_recovery_after_wait=")
                .flag(force_recovery_after_wait_));
    }
    if (wait_after_triple_break_) {
        if (is_dozen(current_open_dz_) && dz != *current_open_dz_) {
            wait_after_triple_break_ = false;
            dbg("Triple-break released: a different dozen appeared."_line);
        } else {
            dbg("Still blocked after triple: same dozen continued."_line);
        }
    }
    if (current_open_dz_ == dz) {
        current_open_streak_ += 1;
    } else {
        current_open_dz_ = dz;
        current_open_streak_ = 1;
    }
}

bool LiveSession::bet_to_settle() const {
    return placed_bet_ && is_dozen(bet_open_dz_) && compare(bet_each_.get(), Py_GT, zero_.get());
}

// One of the two backed dozens came up: three times the stake comes back.
void LiveSession::settle_win(int dz) {
    Ref three = pyref::from_long(3);
    Ref tripled = Ref::steal(PyNumber_Multiply(three.get(), bet_each_.get()));
    Ref win_return = round2(tripled.get());
    Ref raised = Ref::steal(PyNumber_Add(balance_.get(), win_return.get()));
    balance_ = round2(raised.get());
    if (compare(balance_.get(), Py_GT, session_high_.get())) {
        session_high_ = balance_;
        recovery_plan_level_ = 0;
        plan_state_ = "BASE";
        dbg("New session high reached -> recovery plan reset to level 1."_line);
    }
    dbg(Message(*this)
            .text("WIN ").value(bet_tag_)
            .text(": faded=").dozen(bet_open_dz_)
            .text(" hit=").number(dz)
            .text(" return=").value(win_return)
            .text(" bal=").value(balance_));
    plan_state_ = "BASE";
    pending_recovery_ = false;
    force_recovery_after_wait_ = false;
}

// The open dozen repeated, a zero, or an unreadable result.
void LiveSession::settle_loss(int dz) {
    const bool on_zero = dz == 0;
    if (on_zero) {
        wait_after_zero_ = true;
        dbg(Message(*this)
                .text("LOSS ").value(bet_tag_)
                .text(" on ZERO -> treated like open-dozen loss, then wait."));
    } else {
        dbg(Message(*this)
                .text("LOSS ").value(bet_tag_)
                .text(": open dozen repeated (open=").dozen(bet_open_dz_)
                .text(", result=").number(dz)
                .text(", streak=").number(current_open_streak_)
                .text(")"));
    }
    if (PyUnicode_CompareWithASCIIString(bet_tag_.get(), "BASE") == 0) {
        arm_recovery(on_zero);
    } else {
        climb_ladder(on_zero);
    }
}

// A lost base bet arms the recovery stake at the current level.
void LiveSession::arm_recovery(bool on_zero) {
    if (on_zero) {
        plan_state_ = "RECOVERY";
        pending_recovery_ = true;
        force_recovery_after_wait_ = true;
        dbg(Message(*this)
                .text("BASE lost on ZERO -> recovery armed at level ")
                .number(recovery_plan_level_ + 1)
                .text(", and it will be forced immediately after the wait."));
    } else if (current_open_streak_ == 2) {
        plan_state_ = "RECOVERY";
        pending_recovery_ = true;
        dbg(Message(*this)
                .text("BASE lost on exact 2x streak -> next qualifying spot is RECOVERY(")
                .number(recovery_plan_level_ + 1)
                .text(")."));
    } else if (current_open_streak_ >= 3) {
        plan_state_ = "RECOVERY";
        pending_recovery_ = true;
        wait_after_triple_break_ = true;
        dbg("BASE lost but streak is 3+ -> wait for different dozen, recovery remains armed."_line);
    } else {
        plan_state_ = "BASE";
        pending_recovery_ = false;
    }
}

// A lost recovery bet moves one level up the ladder, at most to its top.
void LiveSession::climb_ladder(bool on_zero) {
    recovery_plan_level_ = plan::next_level(recovery_plan_level_);
    plan_state_ = "RECOVERY";
    pending_recovery_ = true;
    const long long multiplier = plan::kLadder[static_cast<std::size_t>(recovery_plan_level_)];
    if (on_zero) {
        force_recovery_after_wait_ = true;
        dbg(Message(*this)
                .text("RECOVERY failed on ZERO -> plan upgraded to level ")
                .number(recovery_plan_level_ + 1)
                .text(" (multiplier ").number(multiplier)
                .text("u each), then wait, then force that recovery after the wait."));
    } else {
        wait_after_triple_break_ = true;
        dbg(Message(*this)
                .text("RECOVERY failed -> wait until different dozen appears. "
                      "Plan upgraded to level ")
                .number(recovery_plan_level_ + 1)
                .text(" (multiplier ").number(multiplier)
                .text("u each)."));
    }
}

}  // namespace corvane

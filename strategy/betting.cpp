// The betting window: the plan's window (common/plan_steps.hpp) on the
// session's Python numbers, the host's dozen maximum and the window's lines.
#include "session.hpp"

namespace corvane {

// The window's table: what the plan asks of the session, in its order.
class LiveSession::Window {
public:
    // The window keeps nothing but this reference, so whatever must outlast one betting step is
    // written to the session's own fields.
    explicit Window(LiveSession& s) : s_(s) {}

    WindowStake no_stake() const {
        WindowStake st;
        st.each = s_.float_zero_;
        return st;
    }

    // The base stake, or the recovery stake at its spot; sets bet_tag and
    // the graph's stake value.
    WindowStake stake(bool recovery, long long level) {
        // Besides returning the stake, this sets the tag that show, sit_out and place print, so it
        // has to run before them.
        WindowStake st;
        st.recovery = recovery;
        if (!recovery) {
            st.each = plan::base_stake(Numbers{s_}, s_.UNIT_);
            s_.bet_tag_ = s_.base_tag_;
        } else {
            st.each = s_.recovery_each(level);
            // Levels count from 0 in the code and from 1 in the tag: level 0 reads RECOVERY(1).
            s_.bet_tag_ = Message(s_).text("RECOVERY(").number(level + 1).text(")").joined();
        }
        st.total = plan::stake_total(Numbers{s_}, st.each);
        // The graph gets the total of the bet, not the stake on one dozen.
        s_.graph_bet_value_ = st.total;
        return st;
    }

    bool above_zero(const WindowStake& st) const {
        // A stake of exactly 0 is refused too.
        return !compare(st.each.get(), Py_LE, s_.zero_.get());
    }
    bool within_dozen_maximum(const WindowStake& st) const {
        return s_.dozen_limit_ok(s_.to_float(st.each.get()).get());
    }
    bool within_loss_limit(const WindowStake& st) const {
        // The whole stake is taken off as if lost. Landing exactly on the limit is allowed:
        // balance 100, total 20 and limit 80 leave 80, which is not below 80.
        Ref after = Ref::steal(PyNumber_Subtract(s_.balance_.get(), st.total.get()));
        Ref limit = s_.loss_limit();
        return !compare(after.get(), Py_LT, limit.get());
    }

    // The plan as it stands before this window's bet, and the stake.
    void show(WindowStake& st) {
        // The rounded stake is kept in st for sit_out's closing line; the bet itself uses the
        // unrounded one.
        st.shown = s_.round2(st.each.get());
        s_.write_window_line(st.shown.get());
    }

    void sit_out(const WindowStake& st, plan::Refusal refusal, bool ends) {
        s_.dbg("SIT OUT this spin."_line);
        // stake() may already have set this to the bet's total, but nothing is placed.
        s_.graph_bet_value_ = s_.float_zero_;
        if (!ends) return;

        Message line(s_);
        line.text("No stake can be placed any more: ")
            .value(s_.bet_tag_)
            .text(" each=")
            .value(st.shown);
        switch (refusal) {
        case plan::Refusal::NotAboveZero:
            line.text(" is not above 0");
            break;
        case plan::Refusal::AboveDozenMaximum:
            line.text(" is above the table's dozen maximum");
            break;
        // Every refusal not named above is reported as the loss limit.
        default: {
            Ref limit = s_.loss_limit();
            line.text(" could take the balance below the loss limit ").value(s_.round2(limit.get()));
            break;
        }
        }
        s_.dbg(line.text(" -> session ends."));
    }

    void place(const WindowStake& st) {
        auto [d1, d2] = other_two_dozens(s_.plan_.open);
        // Leaving here comes before any change, so the balance stays as it was and the bet kind
        // remains SitOut.
        if (!d1 || !d2) return;  // a window bets only on an open dozen

        // The table takes a C++ or Python float made from the stake, while the balance and the
        // recorded bet keep the session's own number.
        s_.place_dozens(s_.to_float(st.each.get()).get(), *d1, *d2);
        s_.balance_ = plan::after_bet(Numbers{s_}, s_.balance_, st.each);

        s_.bet_kind_ = st.recovery ? plan::Decision::Recovery : plan::Decision::Base;
        s_.bet_each_ = st.each;
        // This is the dozen left uncovered; the bet lies on the other two.
        s_.bet_open_dz_ = s_.plan_.open;
        s_.dbg(Message(s_)
                   .text("BET placed: ").value(s_.bet_tag_)
                   .text(" fade=").dozen(s_.plan_.open)
                   .text(" bet_on=(").number(*d1).text(",").number(*d2)
                   .text(") each=").value(s_.bet_each_));
    }

    void note(plan::Event event) {
        if (event == plan::Event::ForcedConsumed)
            s_.dbg("Forced recovery after wait has now been consumed."_line);
    }

private:
    LiveSession& s_;
};

void LiveSession::betting_step() {
    // Clearing comes first, so a window that sits out leaves no trace of the previous bet.
    forget_window_bet();
    Window window(*this);
    // Only End raises the flag; an ordinary sit-out leaves it untouched.
    if (plan::betting(window, plan_) == plan::Decision::End) no_stake_possible_ = true;
}

// The bet of the previous window is forgotten.
void LiveSession::forget_window_bet() {
    bet_kind_ = plan::Decision::SitOut;
    bet_each_ = float_zero_;
    bet_open_dz_.reset();
    bet_tag_ = pyref::from_utf8("");
    graph_bet_value_ = float_zero_;
}

// The level is printed as the plan counts it, without the 1 that stake() adds in the tag.
void LiveSession::write_window_line(PyObject* shown_each) {
    dbg(Message(*this)
            .text("spin=").number(spin_)
            .text(" open_dz=").dozen(plan_.open)
            .text(" streak=").number(plan_.current_open_streak)
            .text(" wait0=").flag(plan_.wait_after_zero)
            .text(" waitTriple=").flag(plan_.wait_after_triple_break)
            .text(" plan_state=").text(plan_.pending_recovery ? "RECOVERY" : "BASE")
            .text(" pending_recovery=").flag(plan_.pending_recovery)
            .text(" force_recovery_after_wait=").flag(plan_.force_recovery_after_wait)
            .text(" planLevel=").number(plan_.recovery_plan_level)
            .text(" bet=").value(bet_tag_)
            .text(" each=").value(shown_each));
}

}  // namespace corvane

// The zone solve of the live plan's chain (plan_zone.hpp says why it holds).
//
// Rows are the balances on the grid of the stakes, in grid steps from the
// initial balance; row `lo_` is the lowest one not lost, row `top_` the
// highest below the target (the highest block). Row r of level L is in the
// level's zone when r < zone_top (the first row where that level's recovery
// can be placed). Every other state (an "ordinary" one) is enumerated once,
// as a state of the highest block; the block of a lower high h is the
// ordinary states at rows <= h, their steps above h exits to the fresh state
// of the high they reach.
#include "plan_zone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "scc.hpp"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <xmmintrin.h>
#define ODDS_PREFETCH(p) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0)
#else
#define ODDS_PREFETCH(p) ((void)(p))
#endif

namespace odds {
namespace zone {

using namespace graph;

namespace {

constexpr int kSpinsAt = kKinds;       // 4
constexpr int kStakedAt = kKinds + 1;  // 5
constexpr int kFinalAt = kKinds + 2;   // 6
constexpr int kFactorAt = 7;           // a zone map's factor
constexpr std::int64_t kNoTop = std::numeric_limits<std::int64_t>::max() / 4;
// How many groups ahead the block walk asks for the figures a state will read.
constexpr std::size_t kAhead = 12;

// Bytes held per ordinary state: figures (64), three edges (24), row, code,
// level, decision (12), its entry in the index (about 24), its place in the
// order and its component (8), with room for the vectors' growth.
constexpr double kBytesPerOrdinary = 200.0;
// Bytes per zone entry (a row and a code): its map (64).
constexpr double kBytesPerZoneEntry = 64.0;
// Bytes per row and level: the composed map up to the top and the walk down
// from a cut (64 each).
constexpr double kBytesPerZoneRow = 128.0;

double chance_of_ending(const double* v) { return v[kWon] + v[kTableLimit] + v[kTied] + v[kLost]; }

// Where a step leads in the solve's terms.
struct Edge {
    std::int32_t target = 0;  // state, terminal, or zone row - lo
    std::int32_t at = 0;      // a state's row (read without touching the state)
    std::int8_t kind = 0;     // kState, kEnd or kZone
    std::int8_t level = 0;    // the zone's level
    std::uint16_t slot = 0;   // the code's place in the zone
};
enum EdgeKind : std::int8_t { kState = 0, kEnd = 1, kZone = 2 };

// x = Q x + b, solved in place by elimination without pivoting whose pivots
// are the chances of leaving (no subtraction): q is n x n row-major, b n x
// kWidth, leave n. The solution lands in b.
void solve_dense(std::size_t n, std::vector<double>& q, std::vector<double>& b, std::vector<double>& leave,
                 std::vector<double>& pivot) {
    constexpr auto width = static_cast<std::size_t>(kWidth);
    pivot.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double* qi = &q[i * n];
        for (std::size_t j = 0; j < i; ++j) {
            if (qi[j] == 0.0) continue;
            const double w = qi[j] / pivot[j];
            qi[j] = 0.0;
            const double* qj = &q[j * n];
            for (std::size_t t = j + 1; t < n; ++t) qi[t] += w * qj[t];
            leave[i] += w * leave[j];
            for (std::size_t t = 0; t < width; ++t) b[i * width + t] += w * b[j * width + t];
        }
        double p = leave[i];
        for (std::size_t t = i + 1; t < n; ++t) p += qi[t];
        if (!(p > 0.0)) throw std::runtime_error("the chain has states that never end");
        pivot[i] = p;
    }
    for (std::size_t ii = n; ii-- > 0;) {
        const double* qi = &q[ii * n];
        for (std::size_t t = 0; t < width; ++t) {
            double s = b[ii * width + t];
            for (std::size_t j = ii + 1; j < n; ++j)
                if (qi[j] != 0.0) s += qi[j] * b[j * width + t];
            b[ii * width + t] = s / pivot[ii];
        }
    }
}

}  // namespace

struct ZoneSolve::Impl {
    Impl(const PlanSettings& st, const Options& opt, const Budget& budget, double max_work, Monitor& monitor);

    PlanTerms r;
    Grid g;
    Monitor& monitor;
    Size size;
    bool at_once = false;
    double start_figures[kWidth] = {};

    std::int64_t lo = 0, top = 0;  // rows
    std::uint16_t fresh_code = 0, start_code = 0;

    struct Zone {
        bool on = false;
        std::int64_t first = 0;   // first row where the recovery can be placed (kNoTop: none)
        std::int64_t last = -1;   // last zone row held: min(first, top + 1) - 1
        std::uint16_t climb = 0;  // the code after a base win (the zone's top state's code)
        std::vector<std::uint16_t> codes;
        std::array<std::int16_t, kCodeLimit> slot{};
        std::vector<std::uint16_t> entries;  // codes that enter from outside
        std::int64_t lowest_entry = kNoTop;  // lowest row an edge enters at
        std::vector<double> step;  // per (row, slot): the map to the climb one row up
        std::vector<double> up;    // per row lo..first: the climb state's map to the top
        std::vector<double> cut;   // per row: the climb state's figures in the block at hand
        std::int64_t cut_high = -1, cut_from = kNoTop;  // the block and lowest row walked
        std::int32_t top_state = -1;                    // ordinary state (first, climb)
        std::size_t nk() const { return codes.size(); }
        const double* map(std::int64_t row, std::int64_t lo_row, int s) const {
            return &step[(static_cast<std::size_t>(row - lo_row) * codes.size() + static_cast<std::size_t>(s)) * kWidth];
        }
    };
    std::array<Zone, kLadderLevels> zones;

    // The ordinary states of the highest block.
    std::vector<std::int64_t> row;
    std::vector<std::uint16_t> code;
    std::vector<std::uint8_t> level;
    std::vector<double> staked;
    std::vector<Edge> edges;  // 3 per state
    StateIndex index{1024};
    std::vector<double> terminal;  // kWidth per end
    StateIndex terminal_index{64};

    // Components in the order that serves every block, by level.
    std::vector<std::int32_t> members;
    std::vector<std::uint32_t> group_at;  // members[group_at[k] .. group_at[k + 1])
    std::vector<std::int64_t> sigma;      // the lowest row the group's values depend on
    std::array<std::size_t, kLadderLevels + 1> segment{};  // groups of level L: from segment[L+1] .. segment[L]

    // Per zone entry an edge leads to, in the order the blocks meet them: the
    // entry's map one row up, then (a zone with its top in the highest block)
    // its map composed up to the top.
    std::vector<double> entry_maps;
    std::vector<double> x;      // kWidth per ordinary state: its figures in the block at hand
    std::vector<double> fresh;  // kWidth per high 0..top: the fresh state's figures
    std::int64_t solved_high = -1;

    // Scratch of the group solves.
    std::vector<std::int32_t> local, chosen;
    std::vector<double> q, rhs, leave, pivot;

    double amount(std::int64_t i) const { return corvane::cents_value(g.origin + i * g.step); }
    std::int64_t row_of(double a) const { return g.index(corvane::nearest_cents(a)); }
    int level_of(std::uint16_t c) const { return c >> 7; }
    bool in_zone(std::int64_t rw, std::uint16_t c) const {
        if (c == start_code) return false;
        const Zone& z = zones[static_cast<std::size_t>(level_of(c))];
        return z.on && rw < z.first;
    }
    static std::uint64_t key(std::int64_t rel, std::uint16_t c) {
        return (static_cast<std::uint64_t>(rel) << 11) | c;
    }
    std::int32_t end_of(int kind, double balance) {
        bool added = false;
        const std::int32_t id = terminal_index.find_or_add(
            end_key(corvane::nearest_cents(balance), kind), static_cast<std::int32_t>(terminal.size() / kWidth), added);
        if (added) {
            double v[kWidth] = {};
            v[kind] = 1.0;
            v[kFinalAt] = balance;
            terminal.insert(terminal.end(), v, v + kWidth);
        }
        return id;
    }

    void find_rows(const Budget& budget);
    bool enumerate(double cap);  // false: a level's zone failed its check
    bool zone_maps(int level);
    void order();
    void gather_entries();
    void walk_cut(Zone& z, std::int64_t h, std::int64_t down_to);
    void exit_value(std::int64_t rw, double* out) const;
    void edge_value(const Edge& e, std::int64_t h, double p, double* acc, double& out_share,
                    std::int32_t& coupled, double& weight);
    void solve_group(const std::int32_t* m, std::size_t k, std::int64_t h);
    void solve_block(std::int64_t h);
    bool value_in_block(std::int64_t rw, std::uint16_t c, std::int64_t h, double* out);
    void run();
};

ZoneSolve::Impl::Impl(const PlanSettings& st, const Options& opt, const Budget& budget, double max_work,
                      Monitor& mon)
    : r(make_terms(st.base_unit, st.initial_balance, st.goal, st.max_loss, st.min_chip,
                   st.has_dozen_max ? &st.dozen_max : nullptr)),
      g(r), monitor(mon) {
    const Stop s = stop_test(r, r.balance0);
    if (s != Stop::None) {
        at_once = true;
        start_figures[s == Stop::Won ? kWon : kLost] = 1.0;
        start_figures[kFinalAt] = r.balance0;
        return;
    }
    {
        PlanState w;
        w.open = true;
        w.current_open_streak = 1;
        double b = 1.0, hh = 0.0;
        settle(r, w, b, hh, Decision::Base, Outcome::Other);
        canonical(w);
        fresh_code = code_of(w);
        start_code = code_of(before_first_dozen());
    }
    find_rows(budget);
    for (int L = 0; L < kLadderLevels; ++L)
        if (opt.ordinary_levels & (1U << L)) {
            zones[static_cast<std::size_t>(L)].on = false;
            size.ordinary_levels |= 1U << L;
        }
    const double cap = std::min(kMostStates, budget.max_bytes / kBytesPerOrdinary);
    // A level whose zone does not step as a zone does is solved as ordinary
    // states, and the states are enumerated again.
    for (;;) {
        if (!enumerate(cap)) continue;
        bool all = true;
        for (int L = 0; L < kLadderLevels && all; ++L) {
            Zone& z = zones[static_cast<std::size_t>(L)];
            if (!z.on) continue;
            double entries = 0.0;
            for (const Zone& y : zones)
                if (y.on && !y.entries.empty()) entries += static_cast<double>(y.last - lo + 1) * static_cast<double>(std::max<std::size_t>(y.nk(), 1));
            size.zone_entries = entries;
            size.bytes = size.states * kBytesPerOrdinary + entries * kBytesPerZoneEntry +
                         static_cast<double>(top - lo + 2) * kBytesPerZoneRow * kLadderLevels +
                         static_cast<double>(top + 1) * kWidth * 8.0;
            if (size.bytes > budget.max_bytes)
                throw BudgetExceeded{size.states, size.bytes, budget.max_states, budget.max_bytes,
                                     "the zone solve", "about"};
            if (!zone_maps(L)) {
                z.on = false;
                size.ordinary_levels |= 1U << L;
                all = false;
            }
        }
        if (all) break;
    }
    order();
    gather_entries();
    if (max_work > 0.0 && size.work > max_work)
        throw BudgetExceeded{size.work, size.bytes, max_work, budget.max_bytes, "the zone solve's work",
                             ""};
    x.assign(row.size() * kWidth, 0.0);
    fresh.assign(static_cast<std::size_t>(top + 1) * kWidth, 0.0);
    local.assign(row.size(), -1);
}

void ZoneSolve::Impl::find_rows(const Budget& budget) {
    const FloatMoney money{r};
    // The lowest row not lost, the highest below the target.
    auto near = [&](double a) {
        return static_cast<std::int64_t>(std::floor((a * 100.0 - static_cast<double>(g.origin)) / static_cast<double>(g.step)));
    };
    lo = std::min<std::int64_t>(0, near(r.limit));
    while (money.stop(amount(lo - 1)) != Stop::Lost) --lo;
    while (money.stop(amount(lo)) == Stop::Lost) ++lo;
    top = std::max<std::int64_t>(0, near(r.target));
    while (money.stop(amount(top)) == Stop::Won) --top;
    while (money.stop(amount(top + 1)) != Stop::Won) ++top;
    const double rows = static_cast<double>(top - lo + 1);
    size.highs = static_cast<double>(top + 1);
    // Each row costs at least its maps on every level.
    const double least = rows * kBytesPerZoneRow * kLadderLevels;
    if (!(rows < 1e9) || least > budget.max_bytes)
        throw BudgetExceeded{rows * kLadderLevels, least, budget.max_states, budget.max_bytes, "the zone solve",
                             "at least"};
    for (int L = 0; L < kLadderLevels; ++L) {
        Zone& z = zones[static_cast<std::size_t>(L)];
        z.slot.fill(-1);
        PlanState w;
        w.open = true;
        w.current_open_streak = 1;
        w.recovery_plan_level = static_cast<std::uint8_t>(L);
        double b = 1.0, hh = 1e300;
        settle(r, w, b, hh, Decision::Base, Outcome::Other);
        canonical(w);
        z.climb = code_of(w);
        if (!r.rec_within_table[L]) {
            z.first = kNoTop;
        } else {
            std::int64_t f = std::max(lo, near(r.limit + r.rec_total[L]) - 2);
            while (f > lo && !money.over_limit(amount(f - 1), true, L)) --f;
            while (money.over_limit(amount(f), true, L)) ++f;
            z.first = f;
        }
        z.last = std::min(z.first, top + 1) - 1;
        z.on = z.last >= lo;
    }
}

bool ZoneSolve::Impl::enumerate(double cap) {
    row.clear();
    code.clear();
    level.clear();
    staked.clear();
    edges.clear();
    index.clear();
    for (Zone& z : zones) {
        z.entries.clear();
        z.lowest_entry = kNoTop;
        z.top_state = -1;
    }
    auto add = [&](std::int64_t rw, std::uint16_t c) -> std::int32_t {
        bool added = false;
        const std::int32_t id = index.find_or_add(key(rw - lo, c), static_cast<std::int32_t>(row.size()), added);
        if (added) {
            if (static_cast<double>(row.size()) + 1.0 > cap)
                throw BudgetExceeded{static_cast<double>(row.size()) + 1.0,
                                     (static_cast<double>(row.size()) + 1.0) * kBytesPerOrdinary, cap,
                                     cap * kBytesPerOrdinary, "the zone solve", "at least"};
            row.push_back(rw);
            code.push_back(c);
            level.push_back(static_cast<std::uint8_t>(level_of(c)));
        }
        return id;
    };
    const double at_top = amount(top);
    // Seeds: the start, every fresh state, every zone's top state.
    {
        const Next s = classify(r, r.balance0, r.balance0, before_first_dozen());
        if (s.kind < 0) add(0, s.code);
        for (std::int64_t h = 0; h <= top; ++h) {
            PlanState w = state_of(fresh_code);
            const Next n = classify(r, amount(h), amount(h), w);
            if (n.kind < 0 && !in_zone(h, n.code)) add(h, n.code);
        }
    }
    // A zone's top state, once something enters the zone.
    auto enter = [&](Zone& z, std::int64_t at, std::uint16_t c) {
        z.lowest_entry = std::min(z.lowest_entry, at);
        if (std::find(z.entries.begin(), z.entries.end(), c) == z.entries.end()) z.entries.push_back(c);
        if (z.first <= top && z.top_state < 0) {
            const Next n = classify(r, amount(z.first), at_top, state_of(z.climb));
            if (n.kind < 0) z.top_state = add(z.first, n.code);
        }
    };
    for (std::int64_t h = 0; h <= top; ++h) {
        const Next n = classify(r, amount(h), amount(h), state_of(fresh_code));
        if (n.kind < 0 && in_zone(h, n.code)) enter(zones[static_cast<std::size_t>(level_of(n.code))], h, n.code);
    }
    Next out[3];
    for (std::size_t i = 0; i < row.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF && !monitor.keep_going(0.0)) throw Cancelled{};
        const Decision d = step(r, amount(row[i]), at_top, code[i], out);
        double st = 0.0;
        if (d == Decision::Base) st = r.base_total;
        if (d == Decision::Recovery) st = r.rec_total[level[i]];
        staked.push_back(st);
        for (int o = 0; o < 3; ++o) {
            Edge e;
            if (out[o].kind >= 0) {
                e.kind = kEnd;
                e.target = end_of(out[o].kind, out[o].balance);
            } else {
                if (out[o].high != at_top) throw std::runtime_error("a step above the highest block");
                const std::int64_t to = row_of(out[o].balance);
                if (to > top || to < lo) throw std::runtime_error("a state outside the rows of the chain");
                if (in_zone(to, out[o].code)) {
                    const int L = level_of(out[o].code);
                    Zone& z = zones[static_cast<std::size_t>(L)];
                    e.kind = kZone;
                    e.level = static_cast<std::int8_t>(L);
                    e.target = static_cast<std::int32_t>(to - lo);
                    e.slot = out[o].code;  // its place in the zone once the zone's codes are known
                    enter(z, to, out[o].code);
                } else {
                    e.kind = kState;
                    e.target = add(to, out[o].code);
                    e.at = static_cast<std::int32_t>(to);
                }
            }
            edges.push_back(e);
        }
    }
    size.states = static_cast<double>(row.size());
    // The zones' codes: the closure of their entries and climb under the
    // zone's own steps (at its top row, where the most bets are placed).
    for (int L = 0; L < kLadderLevels; ++L) {
        Zone& z = zones[static_cast<std::size_t>(L)];
        z.codes.clear();
        z.slot.fill(-1);
        if (!z.on || z.entries.empty()) continue;
        auto take = [&](std::uint16_t c) {
            if (z.slot[c] >= 0) return;
            z.slot[c] = static_cast<std::int16_t>(z.codes.size());
            z.codes.push_back(c);
        };
        take(z.climb);
        for (std::uint16_t c : z.entries) take(c);
        for (std::size_t i = 0; i < z.codes.size(); ++i) {
            for (std::int64_t at : {z.last, std::max(lo, z.last - 1)}) {
                step(r, amount(at), at_top, z.codes[i], out);
                for (const Next& n : out) {
                    if (n.kind >= 0 || n.high != at_top) continue;
                    const std::int64_t to = row_of(n.balance);
                    if (to <= z.last && level_of(n.code) == L) take(n.code);
                }
            }
        }
    }
    for (Edge& e : edges)
        if (e.kind == kZone) e.slot = static_cast<std::uint16_t>(zones[static_cast<std::size_t>(e.level)].slot[e.slot]);
    return true;
}

// The maps of one level's zone rows, from the lowest up; false when a step
// inside does not fit the zone (the level is then solved as ordinary states).
bool ZoneSolve::Impl::zone_maps(int L) {
    Zone& z = zones[static_cast<std::size_t>(L)];
    if (z.entries.empty()) {  // never entered: nothing to hold
        z.step.clear();
        z.up.clear();
        z.cut.clear();
        return true;
    }
    if (z.first <= top && z.top_state < 0) return false;  // the zone's top is an end
    const std::size_t nk = z.nk();
    const std::size_t rows = static_cast<std::size_t>(z.last - lo + 1);
    z.step.assign(rows * nk * kWidth, 0.0);
    const double at_top = amount(top);
    const int w = z.slot[z.climb];
    std::vector<double> qq(nk * nk), bb(nk * kWidth), lv(nk), pv;
    Next out[3];
    const double p[3] = {kZero, kSame, kOther};
    for (std::int64_t t = lo; t <= z.last; ++t) {
        if (((t - lo) & 0x3FF) == 0x3FF && !monitor.keep_going(0.0)) throw Cancelled{};
        std::fill(qq.begin(), qq.end(), 0.0);
        std::fill(bb.begin(), bb.end(), 0.0);
        std::fill(lv.begin(), lv.end(), 0.0);
        for (std::size_t i = 0; i < nk; ++i) {
            const Decision d = step(r, amount(t), at_top, z.codes[i], out);
            double* b = &bb[i * kWidth];
            if (d == Decision::End) {
                // Not a state at this row: the session ends on arriving here.
                const Next n = classify(r, amount(t), at_top, state_of(z.codes[i]));
                if (n.kind < 0) return false;
                const double* v = &terminal[static_cast<std::size_t>(end_of(n.kind, n.balance)) * kWidth];
                for (int k = 0; k < kFigures; ++k) b[k] = v[k];
                lv[i] = 1.0;
                continue;
            }
            b[kSpinsAt] = 1.0;
            if (d == Decision::Base) b[kStakedAt] = r.base_total;
            else if (d != Decision::SitOut) return false;
            for (int o = 0; o < 3; ++o) {
                const Next& n = out[o];
                const bool climb = d == Decision::Base && o == static_cast<int>(Outcome::Other);
                if (climb) {
                    if (row_of(n.balance) != t + 1) return false;
                    if (n.kind < 0 && (n.code != z.climb || n.high != at_top)) return false;
                    if (n.kind >= 0 && t + 1 <= top) return false;
                    b[kFactorAt] += p[o];
                    lv[i] += p[o];
                    continue;
                }
                if (n.kind >= 0) {
                    const std::int32_t e = end_of(n.kind, n.balance);
                    const double* v = &terminal[static_cast<std::size_t>(e) * kWidth];
                    for (int k = 0; k < kFigures; ++k) b[k] += p[o] * v[k];
                    lv[i] += p[o];
                    continue;
                }
                const std::int64_t to = row_of(n.balance);
                if (n.high != at_top || level_of(n.code) != L || z.slot[n.code] < 0) return false;
                const auto j = static_cast<std::size_t>(z.slot[n.code]);
                if (d == Decision::SitOut) {
                    if (to != t) return false;
                    qq[i * nk + j] += p[o];
                    continue;
                }
                // A base loss: two rows down, then back up to this row's climb state.
                if (to != t - 2 || to < lo) return false;
                const double* m2 = z.map(to, lo, static_cast<int>(j));
                const double* m1 = z.map(t - 1, lo, w);
                const double beta = m2[kFactorAt] * m1[kFactorAt];
                for (int k = 0; k < kFigures; ++k) b[k] += p[o] * (m2[k] + m2[kFactorAt] * m1[k]);
                lv[i] += p[o] * (chance_of_ending(m2) + m2[kFactorAt] * chance_of_ending(m1));
                qq[i * nk + static_cast<std::size_t>(w)] += p[o] * beta;
            }
        }
        solve_dense(nk, qq, bb, lv, pv);
        std::memcpy(&z.step[static_cast<std::size_t>(t - lo) * nk * kWidth], bb.data(), nk * kWidth * sizeof(double));
    }
    // The climb state's map composed up to the zone's top.
    if (z.first <= top) {
        z.up.assign(static_cast<std::size_t>(z.first - lo + 1) * kWidth, 0.0);
        z.up[static_cast<std::size_t>(z.first - lo) * kWidth + kFactorAt] = 1.0;
        for (std::int64_t t = z.first - 1; t >= lo; --t) {
            const double* m = z.map(t, lo, w);
            const double* above = &z.up[static_cast<std::size_t>(t + 1 - lo) * kWidth];
            double* u = &z.up[static_cast<std::size_t>(t - lo) * kWidth];
            for (int k = 0; k < kFigures; ++k) u[k] = m[k] + m[kFactorAt] * above[k];
            u[kFactorAt] = m[kFactorAt] * above[kFactorAt];
        }
    } else {
        z.up.clear();
    }
    z.cut.assign((rows + 2) * kWidth, 0.0);
    z.cut_high = -1;
    return true;
}

// The components of the highest block's ordinary states (an edge into a zone
// that has its top in the block counts as an edge to that top state), put in
// an order that serves every block: by level, highest first (a level never
// falls inside a block), then by the lowest row a component's values depend
// on within its level, highest first, then as the search closed them. The
// ordinary states of the block of high h are those at rows <= h; each of them
// depends only on such states (or exits), and all of them come after the
// first component whose lowest row is at most h.
void ZoneSolve::Impl::order() {
    const std::size_t n = row.size();
    std::vector<std::int32_t> group_of(n, -1);
    std::vector<std::vector<std::int32_t>> groups;
    std::vector<std::int64_t> low;
    auto dep = [&](std::int32_t v, int e) -> std::int32_t {
        const Edge& ed = edges[3 * static_cast<std::size_t>(v) + static_cast<std::size_t>(e)];
        if (ed.kind == kState) return ed.target;
        if (ed.kind == kZone) return zones[static_cast<std::size_t>(ed.level)].top_state;
        return -1;
    };
    strong_components<3>(n, dep, [&](const std::vector<std::int32_t>& m) {
        const auto id = static_cast<std::int32_t>(groups.size());
        std::int64_t s = kNoTop;
        for (std::int32_t v : m) {
            group_of[static_cast<std::size_t>(v)] = id;
            s = std::min(s, row[static_cast<std::size_t>(v)]);
        }
        const int L = level[static_cast<std::size_t>(m[0])];
        for (std::int32_t v : m) {
            if (level[static_cast<std::size_t>(v)] != L) throw std::runtime_error("a component across levels");
            for (int e = 0; e < 3; ++e) {
                const std::int32_t w = dep(v, e);
                if (w < 0 || level[static_cast<std::size_t>(w)] != L) continue;
                const std::int32_t gw = group_of[static_cast<std::size_t>(w)];
                if (gw != id) s = std::min(s, low[static_cast<std::size_t>(gw)]);
            }
        }
        groups.push_back(m);
        low.push_back(s);
    });
    std::vector<std::size_t> ids(groups.size());
    std::iota(ids.begin(), ids.end(), std::size_t{0});
    auto lev = [&](std::size_t k) { return level[static_cast<std::size_t>(groups[k][0])]; };
    std::stable_sort(ids.begin(), ids.end(), [&](std::size_t a, std::size_t b) {
        if (lev(a) != lev(b)) return lev(a) > lev(b);
        return low[a] > low[b];
    });
    members.clear();
    group_at.assign(1, 0);
    sigma.clear();
    segment.fill(0);
    std::size_t k = 0;
    for (int L = kLadderLevels - 1; L >= 0; --L) {
        segment[static_cast<std::size_t>(L) + 1] = k;
        while (k < ids.size() && lev(ids[k]) == L) {
            const std::vector<std::int32_t>& m = groups[ids[k]];
            members.insert(members.end(), m.begin(), m.end());
            group_at.push_back(static_cast<std::uint32_t>(members.size()));
            sigma.push_back(low[ids[k]]);
            ++k;
        }
    }
    segment[0] = k;
    // The states renumbered in that order, so that a block walks its
    // figures front to back.
    std::vector<std::int32_t> renumber(n);
    for (std::size_t i = 0; i < n; ++i) renumber[static_cast<std::size_t>(members[i])] = static_cast<std::int32_t>(i);
    auto permute = [&](auto& v) {
        auto old = v;
        for (std::size_t i = 0; i < n; ++i) v[static_cast<std::size_t>(renumber[i])] = old[i];
    };
    permute(row);
    permute(code);
    permute(level);
    permute(staked);
    {
        std::vector<Edge> old = edges;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t e = 0; e < 3; ++e) {
                Edge ed = old[3 * i + e];
                if (ed.kind == kState) ed.target = renumber[static_cast<std::size_t>(ed.target)];
                edges[3 * static_cast<std::size_t>(renumber[i]) + e] = ed;
            }
    }
    for (Zone& z : zones)
        if (z.top_state >= 0) z.top_state = renumber[static_cast<std::size_t>(z.top_state)];
    index.clear();
    for (std::size_t i = 0; i < n; ++i) {
        bool added = false;
        index.find_or_add(key(row[i] - lo, code[i]), static_cast<std::int32_t>(i), added);
    }
    std::iota(members.begin(), members.end(), std::int32_t{0});
    // The work: every state once per block at or above its row.
    double work = 0.0;
    for (std::size_t i = 0; i < n; ++i) work += static_cast<double>(top - std::max<std::int64_t>(row[i], 0) + 1);
    for (const Zone& z : zones)
        if (z.on && z.lowest_entry < kNoTop)
            work += 0.5 * static_cast<double>(top + 1) * static_cast<double>(top - z.lowest_entry + 1);
    size.work = work;
}

void ZoneSolve::Impl::gather_entries() {
    StateIndex seen(1024);
    entry_maps.clear();
    for (Edge& e : edges) {
        if (e.kind != kZone) continue;
        const Zone& z = zones[static_cast<std::size_t>(e.level)];
        const std::int64_t srow = lo + e.target;
        const std::uint64_t k = (static_cast<std::uint64_t>(e.level) << 56) |
                                (static_cast<std::uint64_t>(e.target) << 16) | e.slot;
        bool added = false;
        const std::int32_t id =
            seen.find_or_add(k, static_cast<std::int32_t>(entry_maps.size() / (2 * kWidth)), added);
        if (added) {
            const double* m = z.map(srow, lo, e.slot);
            entry_maps.insert(entry_maps.end(), m, m + kWidth);
            double a[kWidth] = {};
            if (z.first <= top) {
                const double* u = &z.up[static_cast<std::size_t>(srow + 1 - lo) * kWidth];
                for (int j = 0; j < kFigures; ++j) a[j] = m[j] + m[kFactorAt] * u[j];
                a[kFactorAt] = m[kFactorAt] * u[kFactorAt];
            }
            entry_maps.insert(entry_maps.end(), a, a + kWidth);
        }
        e.at = static_cast<std::int32_t>(srow);
        e.target = id;
    }
    size.bytes += static_cast<double>(entry_maps.size()) * sizeof(double);
}

// The climb state's figures at rows down_to .. h + 1 of a zone cut off by the
// block of high h: from the fresh state of the next high, down.
void ZoneSolve::Impl::walk_cut(Zone& z, std::int64_t h, std::int64_t down_to) {
    down_to = std::max(down_to, lo);
    if (z.cut_high != h) {
        z.cut_high = h;
        z.cut_from = h + 1;
        exit_value(h + 1, &z.cut[static_cast<std::size_t>(h + 1 - lo) * kWidth]);
    }
    const int w = z.slot[z.climb];
    for (std::int64_t t = z.cut_from - 1; t >= down_to; --t) {
        const double* m = z.map(t, lo, w);
        const double* above = &z.cut[static_cast<std::size_t>(t + 1 - lo) * kWidth];
        double* c = &z.cut[static_cast<std::size_t>(t - lo) * kWidth];
        for (int k = 0; k < kFigures; ++k) c[k] = m[k] + m[kFactorAt] * above[k];
    }
    z.cut_from = std::min(z.cut_from, down_to);
}

// The figures on reaching row rw as a new high.
void ZoneSolve::Impl::exit_value(std::int64_t rw, double* out) const {
    if (rw <= top) {
        std::memcpy(out, &fresh[static_cast<std::size_t>(rw) * kWidth], kWidth * sizeof(double));
        return;
    }
    std::fill(out, out + kWidth, 0.0);
    out[kWon] = 1.0;
    out[kFinalAt] = amount(rw);
}

// One edge of a state in block h: what it adds (acc, out_share), or the
// state of the group it couples to with its weight.
void ZoneSolve::Impl::edge_value(const Edge& e, std::int64_t h, double p, double* acc, double& out_share,
                                 std::int32_t& coupled, double& weight) {
    coupled = -1;
    weight = 0.0;
    if (e.kind == kEnd) {
        const double* v = &terminal[static_cast<std::size_t>(e.target) * kWidth];
        for (int k = 0; k < kFigures; ++k) acc[k] += p * v[k];
        out_share += p;
        return;
    }
    if (e.kind == kState) {
        const auto t = static_cast<std::size_t>(e.target);
        if (row[t] > h) {
            double v[kWidth];
            exit_value(row[t], v);
            for (int k = 0; k < kFigures; ++k) acc[k] += p * v[k];
            out_share += p;
            return;
        }
        if (local[t] >= 0) {
            coupled = e.target;
            weight = p;
            return;
        }
        const double* v = &x[t * kWidth];
        for (int k = 0; k < kFigures; ++k) acc[k] += p * v[k];
        out_share += p;
        return;
    }
    Zone& z = zones[static_cast<std::size_t>(e.level)];
    const std::int64_t s = e.at;
    const double* m = &entry_maps[static_cast<std::size_t>(e.target) * 2 * kWidth];
    if (z.first > h) {
        walk_cut(z, h, s + 1);
        const double* above = &z.cut[static_cast<std::size_t>(s + 1 - lo) * kWidth];
        for (int k = 0; k < kFigures; ++k) acc[k] += p * (m[k] + m[kFactorAt] * above[k]);
        out_share += p;
        return;
    }
    const double* a = m + kWidth;
    const double f = a[kFactorAt];
    const auto t = static_cast<std::size_t>(z.top_state);
    for (int k = 0; k < kFigures; ++k) acc[k] += p * a[k];
    if (local[t] >= 0) {
        coupled = z.top_state;
        weight = p * f;
        out_share += p * chance_of_ending(a);
        return;
    }
    const double* v = &x[t * kWidth];
    for (int k = 0; k < kFigures; ++k) acc[k] += p * f * v[k];
    out_share += p;
}

void ZoneSolve::Impl::solve_group(const std::int32_t* m, std::size_t k, std::int64_t h) {
    const double p[3] = {kZero, kSame, kOther};
    if (k == 1) {
        // The common case, every kind of edge written out; eight lanes at a
        // time (the eighth is scratch, never read as a figure).
        const auto v = static_cast<std::size_t>(m[0]);
        double acc[kWidth] = {};
        acc[kSpinsAt] = 1.0;
        acc[kStakedAt] = staked[v];
        double out = 0.0;
        const Edge* ed = &edges[3 * v];
        for (int e = 0; e < 3; ++e) {
            const Edge& d = ed[e];
            const double pe = p[e];
            const double* src = nullptr;
            if (d.kind == kState) {
                const auto t = static_cast<std::size_t>(d.target);
                if (t == v) continue;
                src = d.at <= h ? &x[t * kWidth] : &fresh[static_cast<std::size_t>(d.at) * kWidth];
            } else if (d.kind == kEnd) {
                src = &terminal[static_cast<std::size_t>(d.target) * kWidth];
            } else {
                Zone& z = zones[static_cast<std::size_t>(d.level)];
                const std::int64_t srow = d.at;
                const double* mp = &entry_maps[static_cast<std::size_t>(d.target) * 2 * kWidth];
                if (z.first > h) {
                    if (z.cut_high != h || z.cut_from > srow + 1) walk_cut(z, h, srow + 1);
                    const double* above = &z.cut[static_cast<std::size_t>(srow + 1 - lo) * kWidth];
                    const double f = mp[kFactorAt];
                    for (int j = 0; j < kWidth; ++j) acc[j] += pe * (mp[j] + f * above[j]);
                    out += pe;
                    continue;
                }
                const double* am = mp + kWidth;
                const double f = am[kFactorAt];
                const auto top_state = static_cast<std::size_t>(z.top_state);
                if (top_state == v) {
                    for (int j = 0; j < kWidth; ++j) acc[j] += pe * am[j];
                    out += pe * chance_of_ending(am);
                    continue;
                }
                const double* xt = &x[top_state * kWidth];
                for (int j = 0; j < kWidth; ++j) acc[j] += pe * (am[j] + f * xt[j]);
                out += pe;
                continue;
            }
            for (int j = 0; j < kWidth; ++j) acc[j] += pe * src[j];
            out += pe;
        }
        if (!(out > 0.0)) throw std::runtime_error("the chain has a state that never ends");
        double* xv = &x[v * kWidth];
        const double inv = 1.0 / out;
        for (int t = 0; t < kWidth; ++t) xv[t] = acc[t] * inv;
        return;
    }
    if (k == 2) {
        // Two states: the elimination written out (the same pivots as below).
        const auto v0 = static_cast<std::size_t>(m[0]), v1 = static_cast<std::size_t>(m[1]);
        local[v0] = 0;
        local[v1] = 1;
        double b[2][kWidth] = {};
        double lv[2] = {0.0, 0.0}, qq[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
        for (int i = 0; i < 2; ++i) {
            const std::size_t v = i == 0 ? v0 : v1;
            b[i][kSpinsAt] = 1.0;
            b[i][kStakedAt] = staked[v];
            for (int e = 0; e < 3; ++e) {
                std::int32_t c;
                double wgt;
                edge_value(edges[3 * v + static_cast<std::size_t>(e)], h, p[e], b[i], lv[i], c, wgt);
                if (c >= 0) qq[i][local[static_cast<std::size_t>(c)]] += wgt;
            }
        }
        local[v0] = local[v1] = -1;
        const double piv0 = lv[0] + qq[0][1];
        if (!(piv0 > 0.0)) throw std::runtime_error("the chain has states that never end");
        const double w = qq[1][0] / piv0;
        const double piv1 = lv[1] + w * lv[0];
        if (!(piv1 > 0.0)) throw std::runtime_error("the chain has states that never end");
        double* x0 = &x[v0 * kWidth];
        double* x1 = &x[v1 * kWidth];
        for (int t = 0; t < kFigures; ++t) {
            x1[t] = (b[1][t] + w * b[0][t]) / piv1;
            x0[t] = (b[0][t] + qq[0][1] * x1[t]) / piv0;
        }
        return;
    }
    // Larger groups (a level solved as ordinary states): dense,
    // its scratch kept between groups.
    for (std::size_t i = 0; i < k; ++i) local[static_cast<std::size_t>(m[i])] = static_cast<std::int32_t>(i);
    q.resize(k * k);
    std::fill(q.begin(), q.end(), 0.0);
    rhs.resize(k * kWidth);
    std::fill(rhs.begin(), rhs.end(), 0.0);
    leave.resize(k);
    std::fill(leave.begin(), leave.end(), 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const auto v = static_cast<std::size_t>(m[i]);
        double* b = &rhs[i * kWidth];
        b[kSpinsAt] = 1.0;
        b[kStakedAt] = staked[v];
        for (int e = 0; e < 3; ++e) {
            std::int32_t c;
            double wgt;
            edge_value(edges[3 * v + static_cast<std::size_t>(e)], h, p[e], b, leave[i], c, wgt);
            if (c >= 0) q[i * k + static_cast<std::size_t>(local[static_cast<std::size_t>(c)])] += wgt;
        }
    }
    solve_dense(k, q, rhs, leave, pivot);
    for (std::size_t i = 0; i < k; ++i) {
        const auto v = static_cast<std::size_t>(m[i]);
        std::memcpy(&x[v * kWidth], &rhs[i * kWidth], kFigures * sizeof(double));
        local[v] = -1;
    }
}

void ZoneSolve::Impl::solve_block(std::int64_t h) {
    for (int L = kLadderLevels - 1; L >= 0; --L) {
        const std::size_t from = segment[static_cast<std::size_t>(L) + 1], to = segment[static_cast<std::size_t>(L)];
        // The first component whose values depend on no row above h.
        const std::size_t first = static_cast<std::size_t>(
            std::partition_point(sigma.begin() + static_cast<std::ptrdiff_t>(from),
                                 sigma.begin() + static_cast<std::ptrdiff_t>(to),
                                 [&](std::int64_t s) { return s > h; }) -
            sigma.begin());
        for (std::size_t gi = first; gi < to; ++gi) {
            // The figures the state a few groups on will read, asked for now.
            if (gi + kAhead < to) {
                const Edge* pe = &edges[3 * static_cast<std::size_t>(members[group_at[gi + kAhead]])];
                for (int e = 0; e < 3; ++e)
                    if (pe[e].kind == kState && pe[e].at <= h) {
                        const double* xt = &x[static_cast<std::size_t>(pe[e].target) * kWidth];
                        ODDS_PREFETCH(xt);
                        ODDS_PREFETCH(xt + kWidth - 1);
                    }
            }
            const std::int32_t* m = &members[group_at[gi]];
            const std::size_t k = group_at[gi + 1] - group_at[gi];
            if (k == 1) {
                if (row[static_cast<std::size_t>(m[0])] <= h) solve_group(m, 1, h);
                continue;
            }
            chosen.clear();
            for (std::size_t i = 0; i < k; ++i)
                if (row[static_cast<std::size_t>(m[i])] <= h) chosen.push_back(m[i]);
            if (!chosen.empty()) solve_group(chosen.data(), chosen.size(), h);
        }
    }
    solved_high = h;
    double* f = &fresh[static_cast<std::size_t>(h) * kWidth];
    const Next n = classify(r, amount(h), amount(h), state_of(fresh_code));
    if (n.kind >= 0) {
        const double* v = &terminal[static_cast<std::size_t>(end_of(n.kind, n.balance)) * kWidth];
        std::memcpy(f, v, kWidth * sizeof(double));
    } else if (!value_in_block(h, n.code, h, f)) {
        throw std::runtime_error("a fresh state the solve does not hold");
    }
}

// The figures of state (rw, c) in the block just solved (high h).
bool ZoneSolve::Impl::value_in_block(std::int64_t rw, std::uint16_t c, std::int64_t h, double* out) {
    if (rw < lo || rw > h) return false;
    if (in_zone(rw, c)) {
        Zone& z = zones[static_cast<std::size_t>(level_of(c))];
        if (z.slot[c] < 0) return false;
        const double* m = z.map(rw, lo, z.slot[c]);
        double above[kWidth];
        if (z.first > h) {
            walk_cut(z, h, rw + 1);
            std::memcpy(above, &z.cut[static_cast<std::size_t>(rw + 1 - lo) * kWidth], sizeof above);
        } else {
            const double* u = &z.up[static_cast<std::size_t>(rw + 1 - lo) * kWidth];
            const double* v = &x[static_cast<std::size_t>(z.top_state) * kWidth];
            for (int k = 0; k < kFigures; ++k) above[k] = u[k] + u[kFactorAt] * v[k];
        }
        for (int k = 0; k < kFigures; ++k) out[k] = m[k] + m[kFactorAt] * above[k];
        return true;
    }
    const std::int32_t i = index.find(key(rw - lo, c));
    if (i < 0) return false;
    std::memcpy(out, &x[static_cast<std::size_t>(i) * kWidth], kFigures * sizeof(double));
    return true;
}

void ZoneSolve::Impl::run() {
    if (at_once) return;
    const double blocks = static_cast<double>(top + 1);
    for (std::int64_t h = top; h >= 0; --h) {
        solve_block(h);
        // The share of the blocks done.
        if (!monitor.keep_going(std::min(0.999, static_cast<double>(top - h + 1) / blocks))) throw Cancelled{};
    }
    // The session starts at the table's previous result: the state before
    // the first dozen has the same future one result later.
    const Next s = classify(r, r.balance0, r.balance0, before_first_dozen());
    double v[kWidth] = {};
    if (!value_in_block(0, s.code, 0, v)) throw std::runtime_error("the solve lost its start state");
    std::memcpy(start_figures, v, sizeof v);
    start_figures[kSpinsAt] -= 1.0;
    if (!monitor.keep_going(1.0)) throw Cancelled{};
}

ZoneSolve::ZoneSolve(const PlanSettings& st, const Options& opt, const Budget& budget, double max_work,
                     Monitor& monitor)
    : impl_(std::make_unique<Impl>(st, opt, budget, max_work, monitor)) {}
ZoneSolve::~ZoneSolve() = default;

void ZoneSolve::run() { impl_->run(); }
const PlanTerms& ZoneSolve::terms() const { return impl_->r; }
const Size& ZoneSolve::size() const { return impl_->size; }
bool ZoneSolve::ended_at_once() const { return impl_->at_once; }
const double* ZoneSolve::figures() const { return impl_->start_figures; }

bool ZoneSolve::state_figures(std::int64_t balance_cents, std::int64_t high_cents, std::uint16_t c,
                              double out[kFigures]) {
    Impl& m = *impl_;
    if (m.at_once || (c >> 7) >= kLadderLevels) return false;
    {
        PlanState s = state_of(c);
        canonical(s);
        if (code_of(s) != c) return false;  // not a code the chain uses
    }
    const std::int64_t db = balance_cents - m.g.origin, dh = high_cents - m.g.origin;
    if (db % m.g.step != 0 || dh % m.g.step != 0) return false;
    const std::int64_t rw = db / m.g.step, h = dh / m.g.step;
    if (h < 0 || h > m.top || rw > h || rw < m.lo) return false;
    // A session that arrives there has ended: no state of the chain.
    if (classify(m.r, m.amount(rw), m.amount(h), state_of(c)).kind >= 0) return false;
    if (m.solved_high != h) m.solve_block(h);
    return m.value_in_block(rw, c, h, out);
}

// ---- read-only views for the forward pass ----

void ZoneSolve::layout(Layout& out) const {
    const Impl& m = *impl_;
    out.terms = &m.r;
    out.lo = m.lo;
    out.top = m.top;
    out.fresh_code = m.fresh_code;
    out.start_code = m.start_code;
    out.row = &m.row;
    out.code = &m.code;
    out.staked = &m.staked;
    out.edges.resize(m.edges.size());
    for (std::size_t i = 0; i < m.edges.size(); ++i) {
        const Edge& e = m.edges[i];
        // A zone edge's target names its entry map once the entries are
        // gathered; the forward pass wants the zone row it leads to.
        const std::int32_t target =
            e.kind == kZone ? static_cast<std::int32_t>(e.at - m.lo) : e.target;
        out.edges[i] = {target, e.kind, e.level, e.slot};
    }
    out.terminal = &m.terminal;
    out.members = &m.members;
    out.group_at = &m.group_at;
    out.sigma = &m.sigma;
    out.segment = m.segment;
    for (std::size_t L = 0; L < m.zones.size(); ++L) {
        const Impl::Zone& z = m.zones[L];
        Layout::ZoneView& v = out.zones[L];
        v.on = z.on;
        v.first = z.first;
        v.last = z.last;
        v.climb = z.climb;
        v.codes = &z.codes;
        v.slot = &z.slot;
        v.step = &z.step;
        v.up = &z.up;
        v.top_state = z.top_state;
    }
}

}  // namespace zone
}  // namespace odds

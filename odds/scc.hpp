// Tarjan's strongly connected components without recursion, for the chains
// the odds cores solve: every state has a fixed number of outgoing edges.
//
// `next(v, e)` is the e-th successor of state v (0 <= e < Edges), or a
// negative number for an edge that leaves the graph. `on_component(members)`
// sees each component as it closes, after every component it can reach, so
// a solver that takes them in that order always finds its successors solved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace odds {

template <int Edges>
class StrongComponents {
public:
    explicit StrongComponents(std::size_t n) : index_(n, -1), low_(n, 0), on_stack_(n, 0) {}

    template <class Next, class OnComponent>
    void run(Next&& next, OnComponent&& on_component) {
        const std::size_t n = index_.size();
        for (std::size_t root = 0; root < n; ++root) {
            if (index_[root] >= 0) continue;
            open(static_cast<std::int32_t>(root));
            while (!calls_.empty()) {
                Frame& f = calls_.back();
                if (f.edge < Edges) {
                    const std::int32_t w = next(f.v, f.edge);
                    ++f.edge;
                    if (w < 0) continue;
                    const auto wu = static_cast<std::size_t>(w);
                    if (index_[wu] < 0) {
                        open(w);
                    } else if (on_stack_[wu]) {
                        const auto vu = static_cast<std::size_t>(f.v);
                        low_[vu] = std::min(low_[vu], index_[wu]);
                    }
                    continue;
                }
                const std::int32_t v = f.v;
                const auto vu = static_cast<std::size_t>(v);
                calls_.pop_back();
                if (!calls_.empty()) {
                    const auto u = static_cast<std::size_t>(calls_.back().v);
                    low_[u] = std::min(low_[u], low_[vu]);
                }
                if (low_[vu] != index_[vu]) continue;
                members_.clear();
                for (;;) {
                    const std::int32_t w = stack_.back();
                    stack_.pop_back();
                    on_stack_[static_cast<std::size_t>(w)] = 0;
                    members_.push_back(w);
                    if (w == v) break;
                }
                on_component(members_);
            }
        }
    }

private:
    struct Frame {
        std::int32_t v;
        int edge;
    };
    void open(std::int32_t v) {
        const auto vu = static_cast<std::size_t>(v);
        index_[vu] = low_[vu] = next_index_++;
        stack_.push_back(v);
        on_stack_[vu] = 1;
        calls_.push_back({v, 0});
    }

    std::vector<std::int32_t> index_, low_;
    std::vector<std::uint8_t> on_stack_;
    std::vector<std::int32_t> stack_, members_;
    std::vector<Frame> calls_;
    std::int32_t next_index_ = 0;
};

// The components of a graph of `n` states, each handed to `on_component`
// after every component it reaches.
template <int Edges, class Next, class OnComponent>
void strong_components(std::size_t n, Next&& next, OnComponent&& on_component) {
    StrongComponents<Edges> search(n);
    search.run(next, on_component);
}

}  // namespace odds

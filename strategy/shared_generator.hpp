// The interpreter's shared random generator as the estimators draw from it.
//
// While `random` in the module namespace is the interpreter's own module and
// nothing that randint(0, 36) goes through has been replaced, the draws come
// from a mirror of the generator's state: read once, handed back before any
// Python code can run and on every way out. Otherwise the caller draws
// through Python itself.
#pragma once

#include "corvane.hpp"
#include "mt19937.hpp"

namespace corvane {

class SharedGenerator {
public:
    // `mirror`: copy the state in and out (worth it for many draws, as in an
    // estimate); otherwise each word comes from the generator itself.
    SharedGenerator(PyObject* module, bool mirror) : module_(module), mirror_(mirror) {}
    SharedGenerator(const SharedGenerator&) = delete;
    SharedGenerator& operator=(const SharedGenerator&) = delete;
    // Hands the mirror back on an error path, keeping the pending exception.
    ~SharedGenerator();

    // Hands back the mirror, then looks again at what `random` names now.
    // True when the mirror may be used. Never raises for what it finds.
    bool check();

    // randint(0, 36) of the generator as a block of pockets with a cursor
    // (core::play_cents); valid after check() returned true. Without the
    // mirror a block is a single draw.
    const std::uint8_t* pockets() const { return mirror_ ? stream_.pockets() : &direct_; }
    int next() const { return mirror_ ? stream_.next() : direct_next_; }
    int count() const { return mirror_ ? stream_.count() : 1; }
    void take(int i) {
        if (mirror_)
            stream_.take(i);
        else
            direct_next_ = i;
    }
    void refill();

    int pocket() {
        while (next() == count()) refill();
        const int p = pockets()[next()];
        take(next() + 1);
        return p;
    }

    // Writes the mirror's state into the generator (if it holds any).
    void release();

private:
    void load();
    int direct_pocket();

    PyObject* module_;
    bool mirror_;
    bool pristine_ = false;
    bool loaded_ = false;
    Ref generator_;  // the Random instance behind random.randint
    Ref getstate_;   // _random.Random.getstate / setstate / getrandbits,
    Ref setstate_;   // past any override
    Ref getrandbits_;
    PocketStream stream_;
    std::uint8_t direct_ = 0;
    int direct_next_ = 1;  // the single draw is taken
};

// True when `round` in the module's view is the interpreter's builtin.
bool round_is_builtin(PyObject* module);

}  // namespace corvane

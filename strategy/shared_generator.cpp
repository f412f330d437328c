/*
 * Draws roulette pockets 0 to 36 from the generator behind `random.randint`, giving the numbers
 * Python's own call would give. check() first walks the whole call path of randint(0, 36) and
 * accepts it only if each link is the stock one; it then keeps references to the generator and its
 * C methods, which the drawing code relies on. refill() either makes one direct draw or, in mirror
 * mode, lets load() copy the generator's state and then draws from that copy. release() writes the
 * copy back, and has to run before Python code uses the generator again, or both would continue
 * from different positions.
 */
#include "shared_generator.hpp"

#include <cstring>

namespace corvane {
namespace {

// dict[name], borrowed; nullptr when missing. Never raises.
PyObject* item(PyObject* dict, PyObject* name) {
    // Null arguments count as "missing", so callers can pass the result of an earlier look-up
    // without testing it.
    if (dict == nullptr || name == nullptr) return nullptr;
    PyObject* found = PyDict_GetItemWithError(dict, name);
    // A failed look-up, such as a key comparison that raises, is treated like an absent key and
    // leaves no exception set.
    if (found == nullptr) PyErr_Clear();
    return found;
}

// obj.name, or nothing when it fails. Only used on objects whose attribute
// look-up runs no Python code (code objects, C functions, descriptors, and
// types whose metatype is `type`).
Ref attr_or_nothing(PyObject* obj, PyObject* name) {
    if (name == nullptr) return Ref();
    Ref found = Ref::steal_or_null(PyObject_GetAttr(obj, name));
    if (!found) PyErr_Clear();
    return found;
}

bool text_equals(const Ref& obj, const char* text) {
    return obj && PyUnicode_Check(obj.get()) &&
           PyUnicode_CompareWithASCIIString(obj.get(), text) == 0;
}

bool same_text(const Ref& obj, PyObject* text) {
    return obj && text != nullptr && PyUnicode_Check(obj.get()) &&
           PyUnicode_Compare(obj.get(), text) == 0;
}

// The type's own namespace (not the read-only proxy of cls.__dict__), or
// nothing.
Ref type_dict(PyTypeObject* type) {
    Ref dict = Ref::steal_or_null(PyType_GetDict(type));
    if (!dict) PyErr_Clear();
    return dict;
}

// A C function of the interpreter whose own name is `name`.
bool c_function_named(PyObject* module, PyObject* fn, const char* name) {
    if (fn == nullptr || !PyCFunction_CheckExact(fn)) return false;
    return text_equals(attr_or_nothing(fn, interned(module, Name::dunder_name)), name);
}

// The checks of one pass, with the names of the module they came from.
class Probe {
public:
    explicit Probe(PyObject* module) : module_(module) {}

    PyObject* name(Name n) const { return interned(module_, n); }

    // `cls.__dict__[name]` is the function `qualname` of the module whose
    // namespace is `globals`, with the given defaults.
    bool own_function(PyObject* cls_dict, Name n, const char* qualname, PyObject* globals,
                      PyObject* func_required = nullptr) const {
        PyObject* f = item(cls_dict, name(n));
        if (f == nullptr || !PyFunction_Check(f)) return false;
        // Ties the class entry to the very function the module-level bound method calls, not just
        // to one that looks alike.
        if (func_required != nullptr && f != func_required) return false;
        // Comparing globals by identity rejects a function of the same qualified name defined in
        // another module.
        if (PyFunction_GET_GLOBALS(f) != globals) return false;
        if (PyFunction_GET_KW_DEFAULTS(f) != nullptr || PyFunction_GET_CLOSURE(f) != nullptr)
            return false;
        // The name is read from the code object because a function's own `__qualname__` can be
        // reassigned from Python.
        return text_equals(attr_or_nothing(PyFunction_GET_CODE(f), name(Name::co_qualname)),
                           qualname);
    }

    // Only valid after own_function() accepted the same name: the macro does not check for null or
    // for a non-function. The `||` chain in check() keeps that order.
    bool no_defaults(PyObject* cls_dict, Name n) const {
        return PyFunction_GET_DEFAULTS(item(cls_dict, name(n))) == nullptr;
    }

    // randrange(self, start, stop=None, step=_ONE)
    bool randrange_defaults(PyObject* cls_dict) const {
        PyObject* d = PyFunction_GET_DEFAULTS(item(cls_dict, name(Name::randrange)));
        if (d == nullptr || !PyTuple_CheckExact(d) || PyTuple_GET_SIZE(d) != 2) return false;
        PyObject* step = PyTuple_GET_ITEM(d, 1);
        if (PyTuple_GET_ITEM(d, 0) != Py_None || !PyLong_CheckExact(step)) return false;
        int overflow = 0;
        // On overflow the call returns -1 without raising, so a huge step simply fails the test.
        return PyLong_AsLongAndOverflow(step, &overflow) == 1 && overflow == 0;
    }

    // A method of the C base type itself, as `_random` defines it.
    PyObject* base_method(PyTypeObject* base, PyObject* base_dict, Name n) const {
        PyObject* d = item(base_dict, name(n));
        if (d == nullptr || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return nullptr;
        Ref owner = attr_or_nothing(d, name(Name::objclass));
        if (owner.get() != reinterpret_cast<PyObject*>(base)) return nullptr;
        if (!same_text(attr_or_nothing(d, name(Name::dunder_name)), name(n))) return nullptr;
        // Borrowed from the type's dict; check() takes its own reference once everything has
        // passed.
        return d;
    }

private:
    PyObject* module_;
};

}  // namespace

bool round_is_builtin(PyObject* module) {
    PyObject* fn = globals::find(module, interned(module, Name::round));
    if (!c_function_named(module, fn, "round")) return false;
    // A builtin function carries its module as self. Matching that module's dict against the
    // builtins in force tells the real `round` from another C function that is also named "round".
    PyObject* self = PyCFunction_GET_SELF(fn);
    return self != nullptr && PyModule_CheckExact(self) &&
           PyModule_GetDict(self) == PyEval_GetBuiltins();
}

SharedGenerator::~SharedGenerator() {
    if (!loaded_) return;
    // Takes the pending exception off the thread, so that setstate runs with no error set; it is
    // put back below. With nothing pending, an error from setstate stays set, since a destructor
    // cannot throw it.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        release();
    } catch (const pyref::PyErrorSet&) {
        // The error that brought us here matters more than one from setstate.
        if (pending != nullptr) PyErr_Clear();
    }
    if (pending != nullptr) PyErr_SetRaisedException(pending);
}

bool SharedGenerator::check() {
    // Has to come before generator_ is dropped, because the state is written back through it.
    release();
    pristine_ = false;
    generator_ = Ref();

    // random.randint(0, 36) goes: the module's `randint` (its hidden
    // instance's bound method), Random.randint, Random.randrange with
    // operator.index, Random._randbelow, _random.Random.getrandbits.
    const Probe probe(module_);
    PyObject* rnd = globals::find(module_, probe.name(Name::random));
    if (rnd == nullptr || !PyModule_CheckExact(rnd)) return false;
    PyObject* globals = PyModule_GetDict(rnd);
    PyObject* randint = item(globals, probe.name(Name::randint));
    if (randint == nullptr || !PyMethod_Check(randint)) return false;
    PyObject* gen = PyMethod_GET_SELF(randint);
    PyTypeObject* cls = Py_TYPE(gen);
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(cls), &PyType_Type)) return false;
    // The generic getattro slot means the class defines neither `__getattribute__` nor
    // `__getattr__`, so look-ups on self follow the plain class and instance dicts examined below.
    if (PyType_GetSlot(cls, Py_tp_getattro) != reinterpret_cast<void*>(PyObject_GenericGetAttr))
        return false;

    // The C generator type the pure-Python Random derives from.
    auto* base = static_cast<PyTypeObject*>(PyType_GetSlot(cls, Py_tp_base));
    if (base == nullptr || std::strcmp(pyref::type_name(base), "_random.Random") != 0)
        return false;
    Ref mro = attr_or_nothing(reinterpret_cast<PyObject*>(cls), probe.name(Name::dunder_mro));
    // Exactly three entries, the class, its C base and object: a mixin or a further subclass could
    // supply another version of a method.
    if (!mro || !PyTuple_CheckExact(mro.get()) || PyTuple_GET_SIZE(mro.get()) != 3 ||
        PyTuple_GET_ITEM(mro.get(), 1) != reinterpret_cast<PyObject*>(base) ||
        PyTuple_GET_ITEM(mro.get(), 2) != reinterpret_cast<PyObject*>(&PyBaseObject_Type))
        return false;

    const Ref cls_dict = type_dict(cls);
    if (!cls_dict) return false;
    if (!probe.own_function(cls_dict.get(), Name::randint, "Random.randint", globals,
                            PyMethod_GET_FUNCTION(randint)) ||
        !probe.own_function(cls_dict.get(), Name::randrange, "Random.randrange", globals) ||
        !probe.own_function(cls_dict.get(), Name::randbelow, "Random._randbelow_with_getrandbits",
                            globals) ||
        !probe.no_defaults(cls_dict.get(), Name::randint) ||
        !probe.no_defaults(cls_dict.get(), Name::randbelow) ||
        !probe.randrange_defaults(cls_dict.get()))
        return false;
    // An entry here would override the C method, which is the one direct_pocket() calls.
    if (item(cls_dict.get(), probe.name(Name::getrandbits)) != nullptr) return false;
    if (!c_function_named(module_, item(globals, probe.name(Name::index)), "index")) return false;

    // Nothing on the instance shadows the methods the draw looks up on self.
    Ref instance_dict = Ref::steal_or_null(PyObject_GenericGetDict(gen, nullptr));
    if (!instance_dict || !PyDict_Check(instance_dict.get())) {
        PyErr_Clear();
        return false;
    }
    for (Name n : {Name::randint, Name::randrange, Name::randbelow, Name::getrandbits}) {
        if (item(instance_dict.get(), probe.name(n)) != nullptr) return false;
    }

    const Ref base_dict = type_dict(base);
    if (!base_dict) return false;
    PyObject* getrandbits = probe.base_method(base, base_dict.get(), Name::getrandbits);
    PyObject* getstate = probe.base_method(base, base_dict.get(), Name::getstate);
    PyObject* setstate = probe.base_method(base, base_dict.get(), Name::setstate);
    if (getrandbits == nullptr || getstate == nullptr || setstate == nullptr) return false;

    generator_ = Ref::borrow(gen);
    getrandbits_ = Ref::borrow(getrandbits);
    getstate_ = Ref::borrow(getstate);
    setstate_ = Ref::borrow(setstate);
    pristine_ = true;
    return true;
}

// Rejection sampling as in `_randbelow(37)`: 37 needs 6 bits, so each word is 0 to 63 and values
// from 37 up are thrown away. A word of 45 is dropped and a following 12 is returned. Reducing
// modulo 37 instead would favour low pockets and use up a different number of words than Python
// does.
int SharedGenerator::direct_pocket() {
    const Ref six = pyref::from_long(6);
    for (;;) {
        PyObject* argv[] = {generator_.get(), six.get()};
        Ref bits = Ref::steal(PyObject_Vectorcall(getrandbits_.get(), argv, 2, nullptr));
        const long r = PyLong_AsLong(bits.get());
        if (r == -1 && PyErr_Occurred()) throw pyref::PyErrorSet{};
        if (r >= 0 && r < 37) return static_cast<int>(r);
    }
}

void SharedGenerator::refill() {
    if (!mirror_) {
        direct_ = static_cast<std::uint8_t>(direct_pocket());
        direct_next_ = 0;
        return;
    }
    // Loading waits until a draw is needed, so a check() with no draws after it copies nothing.
    if (!loaded_) load();
    stream_.refill();
}

void SharedGenerator::load() {
    Ref state = pyref::call(getstate_.get(), generator_.get());
    if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) != Mt19937::kWords + 1) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw pyref::PyErrorSet{};
    }
    for (int i = 0; i < Mt19937::kWords; ++i) {
        const unsigned long word = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(state.get(), i));
        // The all-ones value can be a genuine word where unsigned long has 32 bits, so only a set
        // exception marks failure.
        if (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw pyref::PyErrorSet{};
        stream_.mt.state[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(word);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state.get(), Mt19937::kWords));
    if (index == -1 && PyErr_Occurred()) throw pyref::PyErrorSet{};
    // An index equal to kWords is valid: all words are used up and the next draw regenerates them.
    if (index < 0 || index > Mt19937::kWords) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw pyref::PyErrorSet{};
    }
    stream_.mt.index = static_cast<int>(index);
    // Set last, so a load that fails halfway is never written back by release().
    loaded_ = true;
}

void SharedGenerator::release() {
    if (!loaded_) return;
    // Cleared before anything can throw, so the destructor does not try a failed hand-back a
    // second time.
    loaded_ = false;
    stream_.sync();
    const Mt19937& mirror = stream_.mt;
    Ref state = Ref::steal(PyTuple_New(Mt19937::kWords + 1));
    for (int i = 0; i < Mt19937::kWords; ++i) {
        PyObject* word = PyLong_FromUnsignedLong(mirror.state[static_cast<std::size_t>(i)]);
        if (word == nullptr) throw pyref::PyErrorSet{};
        // The tuple takes over the word's reference. If a later word fails, dropping `state` frees
        // those already stored.
        PyTuple_SET_ITEM(state.get(), i, word);
    }
    PyObject* index = PyLong_FromLong(mirror.index);
    if (index == nullptr) throw pyref::PyErrorSet{};
    PyTuple_SET_ITEM(state.get(), Mt19937::kWords, index);
    pyref::call(setstate_.get(), generator_.get(), state.get());
}

}  // namespace corvane

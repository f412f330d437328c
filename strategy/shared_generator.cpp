#include "shared_generator.hpp"

#include <cstring>

namespace corvane {
namespace {

// Names looked up on every call: the interpreter interns each once
// (_PyUnicode_FromId keeps them per interpreter).
_Py_Identifier id_random{"random", -1};
_Py_Identifier id_round{"round", -1};
_Py_Identifier id_randint{"randint", -1};
_Py_Identifier id_randrange{"randrange", -1};
_Py_Identifier id_randbelow{"_randbelow", -1};
_Py_Identifier id_getrandbits{"getrandbits", -1};
_Py_Identifier id_getstate{"getstate", -1};
_Py_Identifier id_setstate{"setstate", -1};
_Py_Identifier id_index{"_index", -1};

// dict[name], borrowed; nullptr when missing. Never raises.
PyObject* item(PyObject* dict, _Py_Identifier& name) {
    PyObject* key = _PyUnicode_FromId(&name);  // borrowed
    PyObject* found = key != nullptr ? PyDict_GetItemWithError(dict, key) : nullptr;
    if (found == nullptr) PyErr_Clear();
    return found;
}

PyObject* global_item(PyObject* module, _Py_Identifier& name) {
    PyObject* found = item(PyModule_GetDict(module), name);
    return found != nullptr ? found : item(PyEval_GetBuiltins(), name);
}

bool text_equals(PyObject* obj, const char* text) {
    return obj != nullptr && PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

// `cls.__dict__[name]` is the function `qualname` of the module whose
// namespace is `globals`, with the given defaults.
bool own_function(PyObject* cls_dict, _Py_Identifier& name, const char* qualname,
                  PyObject* globals, PyObject* func_required = nullptr) {
    PyObject* f = item(cls_dict, name);
    if (f == nullptr || !PyFunction_Check(f)) return false;
    if (func_required != nullptr && f != func_required) return false;
    if (PyFunction_GET_GLOBALS(f) != globals) return false;
    if (PyFunction_GET_KW_DEFAULTS(f) != nullptr || PyFunction_GET_CLOSURE(f) != nullptr)
        return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
    return text_equals(code->co_qualname, qualname);
}

bool no_defaults(PyObject* cls_dict, _Py_Identifier& name) {
    return PyFunction_GET_DEFAULTS(item(cls_dict, name)) == nullptr;
}

// randrange(self, start, stop=None, step=_ONE)
bool randrange_defaults(PyObject* cls_dict) {
    PyObject* d = PyFunction_GET_DEFAULTS(item(cls_dict, id_randrange));
    if (d == nullptr || !PyTuple_CheckExact(d) || PyTuple_GET_SIZE(d) != 2) return false;
    PyObject* step = PyTuple_GET_ITEM(d, 1);
    if (PyTuple_GET_ITEM(d, 0) != Py_None || !PyLong_CheckExact(step)) return false;
    int overflow = 0;
    return PyLong_AsLongAndOverflow(step, &overflow) == 1 && overflow == 0;
}

// A method of the C base type itself, as `_random` defines it.
PyObject* base_method(PyTypeObject* base, _Py_Identifier& name) {
    PyObject* d = item(base->tp_dict, name);
    if (d == nullptr || !Py_IS_TYPE(d, &PyMethodDescr_Type)) return nullptr;
    auto* descr = reinterpret_cast<PyMethodDescrObject*>(d);
    if (descr->d_common.d_type != base || std::strcmp(descr->d_method->ml_name, name.string) != 0)
        return nullptr;
    return d;
}

}  // namespace

bool round_is_builtin(PyObject* module) {
    PyObject* fn = global_item(module, id_round);
    if (fn == nullptr || !PyCFunction_CheckExact(fn)) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    auto* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
    return self != nullptr && PyModule_CheckExact(self) &&
           PyModule_GetDict(self) == PyEval_GetBuiltins() && std::strcmp(def->ml_name, "round") == 0;
}

SharedGenerator::~SharedGenerator() {
    if (!loaded_) return;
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
    release();
    pristine_ = false;
    generator_ = Ref();

    // random.randint(0, 36) goes: the module's `randint` (its hidden
    // instance's bound method), Random.randint, Random.randrange with
    // operator.index, Random._randbelow, _random.Random.getrandbits.
    PyObject* rnd = global_item(module_, id_random);
    if (rnd == nullptr || !PyModule_CheckExact(rnd)) return false;
    PyObject* globals = PyModule_GetDict(rnd);
    PyObject* randint = item(globals, id_randint);
    if (randint == nullptr || !PyMethod_Check(randint)) return false;
    PyObject* gen = PyMethod_GET_SELF(randint);
    PyTypeObject* cls = Py_TYPE(gen);
    if (Py_TYPE(reinterpret_cast<PyObject*>(cls)) != &PyType_Type) return false;
    if (cls->tp_getattro != PyObject_GenericGetAttr) return false;

    // The C generator type the pure-Python Random derives from.
    PyTypeObject* base = cls->tp_base;
    if (base == nullptr || std::strcmp(base->tp_name, "_random.Random") != 0) return false;
    PyObject* mro = cls->tp_mro;
    if (cls->tp_base != base || mro == nullptr || PyTuple_GET_SIZE(mro) != 3 ||
        PyTuple_GET_ITEM(mro, 2) != reinterpret_cast<PyObject*>(&PyBaseObject_Type))
        return false;

    PyObject* cls_dict = cls->tp_dict;
    if (!own_function(cls_dict, id_randint, "Random.randint", globals,
                      PyMethod_GET_FUNCTION(randint)) ||
        !own_function(cls_dict, id_randrange, "Random.randrange", globals) ||
        !own_function(cls_dict, id_randbelow, "Random._randbelow_with_getrandbits", globals) ||
        !no_defaults(cls_dict, id_randint) || !no_defaults(cls_dict, id_randbelow) ||
        !randrange_defaults(cls_dict))
        return false;
    if (item(cls_dict, id_getrandbits) != nullptr) return false;
    PyObject* index = item(globals, id_index);
    if (index == nullptr || !PyCFunction_CheckExact(index) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(index)->m_ml->ml_name, "index") != 0)
        return false;

    // Nothing on the instance shadows the methods the draw looks up on self.
    Ref instance_dict = Ref::steal_or_null(PyObject_GenericGetDict(gen, nullptr));
    if (!instance_dict || !PyDict_Check(instance_dict.get())) {
        PyErr_Clear();
        return false;
    }
    for (_Py_Identifier* name : {&id_randint, &id_randrange, &id_randbelow, &id_getrandbits}) {
        if (item(instance_dict.get(), *name) != nullptr) return false;
    }

    PyObject* getrandbits = base_method(base, id_getrandbits);
    PyObject* getstate = base_method(base, id_getstate);
    PyObject* setstate = base_method(base, id_setstate);
    if (getrandbits == nullptr || getstate == nullptr || setstate == nullptr) return false;

    generator_ = Ref::borrow(gen);
    getrandbits_ = Ref::borrow(getrandbits);
    getstate_ = Ref::borrow(getstate);
    setstate_ = Ref::borrow(setstate);
    pristine_ = true;
    return true;
}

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
        if (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw pyref::PyErrorSet{};
        stream_.mt.state[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(word);
    }
    const long index = PyLong_AsLong(PyTuple_GET_ITEM(state.get(), Mt19937::kWords));
    if (index == -1 && PyErr_Occurred()) throw pyref::PyErrorSet{};
    if (index < 0 || index > Mt19937::kWords) {
        PyErr_SetString(PyExc_SystemError, "unexpected state of the random generator");
        throw pyref::PyErrorSet{};
    }
    stream_.mt.index = static_cast<int>(index);
    loaded_ = true;
}

void SharedGenerator::release() {
    if (!loaded_) return;
    loaded_ = false;
    stream_.sync();
    const Mt19937& mirror = stream_.mt;
    Ref state = Ref::steal(PyTuple_New(Mt19937::kWords + 1));
    for (int i = 0; i < Mt19937::kWords; ++i) {
        PyObject* word = PyLong_FromUnsignedLong(mirror.state[static_cast<std::size_t>(i)]);
        if (word == nullptr) throw pyref::PyErrorSet{};
        PyTuple_SET_ITEM(state.get(), i, word);
    }
    PyObject* index = PyLong_FromLong(mirror.index);
    if (index == nullptr) throw pyref::PyErrorSet{};
    PyTuple_SET_ITEM(state.get(), Mt19937::kWords, index);
    pyref::call(setstate_.get(), generator_.get(), state.get());
}

}  // namespace corvane

// Placeholder until the live session lands.
#include "corvane.hpp"

namespace corvane {

Ref corvane_strategy(PyObject*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "Corvane_Strategy is not built yet");
    throw pyref::PyErrorSet{};
}

}  // namespace corvane

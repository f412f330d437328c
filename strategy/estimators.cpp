// Placeholder until the estimators land.
#include "corvane.hpp"

namespace corvane {

static Ref not_yet(const char* what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    throw pyref::PyErrorSet{};
}

Ref corvane_simulator(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*) {
    return not_yet("Corvane_Simulator");
}
Ref corvane_percentage(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*,
                       PyObject*) {
    return not_yet("Corvane_Percentage");
}
Ref corvane_optimal_base_unit(PyObject*, PyObject*, PyObject*, PyObject*, PyObject*, PyObject*,
                              PyObject*, PyObject*) {
    return not_yet("Corvane_Optimal_Base_Unit");
}

}  // namespace corvane

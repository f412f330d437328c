// Placeholder until the installer lands.
#include "pyref.hpp"

static PyModuleDef_Slot slots[] = {{0, nullptr}};
static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "Add_strategy_Corvane", nullptr, 0,
                                 nullptr, slots, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_Add_strategy_Corvane(void) { return PyModuleDef_Init(&module_def); }

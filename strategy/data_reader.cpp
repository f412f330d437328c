// read_data_from_file: a JSON data file of the host, where an empty file
// means "no data yet".
#include "corvane.hpp"

namespace corvane {

Ref read_data_from_file(PyObject* module, PyObject* file_path) {
    Ref os = global(module, "os");
    Ref status = pyref::call_method(os.get(), "stat", file_path);
    Ref size = pyref::attr(status.get(), "st_size");
    Ref zero = pyref::from_long(0);
    if (pyref::check(PyObject_RichCompareBool(size.get(), zero.get(), Py_EQ)) == 1) {
        return Ref::borrow(Py_None);
    }

    // with open(file_path, "r") as file: return json.load(file)
    Ref open = global(module, "open");
    Ref mode = pyref::from_utf8("r");
    Ref file = pyref::call(open.get(), file_path, mode.get());
    Ref data;
    try {
        Ref json = global(module, "json");
        data = pyref::call_method(json.get(), "load", file.get());
    } catch (const pyref::PyErrorSet&) {
        // Close with the parse error kept aside, as a with-block's exit does;
        // an error from close itself chains onto the original one.
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* closed = PyObject_CallMethod(file.get(), "close", nullptr);
        if (closed == nullptr) {
            PyObject* close_exc = PyErr_GetRaisedException();
            PyException_SetContext(close_exc, exc);
            PyErr_SetRaisedException(close_exc);
        } else {
            Py_DECREF(closed);
            PyErr_SetRaisedException(exc);
        }
        throw;
    }
    pyref::call_method(file.get(), "close");
    return data;
}

}  // namespace corvane

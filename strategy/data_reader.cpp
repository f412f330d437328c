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
        // Close with the parse error kept aside, as a with-block's exit does.
        pyref::InFlight parse_error;
        parse_error.handle([&] { pyref::call_method(file.get(), "close"); });
        parse_error.rethrow();
    }
    pyref::call_method(file.get(), "close");
    return data;
}

}  // namespace corvane

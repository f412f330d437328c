// read_data_from_file: a JSON data file of the host, where an empty file
// means "no data yet".
#include "corvane.hpp"

namespace corvane {

Ref read_data_from_file(PyObject* module, PyObject* file_path) {
    Ref os = global(module, Name::os);
    Ref status = pyref::call_method(os.get(), "stat", file_path);
    Ref size = pyref::attr(status.get(), "st_size");
    Ref zero = pyref::from_long(0);
    if (pyref::compare(size.get(), Py_EQ, zero.get())) {
        return Ref::borrow(Py_None);
    }

    // with open(file_path, "r") as file: return json.load(file)
    Ref open = global(module, Name::open);
    Ref mode = pyref::from_utf8("r");
    Ref file = pyref::call(open.get(), file_path, mode.get());
    Ref data;
    pyref::closing(file.get(), [&] {
        Ref json = global(module, Name::json);
        data = pyref::call_method(json.get(), "load", file.get());
    });
    return data;
}

}  // namespace corvane

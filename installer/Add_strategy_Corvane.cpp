// The installer module's frame: the import-time body, the method table and
// argument parsing. Importing the module is the installation: its body adds
// the strategy's option line to the host page. The edits live in text_edits.
#include "page_file.hpp"
#include "text_edits.hpp"

#include <string>

namespace installer {
namespace {

using pyref::guarded;

// The argument parser's format, whose name part names the function in its messages.
constexpr const char* insertion_format(Insertion where) {
    switch (where) {
        case Insertion::after_line: return "OOO:add_code_after_line";
        case Insertion::after_two_lines: return "OOO:add_code_after_two_lines";
        case Insertion::after_three_lines: return "OOO:add_code_after_three_lines";
    }
    return "OOO";
}

template <Insertion where>
PyObject* py_add_code_after(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"file_path", "code_to_add", "target_line", nullptr};
    PyObject *file_path, *code_to_add, *target_line;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, insertion_format(where),
                                     const_cast<char**>(names), &file_path, &code_to_add,
                                     &target_line))
        return nullptr;
    return guarded(
        [&] { return add_code_after(module, where, file_path, code_to_add, target_line); });
}

PyObject* py_delete_blocks_from_html_file(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"file_path", "start_markers", nullptr};
    PyObject *file_path, *start_markers;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:delete_blocks_from_html_file",
                                     const_cast<char**>(names), &file_path, &start_markers))
        return nullptr;
    return guarded(
        [&] { return delete_blocks_from_html_file(module, file_path, start_markers); });
}

PyObject* py_delete_blocks_from_js_file(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"file_path", "start_markers", nullptr};
    PyObject *file_path, *start_markers;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:delete_blocks_from_js_file",
                                     const_cast<char**>(names), &file_path, &start_markers))
        return nullptr;
    return guarded(
        [&] { return delete_blocks_from_js_file(module, file_path, start_markers); });
}

const char html_doc[] =
    "\n"
    "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

const char js_doc[] =
    "\n"
    "    Removes all blocks of code in a file starting with any marker in start_markers until "
    "the next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

// In the order in which the body defines them. The insertion functions carry
// no docstring.
PyMethodDef methods[] = {
    {"add_code_after_line", pyref::with_keywords(py_add_code_after<Insertion::after_line>),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"add_code_after_two_lines", pyref::with_keywords(py_add_code_after<Insertion::after_two_lines>),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"add_code_after_three_lines",
     pyref::with_keywords(py_add_code_after<Insertion::after_three_lines>),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"delete_blocks_from_html_file",
     pyref::with_keywords(py_delete_blocks_from_html_file),
     METH_VARARGS | METH_KEYWORDS, html_doc},
    {"delete_blocks_from_js_file", pyref::with_keywords(py_delete_blocks_from_js_file),
     METH_VARARGS | METH_KEYWORDS, js_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The strategy list's entry for Ambervale, with its one trailing blank, and the
// line that goes below it.
const char target_option[] = "<option value=\"Ambervale\">Ambervale</option> ";
const char corvane_option[] = "<option value=\"Corvane\">Corvane</option>";

using pyref::bind;
using pyref::import;

// sys._MEIPASS if the frozen host set it, else `otherwise`. Only a missing
// attribute counts as absent; any other failure of the lookup goes on.
Ref bundle_folder_or(PyObject* sys, const Ref& otherwise) {
    PyObject* found = PyObject_GetAttrString(sys, "_MEIPASS");
    if (found != nullptr) return Ref::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pyref::PyErrorSet{};
    PyErr_Clear();
    return otherwise;
}

// The module whose body has run. The body runs once per process: a reload
// or a new creation of the module gets this very module back and edits
// nothing.
PyObject* installed = nullptr;

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (installed != nullptr) return Py_NewRef(installed);
    return guarded([&] {
        Ref name = pyref::attr(spec, "name");
        return Ref::steal(PyModule_NewObject(name.get()));
    });
}

int exec_module(PyObject* module) {
    if (module == installed) return 0;
    return pyref::guarded_status([&] {
        Ref os = import("os");
        Ref sys = import("sys");
        bind(module, "os", os);
        bind(module, "sys", sys);
        pyref::check(PyModule_AddFunctions(module, methods));

        // A line end, 44 blanks, the option, a line end.
        std::string line = "\n" + std::string(44, ' ') + corvane_option + "\n";
        Ref code1 = pyref::from_utf8(line.c_str());
        bind(module, "code1", code1);

        // The folder of the module's own file, unless a frozen host names its own.
        Ref os_path = pyref::attr(os.get(), "path");
        Ref own_file = globals::lookup(module, "__file__");
        Ref absolute = pyref::call_method(os_path.get(), "abspath", own_file.get());
        Ref own_folder = pyref::call_method(os_path.get(), "dirname", absolute.get());
        Ref base_path = bundle_folder_or(sys.get(), own_folder);
        bind(module, "base_path", base_path);

        Ref file_path_html = pyref::call_method(os_path.get(), "join", base_path.get(),
                                                pyref::from_utf8("index.html").get());
        bind(module, "file_path_html", file_path_html);
        Ref file_path_js = pyref::call_method(os_path.get(), "join", base_path.get(),
                                              pyref::from_utf8("scripts.js").get());
        bind(module, "file_path_js", file_path_js);

        // A failing edit prints its message; the import goes on regardless.
        add_code_after_line_once(module, file_path_html.get(), code1.get(),
                                 pyref::from_utf8(target_option).get(),
                                 pyref::from_utf8(corvane_option).get());

        installed = Py_NewRef(module);
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // One body run per process is kept in a process-wide pointer.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "Add_strategy_Corvane",
    nullptr,  // no module docstring
    0,        // no per-module state: everything lives in the namespace
    nullptr,  // the functions are defined by the body, after os and sys
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace installer

PyMODINIT_FUNC PyInit_Add_strategy_Corvane(void) {
    return PyModuleDef_Init(&installer::module_def);
}

#include "text_edits.hpp"

#include "page_file.hpp"

namespace installer {

using pyref::call_method;
using pyref::check;
using pyref::from_utf8;
using pyref::PyErrorSet;

namespace {

// Lines come from readlines and are plain str; anything else is asked through
// its own methods, as the same code written in Python would.

bool contains(PyObject* line, PyObject* text) {
    return check(PySequence_Contains(line, text)) == 1;
}

bool ends_with_lf(PyObject* line) {
    if (PyUnicode_CheckExact(line)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        return length > 0 && PyUnicode_READ_CHAR(line, length - 1) == '\n';
    }
    return pyref::truth(call_method(line, "endswith", from_utf8("\n").get()).get());
}

// line.rstrip('\n'): every trailing LF goes, nothing else.
Ref without_trailing_lf(PyObject* line) {
    if (PyUnicode_CheckExact(line)) {
        Py_ssize_t end = PyUnicode_GET_LENGTH(line);
        while (end > 0 && PyUnicode_READ_CHAR(line, end - 1) == '\n') --end;
        return Ref::steal(PyUnicode_Substring(line, 0, end));
    }
    return call_method(line, "rstrip", from_utf8("\n").get());
}

// line.count(token): non-overlapping occurrences.
Ref count(PyObject* line, PyObject* token) {
    if (PyUnicode_CheckExact(line)) {
        const Py_ssize_t n = PyUnicode_Count(line, token, 0, PY_SSIZE_T_MAX);
        if (n < 0) throw PyErrorSet{};
        return Ref::steal(PyLong_FromSsize_t(n));
    }
    return call_method(line, "count", token);
}

void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }

// The lines of `lines` stay borrowed from a list that only this code holds.
Ref line_at(PyObject* lines, Py_ssize_t i) { return Ref::borrow(PyList_GET_ITEM(lines, i)); }

// How many of the lines after the target line stay ahead of the inserted text.
Py_ssize_t lines_kept(Insertion where) {
    switch (where) {
        case Insertion::after_line: return 0;
        case Insertion::after_two_lines: return 1;
        case Insertion::after_three_lines: return 3;
    }
    return 0;
}

// The shared body of the insertion family. `present`, when given, is a text
// whose presence in any line means the page is done already.
void insert_code(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                 PyObject* target_line, Insertion where, PyObject* present) {
    Ref path = page_path(module, file_path);
    Ref lines = read_lines(module, path.get());

    if (present != nullptr) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
            if (contains(line_at(lines.get(), i).get(), present)) return;
        }
    }

    const Py_ssize_t follow = lines_kept(where);
    Ref new_lines = Ref::steal(PyList_New(0));
    bool found = false;
    const Py_ssize_t n = PyList_GET_SIZE(lines.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref line = line_at(lines.get(), i);
        append(new_lines.get(), line.get());
        if (found || !contains(line.get(), target_line)) continue;
        if (where == Insertion::after_line) {
            if (ends_with_lf(line.get())) {
                Ref stripped = without_trailing_lf(line.get());
                check(PyList_SetItem(new_lines.get(), PyList_GET_SIZE(new_lines.get()) - 1,
                                     stripped.release()));
            }
        } else if (i + follow < n) {
            for (Py_ssize_t k = 1; k <= follow; ++k) {
                append(new_lines.get(), line_at(lines.get(), i + k).get());
            }
            i += follow;
        }
        append(new_lines.get(), code_to_add);
        found = true;
    }

    if (!found) {
        // f"Target line '{target_line}' not found in file. Code not added."
        Ref empty = from_utf8("");
        Ref shown = Ref::steal(PyObject_Format(target_line, empty.get()));
        Ref text = Ref::steal(PyUnicode_FromFormat(
            "Target line '%U' not found in file. Code not added.", shown.get()));
        globals::print(module, text.get());
        return;
    }
    replace_lines(module, path.get(), new_lines.get());
}

// Ordinary exceptions end the edit with a printed line; the rest go on.
template <class Body>
void reporting_errors(PyObject* module, Body&& body) {
    pyref::except_exception(body, [&](const pyref::InFlight& error) {
        // print(f"An error occurred: {e}")
        Ref empty = from_utf8("");
        Ref shown = Ref::steal(PyObject_Format(error.get(), empty.get()));
        Ref text = Ref::steal(PyUnicode_FromFormat("An error occurred: %U", shown.get()));
        globals::print(module, text.get());
    });
}

// The removal pass shared by the page and the script member.
Ref remove_blocks(PyObject* module, PyObject* file_path, PyObject* start_markers,
                  const char* opening, const char* closing) {
    Ref path = page_path(module, file_path);
    Ref lines = read_lines(module, path.get());
    Ref open_token = from_utf8(opening);
    Ref close_token = from_utf8(closing);
    Ref zero = Ref::steal(PyLong_FromLong(0));

    Ref new_lines = Ref::steal(PyList_New(0));
    bool in_block = false;
    Ref depth = zero;  // an int of the interpreter: no bound, may go below zero
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref line = line_at(lines.get(), i);

        // The markers are walked afresh for every line, also inside a block.
        Ref markers = Ref::steal(PyObject_GetIter(start_markers));
        for (;;) {
            Ref marker = Ref::steal_or_null(PyIter_Next(markers.get()));
            if (!marker) {
                if (PyErr_Occurred()) throw PyErrorSet{};
                break;
            }
            if (contains(line.get(), marker.get())) {
                in_block = true;
                depth = zero;
                break;
            }
        }

        if (in_block) {
            Ref opened = count(line.get(), open_token.get());
            Ref closed = count(line.get(), close_token.get());
            Ref change = Ref::steal(PyNumber_Subtract(opened.get(), closed.get()));
            depth = Ref::steal(PyNumber_InPlaceAdd(depth.get(), change.get()));
            if (pyref::compare(depth.get(), Py_LE, zero.get())) {
                in_block = false;
            }
        } else {
            append(new_lines.get(), line.get());
        }
    }

    replace_lines(module, path.get(), new_lines.get());
    return Ref::borrow(Py_None);
}

}  // namespace

Ref add_code_after(PyObject* module, Insertion where, PyObject* file_path, PyObject* code_to_add,
                   PyObject* target_line) {
    reporting_errors(module, [&] {
        insert_code(module, file_path, code_to_add, target_line, where, nullptr);
    });
    return Ref::borrow(Py_None);
}

void add_code_after_line_once(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                              PyObject* target_line, PyObject* present) {
    reporting_errors(module, [&] {
        insert_code(module, file_path, code_to_add, target_line, Insertion::after_line, present);
    });
}

Ref delete_blocks_from_html_file(PyObject* module, PyObject* file_path,
                                 PyObject* start_markers) {
    return remove_blocks(module, file_path, start_markers, "<div", "</div>");
}

Ref delete_blocks_from_js_file(PyObject* module, PyObject* file_path, PyObject* start_markers) {
    return remove_blocks(module, file_path, start_markers, "{", "}");
}

}  // namespace installer

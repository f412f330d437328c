// The line insertion and block removal edits on whole text files.
#pragma once

#include "pyref.hpp"

namespace installer {

using pyref::Ref;

// Where add_code_after puts `code_to_add`, after the first line containing
// `target_line`: right behind that line with its LF taken off, behind the
// line that follows it, or behind the three lines that follow it.
enum class Insertion { after_line, after_two_lines, after_three_lines };

// add_code_after_line, add_code_after_two_lines, add_code_after_three_lines.
// They print their not-found message or "An error occurred: ..." for any
// ordinary exception and return None; interrupts and exit requests go through.
Ref add_code_after(PyObject* module, Insertion where, PyObject* file_path, PyObject* code_to_add,
                   PyObject* target_line);

// The install edit: add_code_after_line, except that a page in which some line
// already holds `present` is left alone without a word, so that every host
// start after the first finds its entry there and adds no other.
void add_code_after_line_once(PyObject* module, PyObject* file_path, PyObject* code_to_add,
                              PyObject* target_line, PyObject* present);

// Drop every block that starts at a line holding one of `start_markers` and
// runs to the line where "<div"/"</div>" (page) or "{"/"}" (script), counted
// from the start line, balance out. Errors are raised to the caller.
Ref delete_blocks_from_html_file(PyObject* module, PyObject* file_path,
                                 PyObject* start_markers);
Ref delete_blocks_from_js_file(PyObject* module, PyObject* file_path, PyObject* start_markers);

}  // namespace installer

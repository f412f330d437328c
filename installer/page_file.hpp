// Reading and rewriting the host's text files through the interpreter's own
// `open`, so that encodings, line ends and error messages are the interpreter's.
#pragma once

#include "globals.hpp"
#include "pyref.hpp"

namespace installer {

using pyref::Ref;

// os.fspath(file_path): the path as str or bytes. A file descriptor or any
// other non-path is refused here with the interpreter's TypeError, so no
// edit ever reads from or closes a descriptor that belongs to the caller.
Ref page_path(PyObject* module, PyObject* file_path);

// All lines of the file, as open(path, 'r').readlines() gives them: default
// encoding, universal newlines, every line ending in LF but maybe the last.
// A page that is a named pipe, a device or a socket is refused with an
// OSError before it is opened. Temporary files of this installer's naming
// left beside the page by a killed import (old and unlocked) are removed.
Ref read_lines(PyObject* module, PyObject* path);

// Writes the elements of `lines` (a list) one after another as the file's new
// content, in text mode with the platform's line ends. The content goes to a
// fresh file in the same folder first and then replaces the page in one step,
// so a failure at any point leaves the old page whole and no stray file
// behind. The page keeps its permission bits; a symlinked page stays a link
// and its target is rewritten. What is no regular file (a device, a pipe) is
// refused with an OSError. A page whose folder refuses the fresh file is
// rewritten in place, and on any failure its original bytes are put back, so
// it is the old or the new page when this returns or raises. A page that
// another program keeps open through about a second of retries (Windows
// refuses to replace an open file) is reported as a failed write.
void replace_lines(PyObject* module, PyObject* path, PyObject* lines);

}  // namespace installer

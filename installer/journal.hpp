// The journal of an in-place rewrite of a page: where it lives, how it is
// written, and when one found later is believed.
//
// It lives in a folder of the current user that no one else can enter (on
// POSIX systems 0700 and owned by the user, checked through an open
// descriptor before every use; on Windows the user's local application
// data), is created exclusively and without following links (mode 0600),
// and is held locked while its rewrite runs. A journal found later is
// believed only when it is a regular file of the user, writable by no one
// else, and names the page; any other file of the user's at that name is
// removed, and files of other users are left alone.
#pragma once

#include "pyref.hpp"

namespace installer {

using pyref::Ref;

class Journal {
public:
    // Writes and flushes the old and the new bytes of the page whose real path
    // is `real`, and keeps the journal locked until remove(). An empty journal
    // when none can be written (no private folder, a full disk, another
    // rewrite of the same page under way): the rewrite then goes on without.
    static Journal write(PyObject* real, PyObject* old, PyObject* fresh);

    // The user's journal for the page at `real`, read and believed, or an
    // empty one. One that is held by a running rewrite is not touched.
    static Journal find(PyObject* real);

    Journal() = default;
    Journal(Journal&&) noexcept = default;
    Journal& operator=(Journal&&) noexcept = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    // Closes what it holds; the journal itself stays (see remove).
    ~Journal();

    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

    // What a found journal recorded: the page before and after its rewrite.
    PyObject* old_page() const noexcept { return old_.get(); }
    PyObject* new_page() const noexcept { return fresh_.get(); }

    // Removes the journal (the page is whole). Never raises; may be called
    // with an error on its way out held aside (pyref::InFlight).
    void remove() noexcept;

private:
    void close() noexcept;

    Ref os_;
    Ref folder_;     // the folder's path
    Ref folder_fd_;  // an open descriptor of it, where the system works by descriptors
    Ref name_;       // the journal's name in it
    Ref fd_;         // the journal, open
    Ref identity_;   // (st_dev, st_ino) of what fd_ holds
    Ref old_, fresh_;
};

}  // namespace installer

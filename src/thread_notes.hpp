// The notes that the calls running on one thread keep of what they did, for
// a call around them to settle: a stack of notes (the calls themselves are
// linked by their users). Plain data, so that a call reaches it without a
// thread-exit registration: it is declared `constinit thread_local`, and its vector,
// made on the first note, is handed to a `thread_local` NotesOwner that
// frees it when the thread ends.
#pragma once
#include <Python.h>

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "nomem.hpp"

namespace vn {

// For its lifetime, the pending error (if any) is set aside and then set
// again: the notes let go of their references with no error set, since a
// release runs code, and one that runs out of memory meanwhile (a finalized
// object's own dict that cannot be detached) reports and clears the error
// that is set.
class ErrorAside {
 public:
  ErrorAside() noexcept : error_(PyErr_GetRaisedException()) {}
  ~ErrorAside() {
    if (error_) PyErr_SetRaisedException(error_);
  }
  ErrorAside(const ErrorAside&) = delete;
  ErrorAside& operator=(const ErrorAside&) = delete;

 private:
  PyObject* error_;
};

template <class Note>
struct NotesOwner {
  std::vector<Note>* notes = nullptr;
  ~NotesOwner() { delete notes; }
};

template <class Note>
struct ThreadNotes {
  std::vector<Note>* notes;

  size_t count() const noexcept { return notes ? notes->size() : 0; }
  Note& operator[](size_t i) noexcept { return (*notes)[i]; }

  // Appends `note`: 0, or -1 with MemoryError.
  int push(Note&& note, NotesOwner<Note>& owner) noexcept {
    if (!notes) {
      auto* made = new (std::nothrow) std::vector<Note>();
      if (!made) return PyErr_NoMemory(), -1;
      owner.notes = made;
      notes = made;
    }
    return try_push_back(*notes, std::move(note)) ? 0 : -1;
  }
};

}  // namespace vn

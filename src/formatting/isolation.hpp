// The markdown isolation bridge. The host package keeps a markdown setting
// of its own; while it is on, rendering steps that call back into host code
// run inside the host's two contexts that switch it off, so that only the
// outermost `format` call quotes.
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::formatting {

// An entered isolation: the contexts of `str_format` and `repr_format`, or
// nothing when no isolation was entered.
struct Isolation {
  Ref first;
  Ref second;
};

// Enters the isolation when the bridge is installed and the host's outer
// markdown setting is on. 0 on success (entered or not needed), -1 with the
// error set and nothing left entered.
int enter_markdown_suppression(Isolation& iso) noexcept;

// Leaves an entered isolation, the second context first, each with
// `__exit__(None, None, None)`. Their Exception errors are dropped and a
// pending rendering error is kept; returns -1 only when an error that must
// not be dropped (the internal error, KeyboardInterrupt) is now pending.
int exit_markdown_suppression(Isolation& iso) noexcept;

}  // namespace vn::formatting

#include "format.hpp"

#include "../errors.hpp"
#include "../messages.hpp"
#include "../registry.hpp"
#include "../set_once.hpp"

namespace vn::formatting {

namespace {
SetOnceObj g_format_fn;
}

PyObject* format_fn() noexcept {
  PyObject* f = g_format_fn.get();
  return f ? f : internal_error(msg::kFormatFnMissing);
}

int register_format(PyObject*) noexcept { return 0; }
int init_format_fn(PyObject*) noexcept { return 0; }

}  // namespace vn::formatting

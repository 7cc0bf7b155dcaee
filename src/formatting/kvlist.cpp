#include "kvlist.hpp"

#include "../errors.hpp"
#include "../messages.hpp"
#include "../registry.hpp"

namespace vn::formatting {

PyObject* call_kvlist_str(PyObject*, PyObject*) noexcept { return internal_error(msg::kKvlistFnMissing); }

int register_kvlist(PyObject*) noexcept { return 0; }

}  // namespace vn::formatting

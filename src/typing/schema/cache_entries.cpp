// `_recompute_caches`: the host calls it once its class-creation changes to
// the fields are done.
#include "../../entry.hpp"
#include "entries.hpp"
#include "field_meta_hook.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

constexpr Entry<NoArgs> kRecompute{"Schema._recompute_caches"};

PyObject* recompute(PyObject* self, NoArgs&) {
  Schema* s = Schema::cast(self);
  if (drop_field_classifications(s->fields.get()) < 0) return nullptr;
  MetaPtr m = compute_caches(s->fields.get());
  if (!m) return nullptr;
  s->caches.set(std::move(m));
  Py_RETURN_NONE;
}

}  // namespace

namespace entries {

PyMethodDef kCacheMethods[] = {
    method_def<NoArgs, kRecompute, recompute, Writer>(
        "_recompute_caches", 0, "$self", "Recompute the derived caches from the current fields."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema

// The markdown isolation bridge around calls into host code.
#include "isolation.hpp"

#include <memory>

#include "../entry.hpp"
#include "../names.hpp"
#include "../registry.hpp"
#include "../set_once.hpp"
#include "dropping.hpp"

namespace vn::formatting {

namespace {

// The host's three callbacks, set once for the process.
struct Bridge {
  // Both format callbacks are called with the keyword markdown=False and return a context manager.
  // The third takes no arguments, and its result is read by truthiness.
  Ref str_format;
  Ref repr_format;
  Ref outer_markdown_active;
};

SetOnce<Bridge> g_bridge;

struct InstallArgs {
  PyObject* str_format;
  PyObject* repr_format;
  PyObject* outer_markdown_active;
};
constexpr Arg<InstallArgs> kInstallArgs[] = {
    {{"str_format", true}, &InstallArgs::str_format},
    {{"repr_format", true}, &InstallArgs::repr_format},
    {{"outer_markdown_active", true}, &InstallArgs::outer_markdown_active}};
constexpr Entry<InstallArgs> kInstall{"_install_formatting_bridge", kInstallArgs, 3};

PyObject* install_bridge(PyObject*, InstallArgs& a) {
  auto rec = std::make_unique<Bridge>();
  rec->str_format = Ref::borrow(a.str_format);
  rec->repr_format = Ref::borrow(a.repr_format);
  rec->outer_markdown_active = Ref::borrow(a.outer_markdown_active);
  g_bridge.offer(std::move(rec));  // a later call's record is released
  Py_RETURN_NONE;
}

// Must outlive the module: CPython's function objects point into this table instead of copying it.
PyMethodDef kMethods[] = {
    method_def<InstallArgs, kInstall, install_bridge>(
        "_install_formatting_bridge", 0, nullptr,
        "Hand the host's markdown isolation callbacks to the native core (first call wins)."),
    {nullptr, nullptr, 0, nullptr},
};

// callback(markdown=False), then `__enter__()` of the context it returns.
PyObject* enter_one_suppression(PyObject* callback) noexcept {
  PyObject* kwnames = names_tuple<Name::markdown>();
  if (!kwnames) return nullptr;
  // Vectorcall places keyword values after the positional ones, so this single value belongs to
  // `kwnames` and the positional count passed below is 0.
  PyObject* args[] = {Py_False};
  Ref ctx = Ref::steal(PyObject_Vectorcall(callback, args, 0, kwnames));
  if (!ctx) return nullptr;
  // What `__enter__` returns is dropped. The context itself goes back to the caller, because
  // `__exit__` has to be called on it later.
  Ref entered = Ref::steal(call_method(ctx.get(), Name::dunder_enter));
  return entered ? ctx.release() : nullptr;
}

int exit_one(PyObject* ctx) noexcept {
  PyObject* exit = interned(Name::dunder_exit);
  if (!exit) return -1;
  // The context is the method's self, so the count of 4 covers it and the three None values. They
  // report a normal exit even when rendering failed.
  PyObject* args[] = {ctx, Py_None, Py_None, Py_None};
  Ref r = Ref::steal(PyObject_VectorcallMethod(exit, args, 4, nullptr));
  return r ? 0 : -1;
}

}  // namespace

int enter_markdown_suppression(Isolation& iso) noexcept {
  const Bridge* b = g_bridge.get();
  // Without an installed bridge nothing is entered and `iso` stays empty, which makes the later
  // exit a no-op.
  if (!b) return 0;
  Ref active = Ref::steal(PyObject_CallNoArgs(b->outer_markdown_active.get()));
  if (!active) return -1;
  int on = PyObject_IsTrue(active.get());
  if (on <= 0) return on;
  Ref first = Ref::steal(enter_one_suppression(b->str_format.get()));
  if (!first) return -1;
  Ref second = Ref::steal(enter_one_suppression(b->repr_format.get()));
  if (!second) {
    // Never leave the host's setting switched off behind a failed entry.
    run_dropping_errors([&] { return exit_one(first.get()); });
    return -1;
  }
  // `iso` is filled only after both contexts were entered, so the exit can test `first` alone and
  // rely on `second`.
  iso.first = std::move(first);
  iso.second = std::move(second);
  return 0;
}

int exit_markdown_suppression(Isolation& iso) noexcept {
  if (!iso.first) return 0;
  bool kept = run_dropping_errors([&] { return exit_one(iso.second.get()); });
  // The call stands left of `&&` so that the first context is left even when leaving the second
  // one returned false.
  kept = run_dropping_errors([&] { return exit_one(iso.first.get()); }) && kept;
  iso.first.reset();
  iso.second.reset();
  return kept ? 0 : -1;
}

int register_isolation(PyObject* module) noexcept {
  return PyModule_AddFunctions(module, kMethods);
}

}  // namespace vn::formatting

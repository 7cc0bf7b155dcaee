// `_render_object_fast`: one growing byte buffer, one object level at a
// time, leaves through `repr`, nested objects through the host's callback.
#include "repr_fast.hpp"

#include <cstdint>
#include <string>

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../names.hpp"
#include "../../nomem.hpp"
#include "../../typing/schema/dict_walk.hpp"
#include "sym_object.hpp"

namespace vn::symbolic::object::repr_fast {

namespace {

enum class Level { Rendered, Declined, Error };

constexpr uint32_t kMaxNestedDepth = 99;

struct Render {
  std::string& out;
  bool compact;
  PyObject* child_fields;
};

bool append_text(std::string& out, PyObject* text) {
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (!s) return false;
  out.append(s, static_cast<size_t>(n));
  return true;
}

void indent_by(std::string& out, int64_t levels) {
  if (levels > 0) out.append(2 * static_cast<size_t>(levels), ' ');
}

int64_t deeper(int64_t indent) noexcept { return indent < INT64_MAX ? indent + 1 : indent; }

bool is_leaf(PyObject* v) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || t == &PyUnicode_Type;
}

// The fields dict the callback answers for `value`: 1 with `out`, 0 when it
// declines (None), -1 with the error set.
int child_fields_of(PyObject* callback, PyObject* value, Ref& out) {
  out = Ref::steal(PyObject_CallOneArg(callback, value));
  if (!out) return -1;
  if (out.get() == Py_None) return 0;
  if (!PyDict_Check(out.get())) return raise_cast_error(out.get(), "dict"), -1;
  return 1;
}

Level render_level(Render& r, PyObject* name, PyObject* fields, int64_t indent, uint32_t depth);

// One value after its key: a leaf's repr, or a nested object's level.
Level render_value(Render& r, PyObject* value, int64_t indent, uint32_t depth) {
  if (is_leaf(value)) {
    Ref text = Ref::steal(PyObject_Repr(value));
    return text && append_text(r.out, text.get()) ? Level::Rendered : Level::Error;
  }
  if (depth > kMaxNestedDepth) return Level::Declined;
  Ref sub;
  int got = child_fields_of(r.child_fields, value, sub);
  if (got <= 0) return got < 0 ? Level::Error : Level::Declined;
  Ref name = Ref::steal(get_attr(reinterpret_cast<PyObject*>(Py_TYPE(value)), Name::dunder_name));
  if (!name) return Level::Error;
  if (!PyUnicode_Check(name.get())) return raise_cast_error(name.get(), "str"), Level::Error;
  return render_level(r, name.get(), sub.get(), deeper(indent), depth + 1);
}

Level render_level(Render& r, PyObject* name, PyObject* fields, int64_t indent, uint32_t depth) {
  if (!append_text(r.out, name)) return Level::Error;
  r.out += '(';
  if (PyDict_GET_SIZE(fields) == 0) {
    r.out += ')';
    return Level::Rendered;
  }
  if (!r.compact) r.out += '\n';
  typing::schema::DictWalk walk(fields);
  Ref key, value;
  int more;
  bool first = true;
  while ((more = walk.next(key, value)) > 0) {
    if (!first) r.out += r.compact ? ", " : ",\n";
    first = false;
    if (!r.compact) indent_by(r.out, deeper(indent));
    Ref text = PyUnicode_Check(key.get()) ? Ref::borrow(key.get()) : Ref::steal(PyObject_Str(key.get()));
    if (!text || !append_text(r.out, text.get())) return Level::Error;
    r.out += r.compact ? "=" : " = ";
    Level got = render_value(r, value.get(), indent, depth);
    if (got != Level::Rendered) return got;
  }
  if (more < 0) return Level::Error;
  if (!r.compact) {
    r.out += '\n';
    indent_by(r.out, indent);
  }
  r.out += ')';
  return Level::Rendered;
}

// The top object's fields: 1 with `out`, 0 to decline, -1.
int top_fields(PyObject* obj, PyObject* callback, Ref& out) {
  if (!sym_object::check(obj)) return child_fields_of(callback, obj, out);
  if (sym_object::inline_storage(obj, out) < 0) return -1;
  return out ? 1 : 0;
}

// root_indent through the int protocol: 1 with `out`, 0 to decline, -1 for
// an error that must not be swallowed.
int indent_arg(PyObject* v, int64_t& out) noexcept {
  Ref index = Ref::steal(PyNumber_Index(v));
  long long n = index ? PyLong_AsLongLong(index.get()) : -1;
  if (n == -1 && PyErr_Occurred()) return swallow_error() ? 0 : -1;
  out = n;
  return 1;
}

struct RenderArgs {
  PyObject* obj;
  PyObject* name;
  PyObject* compact;
  PyObject* root_indent;
  PyObject* child_fields;
};
constexpr Arg<RenderArgs> kRenderArgs[] = {{{"obj", true}, &RenderArgs::obj},
                                           {{"name", true}, &RenderArgs::name},
                                           {{"compact", true}, &RenderArgs::compact},
                                           {{"root_indent", true}, &RenderArgs::root_indent},
                                           {{"child_fields", true}, &RenderArgs::child_fields}};
constexpr Entry<RenderArgs> kRender{"_render_object_fast", kRenderArgs, 5};

PyObject* render(PyObject*, RenderArgs& a) {
  if (!PyUnicode_Check(a.name)) return raise_arg_cast_error("name", a.name, "str");
  if (!PyBool_Check(a.compact)) Py_RETURN_NONE;
  int64_t indent = 0;
  int ok = indent_arg(a.root_indent, indent);
  if (ok <= 0) return ok < 0 ? nullptr : Py_NewRef(Py_None);
  Ref fields;
  int got = top_fields(a.obj, a.child_fields, fields);
  if (got <= 0) return got < 0 ? nullptr : Py_NewRef(Py_None);
  std::string out;
  out.reserve(64);
  Render r{out, a.compact == Py_True, a.child_fields};
  switch (render_level(r, a.name, fields.get(), indent, 0)) {
    case Level::Rendered: return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), nullptr);
    case Level::Declined: Py_RETURN_NONE;
    default: return nullptr;
  }
}

}  // namespace

PyMethodDef render_def() noexcept {
  return method_def<RenderArgs, kRender, render>("_render_object_fast", 0, "$module, /",
                                                 "The class-call text of a symbolic object, or None to decline.");
}

}  // namespace vn::symbolic::object::repr_fast

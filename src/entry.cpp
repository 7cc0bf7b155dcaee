// Declarative entry points: binding calls, method-table rows, properties, constructors.
#include "entry.hpp"

#include <string>

#include "nomem.hpp"

namespace vn {

namespace {

std::string render_signature(const Signature& sig, const char* name, const char* receiver,
                             const char* summary) {
  std::string s = name;
  s += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) s += ", ";
    first = false;
  };
  if (receiver) {
    sep();
    s += receiver;
  }
  for (int i = 0; i < sig.nparams; ++i) {
    if (i == sig.npositional && !sig.varargs) {
      sep();
      s += '*';
    }
    if (i == sig.npositional && sig.varargs) {
      sep();
      s += "*args";
    }
    const Param& p = sig.param(i);
    sep();
    s += p.name;
    if (!p.required) {
      s += '=';
      s += p.default_text ? p.default_text : "...";
    }
  }
  if (sig.varargs && sig.npositional >= sig.nparams) {
    sep();
    s += "*args";
  }
  if (sig.varkw) {
    sep();
    s += "**kwargs";
  }
  s += ")\n--\n\n";
  s += summary ? summary : "";
  return s;
}

}  // namespace

const char* signature_doc(const Signature& sig, const char* name, const char* receiver,
                          const char* summary) noexcept {
  // Method tables are made once per process; their texts live as long. When
  // memory runs out the entry keeps its summary without a signature.
  const char* doc = guarded<const char*>(nullptr, [&] {
    return (new std::string(render_signature(sig, name, receiver, summary)))->c_str();
  });
  if (!doc) PyErr_Clear();
  return doc ? doc : summary;
}

}  // namespace vn

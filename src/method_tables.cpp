// Joining the method tables of a class's units.
#include "method_tables.hpp"

#include <utility>

#include "nomem.hpp"

namespace vn {

PyMethodDef* join_method_tables(std::vector<PyMethodDef>& table,
                                std::initializer_list<std::span<const PyMethodDef>> parts) noexcept {
  if (!table.empty()) return table.data();
  return guarded<PyMethodDef*>(nullptr, [&] {
    std::vector<PyMethodDef> t;
    for (auto part : parts) t.insert(t.end(), part.begin(), part.end());
    t.push_back({nullptr, nullptr, 0, nullptr});
    table = std::move(t);
    return table.data();
  });
}

}  // namespace vn

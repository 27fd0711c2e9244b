/*
 * Merges every family's bindings into one name-sorted table, built once on first use, and finds
 * methods in it by binary search.
 */
#include "srvmovil/rest/binding.h"

#include <algorithm>

namespace zb::rest {

std::span<const Binding* const> allBindings() {
  static const std::vector<const Binding*> sorted = [] {
    std::vector<const Binding*> all;
    for (auto family :
         {coreBindings, usuariosBindings, empresaBindings, inventarioBindings, catalogoBindings,
          recepcionBindings, verificacionBindings, consultadorBindings, rutaBindings, pvBindings})
      for (const Binding& b : family()) all.push_back(&b);
    std::ranges::sort(all, {}, &Binding::name);
    return all;
  }();
  return sorted;
}

const Binding* findBinding(std::string_view method) {
  const auto all = allBindings();
  // lower_bound gives the first name not less than method; only an equal name counts as found,
  // otherwise the result is nullptr.
  auto it = std::ranges::lower_bound(all, method, {}, &Binding::name);
  return it != all.end() && (*it)->name == method ? *it : nullptr;
}

}  // namespace zb::rest

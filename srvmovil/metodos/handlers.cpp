#include "srvmovil/metodos/handlers.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zb {
namespace {

using Entry = std::pair<std::string_view, MethodHandler>;

// Sorted by name (checked once below), so a look-up is a binary search.
constexpr auto handlerTable = std::to_array<Entry>({
    {"ConexionBD", [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.ConexionBD(); }},
    {"VersionColectora",
     [](TMetodosZB& m, const MethodArgs&) -> MethodResult { return m.VersionColectora(); }},
});

static_assert(std::ranges::is_sorted(handlerTable, {}, &Entry::first),
              "keep the handler table sorted by method name");

}  // namespace

MethodHandler findHandler(std::string_view method) {
  auto it = std::ranges::lower_bound(handlerTable, method, {}, &Entry::first);
  return it != handlerTable.end() && it->first == method ? it->second : nullptr;
}

}  // namespace zb

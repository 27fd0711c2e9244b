/*
 * Shared helpers of the Firebird layer: one master interface fetched on first use, its utility
 * interface, and the conversion of a failed status into an Error that carries the client's
 * formatted text, the gds codes and an SQL code.
 */
#include "common/db/firebird_internal.h"

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"

namespace zb::db {

using namespace Firebird;

IMaster* master() {
  static IMaster* m = fb_get_master_interface();
  return m;
}

IUtil* util() {
  return master()->getUtilInterface();
}

[[noreturn]] void raise(IStatus* st) {
  char buf[2048];
  util()->formatStatus(buf, sizeof buf, st);
  std::vector<std::intptr_t> gds;
  const ISC_STATUS* v = st->getErrors();
  // Walks the status vector: each gds argument contributes its code, a C-string argument is
  // followed by two entries (its length and pointer), and any other kind by one.
  while (v && *v != isc_arg_end) {
    const ISC_STATUS arg = *v++;
    if (arg == isc_arg_gds) {
      gds.push_back(*v++);
    } else if (arg == isc_arg_cstring) {
      v += 2;
    } else {
      ++v;
    }
  }
  int sqlCode = 0;
  if (!gds.empty()) {
    ISC_STATUS_ARRAY legacy{};
    std::size_t n = 0;
    // The array is zero-initialised and the copy stops one short of its end, so the last entry
    // always stays zero.
    for (const ISC_STATUS* p = st->getErrors(); n < ISC_STATUS_LENGTH - 1; ++p, ++n) {
      legacy[n] = *p;
      if (*p == isc_arg_end) break;
    }
    sqlCode = static_cast<int>(isc_sqlcode(legacy));
  }
  std::string msg = latin1ToUtf8(buf);
  throw Error(msg, std::move(gds), sqlCode);
}

Error notConnected(const std::shared_ptr<Handle>& handle) {
  if (handle && !handle->unavailableReason.empty())
    return Error("database not connected: " + handle->unavailableReason);
  return Error("database not connected");
}

}  // namespace zb::db

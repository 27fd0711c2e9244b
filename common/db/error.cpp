/*
 * Reads an Error's gds codes, searching every code of the status vector, not only the first.
 * isConnectionLost looks for the client's network and shutdown codes, and isWriteConflict for a
 * deadlock, a lock conflict or an update conflict.
 */
#include "common/db/error.h"

#include <firebird/Interface.h>

#include <algorithm>

namespace zb::db {

bool Error::hasCode(std::intptr_t gds) const {
  return std::find(codes_.begin(), codes_.end(), gds) != codes_.end();
}

bool isConnectionLost(const Error& e) {
  for (std::intptr_t code : {isc_network_error, isc_net_read_err, isc_net_write_err,
                             isc_lost_db_connection, isc_conn_lost, isc_shutdown, isc_att_shutdown})
    if (e.hasCode(code)) return true;
  return false;
}

bool isWriteConflict(const Error& e) {
  return e.hasCode(codes::deadlock) || e.hasCode(codes::lockConflict) ||
         e.hasCode(codes::updateConflict);
}

}  // namespace zb::db

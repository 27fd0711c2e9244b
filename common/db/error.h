#pragma once
// What the Firebird layer throws: the database's or the client library's message with the
// codes of its status vector, and the kinds of failure the program reacts to.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zb::db {

// An error reported by the database or the client library, with its message and the
// error codes of its status vector (gds codes, in order).
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, std::vector<std::intptr_t> codes = {}, int sqlCode = 0)
      : std::runtime_error(message), codes_(std::move(codes)), sqlCode_(sqlCode) {}
  const std::vector<std::intptr_t>& codes() const { return codes_; }
  bool hasCode(std::intptr_t gds) const;
  std::intptr_t primaryCode() const { return codes_.empty() ? 0 : codes_.front(); }
  int sqlCode() const { return sqlCode_; }

 private:
  std::vector<std::intptr_t> codes_;
  int sqlCode_;
};

// Well-known gds codes the program reacts to.
namespace codes {
inline constexpr std::intptr_t loginFailed = 335544472;       // isc_login
inline constexpr std::intptr_t lockConflict = 335544345;      // isc_lock_conflict
inline constexpr std::intptr_t deadlock = 335544336;          // isc_deadlock
inline constexpr std::intptr_t uniqueKey = 335544665;         // isc_unique_key_violation
inline constexpr std::intptr_t foreignKey = 335544466;        // isc_foreign_key
inline constexpr std::intptr_t noPermission = 335544352;      // isc_no_priv
inline constexpr std::intptr_t tableUnknown = 335544580;      // isc_dsql_relation_err
inline constexpr std::intptr_t procedureUnknown = 335544581;  // isc_dsql_procedure_err
inline constexpr std::intptr_t userException = 335544517;     // isc_except
inline constexpr std::intptr_t updateConflict = 335544451;    // isc_update_conflict
inline constexpr std::intptr_t networkError = 335544721;  // isc_network_error: no server answers
inline constexpr std::intptr_t cancelled = 335544794;     // isc_cancelled
}  // namespace codes

// The attachment itself is gone (network failure, server restarted or shut down): nothing
// more can be done on it.
bool isConnectionLost(const Error& e);

// Two writers met on the same row (a lock conflict, a deadlock or an update conflict): the
// later one's work is worth starting again once its transaction is rolled back.
bool isWriteConflict(const Error& e);

}  // namespace zb::db

#pragma once
// The status page of the admin listener, for a person: whether the service is ready, where
// its database is, its version, the handhelds' QR codes, recent traffic, open sessions and the
// end of the activity log; and the same figures as JSON for scripts. Neither shows a password
// or a session id.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics.h"

namespace zb::rest {

struct StatusFigures {
  std::optional<std::string> notReady;  // the readiness check's reason
  std::string database;                 // path, and server when remote
  std::string version, build;
  double uptimeSeconds = 0;
  unsigned short restPort = 0;
  std::vector<std::string> addresses;
  std::string qrLocal, qrInternet;  // the panel's payloads, before the application's suffix
  std::array<metrics::RecentReplies::Minute, metrics::RecentReplies::kMinutes> perMinute{};
  std::vector<std::pair<std::string, std::uint64_t>> busiestMethods;  // most requests first
  double p50 = 0, p99 = 0;                                            // seconds; NaN: no calls
  std::int64_t sessionsOpen = 0, transactionsHeld = 0;
  long databaseAttachments = 0;
  std::vector<std::string> logLines;  // the last ones, oldest first
};

inline constexpr std::size_t kStatusLogLines = 50;
inline constexpr std::size_t kBusiestMethods = 5;
inline constexpr int kStatusRefreshSeconds = 5;

StatusFigures collectStatus(std::optional<std::string> notReady, unsigned short restPort);

// The application of the page's list chosen by a query "app=N" (0 to 4; "General" otherwise).
int statusApplication(std::string_view query);
std::string statusPage(const StatusFigures& figures, int aplicacion);
std::string statusJson(const StatusFigures& figures, int aplicacion);

}  // namespace zb::rest

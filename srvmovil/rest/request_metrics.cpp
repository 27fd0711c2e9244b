/*
 * Feeds the server metrics from the REST front end: each reply adds to the request counter, the
 * duration histogram and the recent outcomes. The gauges read their values from the database layer
 * and the activity log only when sampled.
 */
#include "srvmovil/rest/request_metrics.h"

#include "common/activity_log.h"
#include "common/db/firebird.h"
#include "common/metrics.h"

namespace zb::rest {

void recordReply(std::string_view method, unsigned status,
                 std::chrono::steady_clock::duration elapsed) {
  metrics::ServerMetrics& m = metrics::serverMetrics();
  m.requests.add({std::string(method), std::to_string(status)});
  m.requestDuration.observe(elapsed);
  // A 503 is the listener turning a request away (stopping, full), not a failed call.
  using R = metrics::RecentReplies;
  // A status below 400 is a success, 400–499 and 503 count as refused, and any other 5xx is an
  // error; for example, 404 is refused and 500 is an error.
  const R::Outcome outcome = status < 400                    ? R::success
                             : status < 500 || status == 503 ? R::refused
                                                             : R::error;
  metrics::recentReplies().add(outcome, std::chrono::steady_clock::now());
}

void recordCallFailure(const std::exception& e) {
  // Only exceptions deriving from db::Error are counted; any other exception adds nothing.
  if (dynamic_cast<const db::Error*>(&e)) metrics::serverMetrics().databaseErrors.add({"call"});
}

void registerServerGauges() {
  metrics::registry().callback("srvmovil_database_attachments", "Database attachments open.",
                               metrics::Type::Gauge,
                               [] { return static_cast<double>(db::openAttachmentCount()); });
  metrics::registerLogGauges(
      [] { return static_cast<double>(ActivityLog::instance().linesWritten()); },
      [] { return static_cast<double>(ActivityLog::instance().linesWaiting()); },
      [] { return static_cast<double>(ActivityLog::instance().linesDropped()); });
}

}  // namespace zb::rest

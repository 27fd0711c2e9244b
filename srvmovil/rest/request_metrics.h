#pragma once
// The REST front end's share of the metrics: what each reply and each failed call adds.

#include <chrono>
#include <exception>
#include <string_view>

namespace zb::rest {

// A reply handed over `elapsed` after its request was read whole; `method` as
// ParsedTarget::metricsName gives it.
void recordReply(std::string_view method, unsigned status,
                 std::chrono::steady_clock::duration elapsed);

// A call that ended in an exception: a database's error counts among the database errors.
void recordCallFailure(const std::exception& e);

// Gauges whose values other parts keep (the database layer's attachments, the activity
// log's lines); idempotent.
void registerServerGauges();

}  // namespace zb::rest

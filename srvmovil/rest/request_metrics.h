#pragma once
// The REST front end's share of the metrics: the name a request is counted under, and what
// each reply and each failed call adds.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "srvmovil/rest/rest_server.h"

namespace zb::rest {

// The published method a request calls; "web" for a path outside the REST context, "other"
// for anything else (an unknown name must not add a label of its own).
std::string metricsMethodOf(const HttpRequest& request);

// A reply handed over `elapsed` after its request was read whole.
void recordReply(std::string_view method, unsigned status,
                 std::chrono::steady_clock::duration elapsed);

// A call that ended in an exception: a database's error counts among the database errors.
void recordCallFailure(const std::exception& e);

// Gauges whose values other parts keep (the database layer's attachments, the activity
// log's lines); idempotent.
void registerServerGauges();

}  // namespace zb::rest

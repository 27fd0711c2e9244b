#pragma once
// Moments as the machine's calendar shows them.

#include <ctime>

namespace zb {

// `t` in the machine's time zone. Safe from any thread.
std::tm localTime(std::time_t t);

}  // namespace zb

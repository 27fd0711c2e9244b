#pragma once
// Moments as the download methods write them in their log lines.

#include <ctime>
#include <string>

#include "common/dataset.h"

namespace zb {

// strftime in the server's locale (month abbreviations as the log stamps use them).
std::string formatLocal(const std::tm& tm, const char* pattern);

// "[dd mmm yyyy, hh:nn] ": the last-synchronisation moment of an incremental download.
std::string syncMomentText(const Timestamp& t);

}  // namespace zb

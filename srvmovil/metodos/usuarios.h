#pragma once
// Server users: what the families' login methods share.

#include <string>

#include "common/dataset.h"

namespace zb {

// Whether a row read by its USUARIO and PASS columns holds exactly these texts: the
// database's equality ignores trailing blanks, a login does not.
bool credencialesExactas(const DataSet& rows, const Row& row, const std::string& usuario,
                         const std::string& pass);

}  // namespace zb

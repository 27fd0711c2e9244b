#pragma once
// Generators and procedures called by name, and the check that makes a name safe to splice
// into SQL text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dataset.h"
#include "common/db/attachment.h"

namespace zb::db {

// Next value of a generator (GEN_ID with the given step) inside `tr`.
std::int64_t nextValue(Attachment& att, Transaction& tr, std::string_view generator,
                       std::int64_t step = 1);

// Calls a selectable procedure with positional arguments; all its rows.
DataSet selectProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                        const std::vector<Value>& args, std::string name = {});
// Calls an executable procedure with positional arguments; its output parameters by name.
DataSet executeProcedure(Attachment& att, Transaction& tr, std::string_view procedure,
                         const std::vector<Value>& args);

// A Firebird identifier as it may be spliced into SQL text (letters, digits, _ and $,
// starting with a letter); throws for anything else.
std::string checkedIdentifier(std::string_view name);

}  // namespace zb::db

#pragma once
// The SQL scripts carried by the server, by file name ("servidor.sql", ...).

#include <string_view>

namespace zb::sql {

// The script's text; throws std::out_of_range naming a script the program does not carry,
// so a misspelt name fails loudly instead of installing nothing.
std::string_view script(std::string_view fileName);

}  // namespace zb::sql

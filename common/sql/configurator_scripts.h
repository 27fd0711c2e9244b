#pragma once
// The SQL scripts carried by the price checker's configuration program, by file name
// ("config.sql", "consulta_precio_app.sql", "privilegios.sql", "scrip_promo.sql").

#include <string_view>

namespace zb::sql {

// The script's text; throws std::out_of_range naming a script the program does not carry.
std::string_view configuratorScript(std::string_view fileName);

// `text` as found for `fileName` by a program's table of carried scripts; an empty text
// (not carried) throws std::out_of_range, so a misspelt name fails loudly instead of
// installing nothing.
std::string_view carriedScript(std::string_view text, std::string_view fileName);

}  // namespace zb::sql

#pragma once
// The error lines methods write when they catch an error.

#include <exception>
#include <string>
#include <string_view>

namespace zb {

// The class of the error as a readable type name ("zb::db::Error", "std::out_of_range").
std::string errorClassName(const std::exception& e);

// method + "\tError: " + class name + "\tMensaje: " + message.
std::string errorLineWithClass(std::string_view method, const std::exception& e);

}  // namespace zb

/*
 * Builds error log lines that name the exception's dynamic type; errorLineWithClass joins the
 * method, that type name and the message with tabs.
 */
#include "srvmovil/metodos/log_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zb {

std::string errorClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, so free is the deleter; if it fails, the mangled name is
  // returned instead.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string errorLineWithClass(std::string_view method, const std::exception& e) {
  return std::string(method) + "\tError: " + errorClassName(e) + "\tMensaje: " + e.what();
}

}  // namespace zb

#pragma once
// The console the command line talks to: whether output goes to a terminal, and a secret
// typed there without showing it.

#include <string>

namespace zb {

// Whether standard output is a terminal, not a file or a pipe.
bool standardOutputIsTerminal();

// One line from standard input, without its end. From a terminal, `prompt` goes to standard
// error and what is typed is not shown; from a file or a pipe the line is simply read. Throws
// std::runtime_error when no line comes.
std::string readSecret(const std::string& prompt);

}  // namespace zb

/*
 * Console helpers for the command line. readSecret turns echo off on a terminal for one line, then
 * puts the saved settings back.
 */
#include "common/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace zb {

bool standardOutputIsTerminal() {
  return ::isatty(STDOUT_FILENO);
}

std::string readSecret(const std::string& prompt) {
  const bool terminal = ::isatty(STDIN_FILENO);
  termios saved{};
  // Echo is hidden only when the current settings could be read, since those are what gets
  // restored.
  const bool hidden = terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hidden) {
    std::cerr << prompt << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    // Only settings that were read are put back: blank ones would leave the terminal unusable.
    if (hidden) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Stands in for the newline that the unechoed Enter did not show.
    std::cerr << "\n";
  }
  if (!got) throw std::runtime_error("no line on standard input");
  // Drops the carriage return that CRLF input leaves at the end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zb

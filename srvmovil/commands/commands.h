#pragma once
// The administrator's commands, each run in the folder of the settings file. They print what
// they did on standard output, their errors on standard error, and return a sysexits.h status.

#include <string>
#include <vector>

#include "srvmovil/commands/command_line.h"

namespace zb::cli {

int configShow();
int configSet(const std::vector<std::string>& assignments);
int configTest();
int schemaInstall(const std::optional<std::string>& user);
int qr(const CommandLine& line);

// The settings file as the messages name it.
std::string settingsFileName();
// Why the settings file cannot be read (missing, unreadable, not XML), with its sysexits.h
// status; 0 when it can.
int settingsFileProblem(std::string& message);

}  // namespace zb::cli

#pragma once
// Installation of the server's own database objects: the presence check of a marker table,
// the groups that the handheld families install on first use, and the server's own tables
// installed from the settings window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config_bd.h"
#include "common/db/firebird.h"

namespace zb {

// Codes of the REST validators.
namespace schemaCode {
inline constexpr std::int32_t kPresent = 100;
inline constexpr std::int32_t kInstalled = 101;
inline constexpr std::int32_t kPreconditionMissing = 200;
inline constexpr std::int32_t kError = 400;
inline constexpr std::int32_t kOtherVersion = 401;
}  // namespace schemaCode

// A group whose presence is checked by its version as well as by its marker.
struct RequiredVersion {
  std::string_view query;    // returns the row holding the version (none reads as 0)
  std::string_view column;   // the version's column in that row
  std::int64_t value;        // the version this server expects
  std::string_view message;  // logged after the method's name and a tab on a mismatch
};

// What one family installs and how its validator reports it. The texts are logged after
// the method's name and a tab.
struct SchemaGroup {
  std::string_view method;                    // the validator's name, first in its log lines
  std::string_view marker;                    // table whose presence means "installed"
  std::string_view precondition = {};         // table that must exist first; empty: none
  std::string_view preconditionMissing = {};  // logged when the precondition is missing
  std::vector<std::string_view> scripts;      // run in order, each committed on its own
  std::string_view installedText = "Metadatos cargados";
  std::optional<RequiredVersion> version = {};
};

// What an installation found or did; `reason` is the database's reason of a failure.
struct ServerTablesResult {
  enum class State { present, created, failed } state;
  std::string reason;
};

// The server's own tables, on the settings window's connection left open by its test:
// creates whichever of the three is missing, with its key, trigger and grant, then the
// seed user SYSDBA when the user table was created now. A table still missing afterwards
// (the user may not create tables) is a failure.
ServerTablesResult installServerTables(ConfigBD& config);
// The same, reported as the settings window uses it: false on any failure (nothing is
// logged then).
bool CargarMetadatosServidor(ConfigBD& config);

inline constexpr std::string_view tablasServidor[] = {
    "ZEBRIK_SRVAPP_CONFIG", "ZEBRIK_SRVAPP_PERMISOS", "ZEBRIK_SRVAPP_USUARIOS"};

}  // namespace zb

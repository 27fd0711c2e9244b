#pragma once
// The settings file, "config.xml": a root element `Config` whose child elements are
// sections, each setting an attribute of its section. Every call re-reads the file; a
// missing file, section or key is written with its default on first read.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zb {

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file = "config.xml") : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  std::string ConfigIni_str(std::string_view Objeto, std::string_view Propiedad,
                            std::string_view ValorDefault);
  // Writes `ValorDefault` as the key's value (the name is historical: it is the value).
  void ConfigIni_strW(std::string_view Objeto, std::string_view Propiedad,
                      std::string_view ValorDefault);
  int ConfigIni_int(std::string_view Objeto, std::string_view Propiedad, int ValorDefault);
  void ConfigIni_intW(std::string_view Objeto, std::string_view Propiedad, int ValorDefault);
  bool ConfigIni_bool(std::string_view Objeto, std::string_view Propiedad, bool ValorDefault);
  void ConfigIni_boolW(std::string_view Objeto, std::string_view Propiedad, bool ValorDefault);

  // The one process-wide lock around the file and the connection settings. Recursive,
  // so a caller holding it may read and write keys.
  static std::recursive_mutex& lock();

 private:
  std::filesystem::path file_;
};

}  // namespace zb

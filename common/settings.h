#pragma once
// The settings file, "config.xml": a root element `Config` whose child elements are
// sections, each setting an attribute of its section. Every call sees the file as it is
// (parsed again once it changed); a missing file, section or key is written with its default
// on first read.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"

namespace pugi {
class xml_document;
}

namespace zb {

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file = "config.xml") : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  std::string ConfigIni_str(std::string_view Objeto, std::string_view Propiedad,
                            std::string_view ValorDefault);
  // An optional setting: its text when the key is there, nullopt otherwise. Never writes, so
  // a setting left out stays out of the file.
  std::optional<std::string> readIfPresent(std::string_view Objeto, std::string_view Propiedad);
  // Writes `ValorDefault` as the key's value (the name is historical: it is the value).
  void ConfigIni_strW(std::string_view Objeto, std::string_view Propiedad,
                      std::string_view ValorDefault);
  struct Setting {
    std::string section, key, value;
  };
  // Several keys in one replacement of the file: all of them or none.
  void write(const std::vector<Setting>& settings);
  int ConfigIni_int(std::string_view Objeto, std::string_view Propiedad, int ValorDefault);
  void ConfigIni_intW(std::string_view Objeto, std::string_view Propiedad, int ValorDefault);
  bool ConfigIni_bool(std::string_view Objeto, std::string_view Propiedad, bool ValorDefault);
  void ConfigIni_boolW(std::string_view Objeto, std::string_view Propiedad, bool ValorDefault);

  // The one process-wide lock around the file and the connection settings. Recursive,
  // so a caller holding it may read and write keys.
  static std::recursive_mutex& lock();

  // While one is alive (on this thread, under the lock), reads look at the file once: keys read
  // together come from one version of it, for the price of one look.
  class Batch {
   public:
    explicit Batch(SettingsStore& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    SettingsStore& store_;
    std::lock_guard<std::recursive_mutex> guard_;
  };

 private:
  struct Parsed;
  // The file as it is now, or null when there is none. Read calls come with every database
  // call: the file is parsed again only when it changed.
  const pugi::xml_document* current();

  std::filesystem::path file_;
  FileWatch watch_;
  bool upToDate_ = false;  // `parsed_` is the version the watch last reported
  std::shared_ptr<const Parsed> parsed_;
  int batches_ = 0;      // Batch objects alive
  bool looked_ = false;  // the file was looked at in the current batch
};

}  // namespace zb

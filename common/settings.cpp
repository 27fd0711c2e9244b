#include "common/settings.h"

#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "common/files.h"
#include "common/text.h"

namespace zb {

namespace {

void save(const pugi::xml_document& doc, const std::filesystem::path& file) {
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  // Holds database passwords: readable by its owner only.
  writeFileAtomically(file, out.str(), 0600);
}

// Loads the file; a document that does not parse is an error carrying the XML layer's
// description, never silently replaced.
void load(pugi::xml_document& doc, const std::filesystem::path& file) {
  const pugi::xml_parse_result r = doc.load_file(file.c_str());
  if (!r)
    throw std::runtime_error(file.string() + ": " + r.description() + " at offset " +
                             std::to_string(r.offset));
}

std::string s(std::string_view v) {
  return std::string(v);
}

}  // namespace

std::recursive_mutex& SettingsStore::lock() {
  static std::recursive_mutex m;
  return m;
}

std::string SettingsStore::ConfigIni_str(std::string_view Objeto, std::string_view Propiedad,
                                         std::string_view ValorDefault) {
  std::lock_guard guard(lock());
  if (!std::filesystem::exists(file_)) {
    ConfigIni_strW(Objeto, Propiedad, ValorDefault);
    return s(ValorDefault);
  }
  pugi::xml_document doc;
  load(doc, file_);
  pugi::xml_node section = doc.document_element().child(s(Objeto).c_str());
  if (!section) {
    ConfigIni_strW(Objeto, Propiedad, ValorDefault);
    return s(ValorDefault);
  }
  pugi::xml_attribute attr = section.attribute(s(Propiedad).c_str());
  if (!attr) {
    section.append_attribute(s(Propiedad).c_str()) = s(ValorDefault).c_str();
    save(doc, file_);
    return s(ValorDefault);
  }
  return attr.value();  // an empty value is a value
}

void SettingsStore::ConfigIni_strW(std::string_view Objeto, std::string_view Propiedad,
                                   std::string_view ValorDefault) {
  std::lock_guard guard(lock());
  pugi::xml_document doc;
  pugi::xml_node root;
  if (std::filesystem::exists(file_)) {
    load(doc, file_);
    root = doc.document_element();
    if (!root) throw std::runtime_error(file_.string() + ": no root element");
  } else {
    root = doc.append_child("Config");
  }
  pugi::xml_node section = root.child(s(Objeto).c_str());
  if (!section) section = root.append_child(s(Objeto).c_str());
  pugi::xml_attribute attr = section.attribute(s(Propiedad).c_str());
  if (!attr) attr = section.append_attribute(s(Propiedad).c_str());
  attr = s(ValorDefault).c_str();
  save(doc, file_);
}

int SettingsStore::ConfigIni_int(std::string_view Objeto, std::string_view Propiedad,
                                 int ValorDefault) {
  const std::string v = ConfigIni_str(Objeto, Propiedad, std::to_string(ValorDefault));
  if (const std::optional<int> n = parseInteger(v)) return *n;
  throw std::runtime_error("'" + v + "' is not a valid integer value");
}

void SettingsStore::ConfigIni_intW(std::string_view Objeto, std::string_view Propiedad,
                                   int ValorDefault) {
  ConfigIni_strW(Objeto, Propiedad, std::to_string(ValorDefault));
}

bool SettingsStore::ConfigIni_bool(std::string_view Objeto, std::string_view Propiedad,
                                   bool ValorDefault) {
  const std::string v = ConfigIni_str(Objeto, Propiedad, ValorDefault ? "true" : "false");
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  throw std::runtime_error("'" + v + "' is not a valid boolean value");
}

void SettingsStore::ConfigIni_boolW(std::string_view Objeto, std::string_view Propiedad,
                                    bool ValorDefault) {
  ConfigIni_strW(Objeto, Propiedad, ValorDefault ? "true" : "false");
}

}  // namespace zb

/*
 * Keeps the settings in an XML file and serves typed reads and writes over it. Reads go through
 * current(), which asks the FileWatch and parses the file again only when it changed or the last
 * read failed. A Batch holds the shared recursive lock, and reads made inside it reuse one look at
 * the file. Writes load the file from disk, set every given attribute, mark the cache stale and
 * hand the whole text to writeFileAtomically. A read of a missing key writes its default back, so
 * any read may also write the file.
 */
#include "common/settings.h"

#include <cerrno>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "common/files.h"
#include "common/text.h"

namespace zb {

namespace {

// Serialises with two-space indentation in UTF-8, then passes the whole text to
// writeFileAtomically in one call.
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

struct SettingsStore::Parsed {
  pugi::xml_document doc;
};

// The lock is taken in the member initialiser before the count goes up, so batches_ only changes
// while the lock is held.
SettingsStore::Batch::Batch(SettingsStore& store) : store_(store), guard_(lock()) {
  ++store_.batches_;
}

// Only the outermost batch clears looked_, so the first read after it consults the watch again.
// The guard is released after this body runs, so the decrement is still under the lock.
SettingsStore::Batch::~Batch() {
  if (--store_.batches_ == 0) store_.looked_ = false;
}

// Within a batch, the first call looks at the file and sets looked_. Later calls return the same
// parsed_ without asking the watch.
const pugi::xml_document* SettingsStore::current() {
  if (looked_) return parsed_ ? &parsed_->doc : nullptr;
  FileStamp stamp;
  const bool changed = watch_.changed(file_, stamp);
  if (changed || !upToDate_) {
    if (!changed) stamp = FileStamp::of(file_);  // the last read failed: try again
    // Cleared before anything can throw, so a throw below or a failing load leaves the next call
    // to try again.
    upToDate_ = false;
    if (!stamp.exists) {
      parsed_.reset();
      // A missing file, or a missing directory on its path, reads as no settings. Any other errno
      // is thrown.
      if (stamp.error != ENOENT && stamp.error != ENOTDIR)
        throw std::filesystem::filesystem_error(
            "cannot read the settings", file_,
            std::error_code(stamp.error, std::generic_category()));
    } else {
      // Parsed into a fresh object and swapped in only after load succeeds, so a parse error keeps
      // the previous parsed_.
      auto parsed = std::make_shared<Parsed>();
      load(parsed->doc, file_);
      parsed_ = std::move(parsed);
    }
    upToDate_ = true;
  }
  // Outside a batch, looked_ stays false, so every call looks at the file.
  looked_ = batches_ > 0;
  return parsed_ ? &parsed_->doc : nullptr;
}

std::recursive_mutex& SettingsStore::lock() {
  static std::recursive_mutex m;
  return m;
}

std::string SettingsStore::ConfigIni_str(std::string_view Objeto, std::string_view Propiedad,
                                         std::string_view ValorDefault) {
  std::lock_guard guard(lock());
  const pugi::xml_document* doc = current();
  // An absent document, root, section or attribute all end in an empty attribute, because
  // pugixml's null nodes answer child and attribute with null results.
  const pugi::xml_attribute attr =
      doc ? doc->document_element().child(s(Objeto).c_str()).attribute(s(Propiedad).c_str())
          : pugi::xml_attribute();
  if (!attr) {
    // The default is written to the file before it is returned. The write marks the cache stale,
    // so the next read parses the new file.
    ConfigIni_strW(Objeto, Propiedad, ValorDefault);
    return s(ValorDefault);
  }
  return attr.value();  // an empty value is a value
}

std::optional<std::string> SettingsStore::readIfPresent(std::string_view Objeto,
                                                        std::string_view Propiedad) {
  std::lock_guard guard(lock());
  const pugi::xml_document* doc = current();
  if (!doc) return std::nullopt;
  const pugi::xml_attribute attr =
      doc->document_element().child(s(Objeto).c_str()).attribute(s(Propiedad).c_str());
  if (!attr) return std::nullopt;
  return std::string(attr.value());
}

void SettingsStore::ConfigIni_strW(std::string_view Objeto, std::string_view Propiedad,
                                   std::string_view ValorDefault) {
  write({{s(Objeto), s(Propiedad), s(ValorDefault)}});
}

void SettingsStore::write(const std::vector<Setting>& settings) {
  std::lock_guard guard(lock());
  pugi::xml_document doc;
  pugi::xml_node root;
  // Starts from the file on disk, not the cached parse, so keys written since the last read are
  // kept.
  if (std::filesystem::exists(file_)) {
    load(doc, file_);
    root = doc.document_element();
    // A file that parses but has no root element is refused rather than overwritten.
    if (!root) throw std::runtime_error(file_.string() + ": no root element");
  } else {
    root = doc.append_child("Config");
  }
  for (const Setting& setting : settings) {
    pugi::xml_node section = root.child(setting.section.c_str());
    if (!section) section = root.append_child(setting.section.c_str());
    pugi::xml_attribute attr = section.attribute(setting.key.c_str());
    if (!attr) attr = section.append_attribute(setting.key.c_str());
    // Assigning a string sets the attribute's value, so a key given twice keeps the last value.
    attr = setting.value.c_str();
  }
  upToDate_ = false;  // read back as written, even within a batch
  looked_ = false;
  save(doc, file_);
}

int SettingsStore::ConfigIni_int(std::string_view Objeto, std::string_view Propiedad,
                                 int ValorDefault) {
  // The default goes in as its decimal text: 5 becomes "5", and that text is what gets written
  // when the key is missing.
  const std::string v = ConfigIni_str(Objeto, Propiedad, std::to_string(ValorDefault));
  // A stored " 5" or "5x" is not an integer and throws.
  if (const std::optional<int> n = parseInteger(v)) return *n;
  throw std::runtime_error("'" + v + "' is not a valid integer value");
}

void SettingsStore::ConfigIni_intW(std::string_view Objeto, std::string_view Propiedad,
                                   int ValorDefault) {
  ConfigIni_strW(Objeto, Propiedad, std::to_string(ValorDefault));
}

bool SettingsStore::ConfigIni_bool(std::string_view Objeto, std::string_view Propiedad,
                                   bool ValorDefault) {
  // The accepted spellings are exact and case-sensitive, so a stored "True" throws.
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

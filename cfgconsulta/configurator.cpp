/*
 * Implements Configurator on one attachment and one long transaction `tr_`. Reads go through
 * `tr_`; each change runs its statements in `tr_` and then calls `commit()`, which commits and
 * begins a fresh transaction so later reads see the change. The `settingKeys` table drives both
 * `loadSettings` and `saveSettings` through member pointers, so each setting is described in one
 * place. Promotions are read ordered by POSICION, and `move` relies on positions running from 1 to
 * n: `remove` closes the gap, and new entries are placed after the last one. `copyVideo` is a free
 * helper that puts a chosen file into a folder without overwriting.
 */
#include "cfgconsulta/configurator.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/db/script.h"
#include "common/sql/configurator_scripts.h"
#include "common/text.h"

namespace zb::cfg {

namespace {

// Selects which member pointer of a SettingKey is used; the other one is nullptr.
enum class Kind { Flag, Number };

// The rows behind the window, in the order they are read, with their fixed ids.
struct SettingKey {
  // The CONFIGURACION value that identifies the row.
  const char* key;
  // The CONFIG_ID written only when `loadSettings` inserts a missing row.
  int configId;
  Kind kind;
  bool StoreSettings::*flag;
  int StoreSettings::*number;
};
// `loadSettings` visits these in array order, but `saveSettings` writes all Flag rows first and
// then all Number rows, whatever their order here.
constexpr SettingKey settingKeys[] = {
    {"VERIFICIADOR_MUESTRA_PROMO", 9, Kind::Flag, &StoreSettings::muestraPromo, nullptr},
    {"VERIFICIADOR_MUESTRA_PREC", 2, Kind::Flag, &StoreSettings::muestraPrec, nullptr},
    {"VERIFICIADOR_MUESTRA_EXIST", 3, Kind::Flag, &StoreSettings::muestraExist, nullptr},
    {"VERIFICADOR_MUESTRA_IMG_ART", 5, Kind::Flag, &StoreSettings::muestraImgArt, nullptr},
    {"VERIFICADOR_MUESTRA_IMG_EMP", 6, Kind::Flag, &StoreSettings::muestraImgEmp, nullptr},
    {"VERIFICIADOR_SEG_ESPERA", 4, Kind::Number, nullptr, &StoreSettings::segEspera},
    {"VERIFICADOR_ROL_IMG_ID", 7, Kind::Number, nullptr, &StoreSettings::rolImgId},
    {"VERIFICADOR_PRECIO_EMP_ID", 8, Kind::Number, nullptr, &StoreSettings::precioEmpId},
};

// Sorted by POSICION, so `move` can take the list neighbour as the position neighbour.
constexpr const char* promotionsQuery =
    "SELECT * FROM ZEBRIK_CONS_PRE_APP_PROMO "
    "ORDER BY POSICION";

// Only an int64 value gives a number. Anything else gives nullopt, which most callers turn into 0;
// `duracion` keeps nullopt.
std::optional<int> intOf(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<int>(*i);
  return std::nullopt;
}
// Trimmed, so padding from the column cannot break comparisons such as `== "S"`.
std::string textOf(const Value& v) {
  return std::string(trim(valueToText(v)));
}

}  // namespace

// `att_` is declared before `tr_`, so the attachment exists when `att_.begin()` runs. A failure in
// either one throws out of the constructor.
Configurator::Configurator(const ConnectionSettings& settings)
    : att_(openDatabase(settings.connectParams(true))), tr_(att_.begin()) {}

// A failed commit is rolled back quietly, so no exception leaves the destructor.
Configurator::~Configurator() {
  try {
    if (tr_.active()) tr_.commit();
  } catch (...) {
    tr_.rollbackQuietly();
  }
}

// If the commit throws, `tr_` is not replaced. After a successful call a fresh transaction is
// always open.
void Configurator::commit() {
  tr_.commit();
  tr_ = att_.begin();
}

// Each script runs in its own transaction `t`, separate from `tr_`. The lambda commits `t` only if
// the script left it active.
void Configurator::installSchema() {
  auto run = [this](std::string_view script) {
    db::Transaction t;
    db::runScript(att_, t, sql::configuratorScript(script));
    if (t.active()) t.commit();
  };
  if (!db::tablePresent(att_, tr_, "ZEBRIK_SRVAPP_CONFIG")) run("config.sql");
  // The privileges script runs only together with the procedure script, right after it.
  if (!db::procedurePresent(att_, tr_, "ZEBRIK_CONS_PRE_APP")) {
    run("consulta_precio_app.sql");
    run("privilegios.sql");
  }
  // A new transaction sees what the scripts made.
  commit();
  // The promotions table is checked in the fresh transaction, after the first group of scripts.
  if (!db::tablePresent(att_, tr_, "ZEBRIK_CONS_PRE_APP_PROMO")) run("scrip_promo.sql");
  commit();
}

// The id comes from the first column, whatever its name; the name must come from a column called
// NOMBRE. A non-integer or missing id becomes 0.
std::vector<Choice> Configurator::choices(const char* sql) {
  std::vector<Choice> out;
  const DataSet ds = att_.prepare(tr_, sql).query(tr_);
  for (const Row& r : ds.rows())
    out.push_back({intOf(ds.value(r, ds.columns().at(0).name)).value_or(0),
                   std::string(trim(valueToText(ds.value(r, "NOMBRE"))))});
  return out;
}

std::vector<Choice> Configurator::pictureRoles() {
  return choices(
      "SELECT ROL_IMAGEN_ART_ID, NOMBRE "
      "FROM ROLES_IMAGENES_ARTICULOS "
      "ORDER BY NOMBRE");
}

std::vector<Choice> Configurator::priceLists() {
  return choices(
      "SELECT PRECIO_EMPRESA_ID, NOMBRE "
      "FROM PRECIOS_EMPRESA "
      "ORDER BY NOMBRE");
}

// One prepared select is reused, with a new parameter for each key. A missing row is inserted with
// the value of a default-constructed StoreSettings, and `out` already holds that same default. For
// example, a missing VERIFICIADOR_SEG_ESPERA inserts CONFIG_ID 4 with VALOR_INT 6, and
// `out.segEspera` stays 6.
StoreSettings Configurator::loadSettings() {
  StoreSettings out;
  db::Statement select =
      att_.prepare(tr_, "SELECT * FROM ZEBRIK_SRVAPP_CONFIG WHERE CONFIGURACION = :CONFIGURACION");
  db::Statement insert =
      att_.prepare(tr_,
                   "INSERT INTO ZEBRIK_SRVAPP_CONFIG "
                   "(CONFIG_ID, CONFIGURACION, VALOR_INT, VALOR_CHR) "
                   "VALUES (:CONFIG_ID, :CONFIGURACION, :VALOR_INT, :VALOR_CHR)");
  const StoreSettings defaults;
  for (const SettingKey& k : settingKeys) {
    const DataSet ds = select.set("CONFIGURACION", std::string(k.key)).query(tr_);
    if (ds.rowCount() > 0) {
      const Row& r = ds.rows().front();
      // Only "S" after trimming reads as true; any other text reads as false.
      if (k.kind == Kind::Flag)
        out.*k.flag = textOf(ds.value(r, "VALOR_CHR")) == "S";
      else
        out.*k.number = intOf(ds.value(r, "VALOR_INT")).value_or(0);
      continue;
    }
    // The insert statement is reused, so clearing it stops a number row from keeping the VALOR_CHR
    // bound for the previous flag row.
    insert.clearParameters();
    insert.set("CONFIG_ID", std::int64_t{k.configId}).set("CONFIGURACION", std::string(k.key));
    if (k.kind == Kind::Flag)
      insert.set("VALOR_CHR", std::string(defaults.*k.flag ? "S" : "N"));
    else
      insert.set("VALOR_INT", std::int64_t{defaults.*k.number});
    insert.execute(tr_);
  }
  return out;
}

// Uses UPDATE only, so a row missing from the table is not created here. The final commit also
// commits any rows that `loadSettings` inserted.
void Configurator::saveSettings(const StoreSettings& settings) {
  db::Statement flag = att_.prepare(
      tr_, "UPDATE ZEBRIK_SRVAPP_CONFIG SET VALOR_CHR = :VALOR_CHR WHERE CONFIGURACION = :K");
  db::Statement number = att_.prepare(
      tr_, "UPDATE ZEBRIK_SRVAPP_CONFIG SET VALOR_INT = :VALOR_INT WHERE CONFIGURACION = :K");
  for (const SettingKey& k : settingKeys) {
    if (k.kind == Kind::Flag)
      flag.set("VALOR_CHR", std::string(settings.*k.flag ? "S" : "N"))
          .set("K", std::string(k.key))
          .execute(tr_);
  }
  for (const SettingKey& k : settingKeys) {
    if (k.kind == Kind::Number)
      number.set("VALOR_INT", std::int64_t{settings.*k.number})
          .set("K", std::string(k.key))
          .execute(tr_);
  }
  commit();
}

// DESCRIPCION is kept as read, while ESTATUS is trimmed. A NULL DURACION stays nullopt.
std::vector<Promotion> Configurator::promotions() {
  std::vector<Promotion> out;
  const DataSet ds = att_.prepare(tr_, promotionsQuery).query(tr_);
  for (const Row& r : ds.rows()) {
    Promotion p;
    p.id = intOf(ds.value(r, "PROMO_ID")).value_or(0);
    p.descripcion = valueToText(ds.value(r, "DESCRIPCION"));
    p.duracion = intOf(ds.value(r, "DURACION"));
    // A text blob comes back as UTF-8 of its single bytes; this gives the file's bytes back.
    p.imagen = utf8ToLatin1(valueToText(ds.value(r, "IMAGEN")));
    p.estatus = textOf(ds.value(r, "ESTATUS"));
    p.posicion = intOf(ds.value(r, "POSICION")).value_or(0);
    out.push_back(std::move(p));
  }
  return out;
}

// Returns the first column of the first row, or 0 when there is no row or the value is not an
// integer.
int Configurator::scalar(const std::string& sql) {
  const DataSet ds = att_.prepare(tr_, sql).query(tr_);
  if (ds.rowCount() == 0) return 0;
  return intOf(ds.value(ds.rows().front(), ds.columns().at(0).name)).value_or(0);
}

// With rows at positions 1 to 3, COUNT gives 3 and the new promotion gets position 4. The id is
// drawn now, but nothing is stored until `savePromotion`.
Promotion Configurator::newPicturePromotion() {
  Promotion p;
  p.posicion = scalar("SELECT COUNT(*) FROM ZEBRIK_CONS_PRE_APP_PROMO") + 1;
  p.id = static_cast<int>(db::nextValue(att_, tr_, "ID_CATALOGOS"));
  return p;
}

// UPDATE OR INSERT ... MATCHING (PROMO_ID) updates the row that has this id, or inserts one when
// there is none.
void Configurator::savePromotion(const Promotion& p) {
  db::Statement st =
      att_.prepare(tr_,
                   "UPDATE OR INSERT INTO ZEBRIK_CONS_PRE_APP_PROMO "
                   "(PROMO_ID, DESCRIPCION, DURACION, IMAGEN, ESTATUS, POSICION) "
                   "VALUES (:PROMO_ID, :DESCRIPCION, :DURACION, :IMAGEN, :ESTATUS, :POSICION) "
                   "MATCHING (PROMO_ID)");
  st.set("PROMO_ID", std::int64_t{p.id}).set("DESCRIPCION", p.descripcion);
  // A missing duration, an empty picture or an empty status is not set on the statement.
  if (p.duracion) st.set("DURACION", std::int64_t{*p.duracion});
  if (!p.imagen.empty()) st.set("IMAGEN", Bytes{p.imagen});
  if (!p.estatus.empty()) st.set("ESTATUS", p.estatus);
  st.set("POSICION", std::int64_t{p.posicion});
  st.execute(tr_);
  commit();
}

// Rereads the list so the positions are current. `step` is -1 (up) or +1 (down).
void Configurator::move(int promoId, int step) {
  const std::vector<Promotion> list = promotions();
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const Promotion& p) { return p.id == promoId; });
  if (it == list.end()) return;
  // The list keeps positions 1 to n, so the ends are known by position.
  if (step < 0 && it->posicion == 1) return;
  if (step > 0 && it->posicion == static_cast<int>(list.size())) return;
  const auto neighbour = step < 0 ? it - 1 : it + 1;
  db::Statement st = att_.prepare(
      tr_, "UPDATE ZEBRIK_CONS_PRE_APP_PROMO SET POSICION = :POSICION WHERE PROMO_ID = :ID");
  // Moving the promotion at position 3 up (step -1): the neighbour at 2 gets 2 - (-1) = 3, and the
  // promotion gets 3 + (-1) = 2. Both updates run in `tr_` and are committed together.
  st.set("POSICION", std::int64_t{neighbour->posicion - step})
      .set("ID", std::int64_t{neighbour->id})
      .execute(tr_);
  st.set("POSICION", std::int64_t{it->posicion + step})
      .set("ID", std::int64_t{promoId})
      .execute(tr_);
  commit();
}

void Configurator::moveUp(int promoId) {
  move(promoId, -1);
}
void Configurator::moveDown(int promoId) {
  move(promoId, +1);
}

// With four rows, removing position 2 turns positions 3 and 4 into 2 and 3; then the row is
// deleted, and one commit covers both steps.
void Configurator::remove(int promoId) {
  const int posicion = scalar("SELECT POSICION FROM ZEBRIK_CONS_PRE_APP_PROMO WHERE PROMO_ID = " +
                              std::to_string(promoId));
  att_.prepare(tr_,
               "UPDATE ZEBRIK_CONS_PRE_APP_PROMO SET POSICION = POSICION -1  "
               "WHERE POSICION>:ACT_POSICION")
      .set("ACT_POSICION", std::int64_t{posicion})
      .execute(tr_);
  att_.prepare(tr_, "DELETE FROM ZEBRIK_CONS_PRE_APP_PROMO WHERE PROMO_ID = :ID")
      .set("ID", std::int64_t{promoId})
      .execute(tr_);
  commit();
}

// Placed one after the last position, or at 1 when the list is empty. Status "V" is what `isVideo`
// tests.
Promotion Configurator::addVideo(const std::string& fileName) {
  const std::vector<Promotion> list = promotions();
  Promotion p;
  p.id = static_cast<int>(db::nextValue(att_, tr_, "ID_CATALOGOS"));
  p.descripcion = fileName;
  p.estatus.assign(1, 'V');  // not = "V": GCC 12 warns a false -Wrestrict there when fortified
  p.posicion = (list.empty() ? 0 : list.back().posicion) + 1;
  savePromotion(p);
  return p;
}

// Only DESCRIPCION changes; position and status stay as they are.
void Configurator::replaceVideo(int promoId, const std::string& fileName) {
  att_.prepare(tr_,
               "UPDATE ZEBRIK_CONS_PRE_APP_PROMO SET DESCRIPCION = :DESCRIPCION "
               "WHERE PROMO_ID = :ID")
      .set("DESCRIPCION", fileName)
      .set("ID", std::int64_t{promoId})
      .execute(tr_);
  commit();
}

VideoCopy copyVideo(const std::filesystem::path& source, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A missing source, or an error while checking for it, returns both fields empty: no name and no
  // error.
  if (!fs::exists(source, ec)) return {};
  const std::string name = source.filename().string();
  // An existing folder is not an error here.
  fs::create_directories(folder, ec);
  if (ec) return {{}, ec.message()};
  fs::copy_file(source, folder / name, fs::copy_options::none, ec);
  // A file of that name already there stays as it is, and the promotion names it.
  if (ec && ec != std::errc::file_exists) return {{}, ec.message()};
  return {name, {}};
}

}  // namespace zb::cfg

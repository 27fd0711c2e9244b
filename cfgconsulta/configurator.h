#pragma once
// The price checker's configuration program without its windows: one connection and one
// open transaction for the whole run, the single-store schema check, the store-wide
// settings rows and the promotions list. Every action that changes the database commits
// at once and leaves a new transaction open.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/connection_settings.h"
#include "common/db/firebird.h"

namespace zb::cfg {

// The eight rows of ZEBRIK_SRVAPP_CONFIG the window edits.
struct StoreSettings {
  bool muestraPromo = true;   // "VERIFICIADOR_MUESTRA_PROMO"
  bool muestraPrec = true;    // "VERIFICIADOR_MUESTRA_PREC"
  bool muestraExist = true;   // "VERIFICIADOR_MUESTRA_EXIST"
  bool muestraImgArt = true;  // "VERIFICADOR_MUESTRA_IMG_ART"
  bool muestraImgEmp = true;  // "VERIFICADOR_MUESTRA_IMG_EMP"
  int segEspera = 6;          // "VERIFICIADOR_SEG_ESPERA"
  int rolImgId = 64;          // "VERIFICADOR_ROL_IMG_ID"
  int precioEmpId = 42;       // "VERIFICADOR_PRECIO_EMP_ID"
  bool operator==(const StoreSettings&) const = default;
};

// An entry of the picture-role or price-list list: the id kept, the name shown.
struct Choice {
  int id = 0;
  std::string nombre;
};

// A row of ZEBRIK_CONS_PRE_APP_PROMO.
struct Promotion {
  int id = -1;
  std::string descripcion;
  std::optional<int> duracion;
  std::string imagen;   // the bytes of the picture file; empty for none
  std::string estatus;  // "A", "S", "V" or empty
  int posicion = 0;
  bool isVideo() const { return estatus == "V"; }
};

class Configurator {
 public:
  // Connects as the server does (the ERP role for any user but SYSDBA) and starts the
  // transaction. Throws db::Error.
  explicit Configurator(const ConnectionSettings& settings);
  // Commits the open transaction: what the run did stays, as when the program closes.
  ~Configurator();
  Configurator(const Configurator&) = delete;
  Configurator& operator=(const Configurator&) = delete;

  // The single-store objects, each script when its object is missing and committed after
  // it ran; then a new transaction.
  void installSchema();

  std::vector<Choice> pictureRoles();
  std::vector<Choice> priceLists();

  // The eight settings rows; a missing one is inserted with its default and fixed id, left
  // for the next commit.
  StoreSettings loadSettings();
  void saveSettings(const StoreSettings& settings);

  // The promotions in display order.
  std::vector<Promotion> promotions();
  // A picture promotion not stored yet, at the end of the list: its id from ID_CATALOGOS.
  Promotion newPicturePromotion();
  // Writes the promotion (new or edited) and commits.
  void savePromotion(const Promotion& promotion);
  // Swap places with the neighbour; nothing at the ends. Commit.
  void moveUp(int promoId);
  void moveDown(int promoId);
  // Closes the gap and deletes the row. Commit.
  void remove(int promoId);
  // A video promotion naming `fileName` (in "Videos") at the end of the list. Commit.
  Promotion addVideo(const std::string& fileName);
  // The video promotion names another file. Commit.
  void replaceVideo(int promoId, const std::string& fileName);

  void commit();  // commits and starts a new transaction
  db::Attachment& attachment() { return att_; }
  db::Transaction& transaction() { return tr_; }

 private:
  std::vector<Choice> choices(const char* sql);
  void move(int promoId, int step);
  int scalar(const std::string& sql);

  db::Attachment att_;
  db::Transaction tr_;
};

// The outcome of copying a chosen video into the videos folder.
struct VideoCopy {
  std::string fileName;  // name and extension; empty when no promotion should name it
  std::string error;     // the system's message when the copy failed
};

// Copies `source` into `folder` (created when missing) under its own name, never
// overwriting: a file of that name already there is the one the promotion will name.
VideoCopy copyVideo(const std::filesystem::path& source, const std::filesystem::path& folder);

}  // namespace zb::cfg

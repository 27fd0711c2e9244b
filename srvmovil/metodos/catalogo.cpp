// Article catalogue for the handhelds: incremental downloads of articles and codes, search,
// code roles, new codes and article pictures.

#include "srvmovil/metodos/catalogo.h"

#include <turbojpeg.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/activity_log.h"
#include "common/files.h"
#include "common/local_time.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/log_time.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"
#include "srvmovil/wire/envelope.h"

namespace zb {
namespace {

// Codes of the new-code methods (0 or the new code's id: stored).
constexpr std::int32_t kPrincipalRoleRefused = 400;
// Refusals of SetClaveArticulo (the first one above belongs to addClaveArticulo). The numbers
// repeat between the two methods, so a result is read together with the method that returned it.
constexpr std::int32_t kOriginalCodeMissing = 500;
constexpr std::int32_t kNewCodeExists = 501;
constexpr std::int32_t kCodeExists = 500;
constexpr std::int32_t kArticleMissing = 501;
constexpr std::int32_t kPrincipalCodeExists = 502;

// ---- Pictures ----

std::mutex imgFolderMutex;
// Empty means the default folder beside the program. It is read and set under imgFolderMutex.
std::filesystem::path imgFolderOverride;

// The handhelds' Base64 may carry line breaks or other characters outside the alphabet;
// they are skipped, the rest must be well-formed.
std::string decodeBase64Lenient(std::string_view text) {
  // For example a payload sent as "QUJD", a line break, then "RA==" reaches base64Decode as
  // "QUJDRA==". Characters kept in the wrong place still make the decode fail.
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/' || c == '=')
      kept += c;
  return base64Decode(kept);
}

// Decodes the whole picture (at reduced scale, the cheapest full pass over its data) and
// throws with the decoder's own message when it is not a JPEG picture.
void checkJpeg(const std::string& bytes) {
  // Destroys the decompressor on every exit, including the throws below.
  struct Closer {
    void operator()(void* h) const { tjDestroy(h); }
  };
  std::unique_ptr<void, Closer> handle(tjInitDecompress());
  // There is no handle to ask, so the message comes from the library's global error state.
  if (!handle)
    throw std::runtime_error("Error al cargar la imagen JPEG: " +
                             std::string(tjGetErrorStr2(nullptr)));
  auto fail = [&]() {
    throw std::runtime_error("Error al cargar la imagen JPEG: " +
                             std::string(tjGetErrorStr2(handle.get())));
  };
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) !=
      0)
    fail();
  // A 1/8 scale is enough to walk the whole compressed stream. TJSCALED rounds up: a 4000x3000
  // picture decodes to 500x375 grey pixels, and a 4001-pixel width to 501.
  const int w = TJSCALED(width, (tjscalingfactor{1, 8}));
  const int h = TJSCALED(height, (tjscalingfactor{1, 8}));
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * tjPixelSize[TJPF_GRAY]);
  // Only fatal decoder errors reject the picture. A stream that decodes with a warning is
  // accepted.
  if (tjDecompress2(handle.get(), data, size, pixels.data(), w, 0, h, TJPF_GRAY, 0) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL)
    fail();
}

}  // namespace

// The lock is held only while reading the override; the default folder is computed outside it.
std::filesystem::path articlePicturesFolder() {
  {
    std::lock_guard lock(imgFolderMutex);
    if (!imgFolderOverride.empty()) return imgFolderOverride;
  }
  return programFolder() / "imgArticulo";
}

void setArticlePicturesFolder(std::filesystem::path folder) {
  std::lock_guard lock(imgFolderMutex);
  imgFolderOverride = std::move(folder);
}

// The 4 bytes are for the ".jpg" that uploadIMGArt appends: a 251-byte name makes a 255-byte file
// name.
bool isValidPictureName(std::string_view name) {
  // 255 bytes is the longest file name of the usual file systems.
  constexpr std::size_t kMaxFileName = 255;
  return isPlainFileName(name) && name.size() + 4 <= kMaxFileName;
}

// ---- Downloads and search ----

EncodedDataSet TMetodosZB::ListaArticulosJSON(const Timestamp& UltimaModificacion) {
  Conectar();
  db::Statement q = fdConexion.prepare(trans(), catalogo::kSqlArticulos);
  q.set("ULTIMA_MODIF", UltimaModificacion);
  db::Cursor cursor = q.open(fdTrans);
  EncodedDataSet articulos = encodeCursor(cursor, "fdArticulos");
  log("ListaArticulosObjeto\t" + syncMomentText(UltimaModificacion) +
      "\tRegistros:" + std::to_string(articulos.rowCount));
  Desconectar();
  return articulos;
}

EncodedDataSetList TMetodosZB::ListaClaves(const Timestamp& UltimaModificacion) {
  // downloadEncoded runs the query with the given parameters and passes the row count to the
  // lambda for the log line.
  return downloadEncoded(*this, catalogo::kSqlClaves, {{"ULTIMA_MODIF", UltimaModificacion}},
                         [&](std::size_t n) {
                           log("ListaClaves\t" + syncMomentText(UltimaModificacion) +
                               "\tRegistros:" + std::to_string(n));
                         });
}

DataSetList TMetodosZB::LocalizaClaveNombreArticulo(const std::string& Dato) {
  Conectar();
  beginFresh();
  DataSetList result;
  std::string how = "Busqueda por nombre";
  {
    // The search of every look-up: kept prepared between calls on a pooled attachment, and
    // handed back to it before the attachment goes back to the pool.
    db::Statement q = fdConexion.prepareKept(fdTrans, catalogo::kSqlBusqueda);
    // One kept statement is bound again for each search. Filter "A" is tried first (logged as a
    // search by name); only when it finds no rows is the result replaced by filter "C". The list
    // therefore always holds exactly one data set.
    auto search = [&](const char* filtro) {
      q.set("FILTRO", std::string(filtro));
      q.set("NOMBRE", Dato);
      q.set("CLAVE", Dato);
      return q.query(fdTrans, "fdVarias");
    };
    result.push_back(search("A"));
    if (result.front().rowCount() == 0) {
      result.front() = search("C");
      how = "Busqueda por clave";
    }
  }
  log("LocalizaClaveNombreArticulo\t" + how + "\t" + Dato +
      "\tRegistros:" + std::to_string(result.front().rowCount()));
  Desconectar();
  return result;
}

DataSetList TMetodosZB::RolesClaveArticulo() {
  return download(*this,
                  "SELECT ROL_CLAVE_ART_ID, NOMBRE, ES_CLAVE_EMPAQUE "
                  "FROM ROLES_CLAVES_ARTICULOS "
                  "WHERE ROL_CLAVE_ART_ID <> 17 ORDER BY NOMBRE",
                  {},
                  [](std::size_t n) { log("RolesClaveArticulo\tRegistros:" + std::to_string(n)); });
}

// ---- New codes ----

std::int32_t TMetodosZB::addClaveArticulo(const std::string& Clave, const std::string& ClaveNueva,
                                          double Empaque, std::int32_t RolClaveID) {
  // This role is refused before any connection is made.
  if (RolClaveID == erp::kPrincipalArticleCodeRole) {
    log("addClaveArticulo\t" + Clave + "\t" + ClaveNueva +
        "\tRol clave principal, no habilitado para la función");
    return kPrincipalRoleRefused;
  }
  Conectar();
  try {
    beginFresh();
    db::Statement find =
        fdConexion.prepare(fdTrans,
                           "SELECT ARTICULO_ID FROM CLAVES_ARTICULOS WHERE CLAVE_ARTICULO = :CLAVE "
                           "ORDER BY CLAVE_ARTICULO_ID");
    // With several rows for the same code, the lowest CLAVE_ARTICULO_ID decides the article.
    find.set("CLAVE", Clave);
    const DataSet original = find.query(fdTrans);
    if (original.rowCount() == 0) {
      log("addClaveArticulo\t" + Clave + "\t" + ClaveNueva + "\t" + std::to_string(RolClaveID) +
          "\tClave original no existe");
      Desconectar();
      return kOriginalCodeMissing;
    }
    const Value articulo = original.rows().front().values.at(0);
    // The same statement, bound to the new code, checks that the new code is not already stored.
    find.set("CLAVE", ClaveNueva);
    if (find.query(fdTrans).rowCount() > 0) {
      log("addClaveArticulo\t" + Clave + "\t" + ClaveNueva + "\tClave nueva YA EXISTE");
      Desconectar();
      return kNewCodeExists;
    }
    db::Statement insert = fdConexion.prepare(
        fdTrans,
        "INSERT INTO CLAVES_ARTICULOS (CLAVE_ARTICULO_ID, CLAVE_ARTICULO, ARTICULO_ID, "
        "ROL_CLAVE_ART_ID, CONTENIDO_EMPAQUE) VALUES (-1, :CLAVE, :ARTICULO, :ROL, :EMPAQUE)");
    insert.set("CLAVE", ClaveNueva)
        .set("ARTICULO", articulo)
        .set("ROL", std::int64_t{RolClaveID})
        .set("EMPAQUE", Empaque);
    insert.execute(fdTrans);
    // Moving the article's time is what brings the new code to the handhelds' next download.
    db::Statement touch =
        fdConexion.prepare(fdTrans,
                           "UPDATE ARTICULOS SET FECHA_HORA_ULT_MODIF = CURRENT_TIMESTAMP, "
                           "USUARIO_AUT_MODIF = 'APP ZEBRIK' WHERE ARTICULO_ID = :ARTICULO");
    touch.set("ARTICULO", articulo).execute(fdTrans);
    fdTrans.commit();
    log("addClaveArticulo\t" + Clave + "\t" + valueToText(articulo) + "\t" +
        std::to_string(RolClaveID) + "\t" + ClaveNueva + "\tAgregada correctamente.");
    Desconectar();
    return 0;
  } catch (...) {
    fdTrans.rollbackQuietly();
    throw;
  }
}

// The checks run in order and the first one that matches is returned: code already stored, article
// missing, principal code already present. On success it returns the id the insert hands back.
std::int32_t TMetodosZB::SetClaveArticulo(std::int32_t ArticuloId, std::int32_t RolId,
                                          const std::string& Clave, double Contenido) {
  log("SetClaveArticulo\t" + Clave + "\t" + std::to_string(ArticuloId));
  Conectar();
  try {
    beginFresh();
    auto any = [&](const char* sql, const std::vector<std::pair<const char*, Value>>& params) {
      db::Statement s = fdConexion.prepare(fdTrans, sql);
      for (const auto& [name, value] : params) s.set(name, value);
      return s.query(fdTrans).rowCount() > 0;
    };
    const Value articulo = std::int64_t{ArticuloId};
    std::int32_t refusal = 0;
    if (any("SELECT 1 FROM CLAVES_ARTICULOS WHERE CLAVE_ARTICULO = :CLAVE", {{"CLAVE", Clave}}))
      refusal = kCodeExists;
    else if (!any("SELECT 1 FROM ARTICULOS WHERE ARTICULO_ID = :ARTICULO",
                  {{"ARTICULO", articulo}}))
      refusal = kArticleMissing;
    else if (RolId == erp::kPrincipalArticleCodeRole &&
             any("SELECT 1 FROM CLAVES_ARTICULOS WHERE ARTICULO_ID = :ARTICULO "
                 "AND ROL_CLAVE_ART_ID = 17",
                 {{"ARTICULO", articulo}}))
      refusal = kPrincipalCodeExists;
    if (refusal != 0) {
      Desconectar();
      return refusal;
    }
    db::Statement insert = fdConexion.prepare(
        fdTrans,
        "INSERT INTO CLAVES_ARTICULOS (CLAVE_ARTICULO_ID, CLAVE_ARTICULO, ARTICULO_ID, "
        "ROL_CLAVE_ART_ID, CONTENIDO_EMPAQUE) VALUES (-1, :CLAVE, :ARTICULO, :ROL, :CONTENIDO) "
        "RETURNING CLAVE_ARTICULO_ID");
    insert.set("CLAVE", Clave)
        .set("ARTICULO", articulo)
        .set("ROL", std::int64_t{RolId})
        .set("CONTENIDO", Contenido);
    insert.execute(fdTrans);
    // The id comes back through RETURNING. If it is not held as int64, std::get throws and the
    // transaction is rolled back below.
    const auto id = static_cast<std::int32_t>(std::get<std::int64_t>(insert.returned().at(0)));
    fdTrans.commit();
    Desconectar();
    return id;
  } catch (...) {
    fdTrans.rollbackQuietly();
    throw;
  }
}

// ---- Pictures ----

bool TMetodosZB::uploadIMGArt(std::int32_t Articulo_ID, const std::string& NombreArchivo,
                              const boost::json::object& aJSON) {
  std::string nombre = NombreArchivo;
  if (nombre.empty()) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // The generated name is "Foto_" plus day, month name, year, hour, minute and second in local
    // time. The month name follows the locale main sets from the machine.
    nombre = "Foto_" + formatLocal(localTime(now), "%d_%b_%Y_%H_%M_%S");
  }
  // The name comes from the handheld: it may only name a file inside the pictures folder.
  if (!isValidPictureName(nombre))
    throw std::invalid_argument("Nombre de archivo no válido: " + nombre);
  const boost::json::value* archivo = aJSON.if_contains("archivo");
  if (!archivo || !archivo->is_string())
    throw std::invalid_argument("El mensaje no trae la imagen (\"archivo\")");
  const boost::json::string& text = archivo->get_string();
  // The picture is decoded and checked before anything is written, so a bad payload leaves no file
  // and no row.
  const std::string bytes = decodeBase64Lenient(std::string_view(text.data(), text.size()));
  checkJpeg(bytes);

  // The folder is created when missing. The file is written before the database work, and a
  // database failure below leaves the file in place.
  const std::filesystem::path folder = articlePicturesFolder();
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / (nombre + ".jpg");
  // Pictures are read by anyone who may read the folder, as files created normally are.
  writeFileAtomically(path, bytes, 0644);

  try {
    Conectar();
    beginFresh();
    db::Statement find =
        fdConexion.prepare(fdTrans,
                           "SELECT IMAGEN_ARTICULO_ID FROM IMAGENES_ARTICULOS "
                           "WHERE ARTICULO_ID = :ARTICULO AND ROL_IMAGEN_ART_ID = 64");
    find.set("ARTICULO", std::int64_t{Articulo_ID});
    const DataSet found = find.query(fdTrans);
    // An existing picture row of this article is updated; otherwise a new row is inserted with
    // kHandheldPictureRole.
    if (found.rowCount() > 0) {
      db::Statement update = fdConexion.prepare(
          fdTrans, "UPDATE IMAGENES_ARTICULOS SET IMAGEN = :IMAGEN WHERE IMAGEN_ARTICULO_ID = :ID");
      update.set("IMAGEN", Bytes{bytes}).set("ID", found.rows().front().values.at(0));
      update.execute(fdTrans);
    } else {
      db::Statement insert = fdConexion.prepare(
          fdTrans,
          "INSERT INTO IMAGENES_ARTICULOS (IMAGEN_ARTICULO_ID, ARTICULO_ID, ROL_IMAGEN_ART_ID, "
          "IMAGEN) VALUES (-1, :ARTICULO, :ROL, :IMAGEN)");
      insert.set("ARTICULO", std::int64_t{Articulo_ID})
          .set("ROL", erp::kHandheldPictureRole)
          .set("IMAGEN", Bytes{bytes});
      insert.execute(fdTrans);
    }
    fdTrans.commit();
    Desconectar();
  } catch (const std::exception& e) {
    fdTrans.rollbackQuietly();
    closeConnection();
    log("Error uploadIMG\t" + errorClassName(e) + "\t" + e.what());
    throw;
  }
  log("uploadIMG\tImagenGuardada\t" + path.string());
  return true;
}

}  // namespace zb

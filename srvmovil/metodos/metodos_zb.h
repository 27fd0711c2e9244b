#pragma once
// TMetodosZB: the unit of work behind every server method. One instance per REST session
// owns the session's database connection and its three transactions; calls of one
// session run one at a time under the instance's lock.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection_settings.h"
#include "common/dataset.h"
#include "common/db/firebird.h"
#include "srvmovil/metodos/media.h"
#include "srvmovil/wire/dataset_stream.h"

namespace zb {

struct GrupoMetadatos;

class TMetodosZB {
 public:
  TMetodosZB() = default;
  ~TMetodosZB();
  TMetodosZB(const TMetodosZB&) = delete;
  TMetodosZB& operator=(const TMetodosZB&) = delete;

  // Held by the caller for the whole of one call.
  std::mutex& callLock() { return callLock_; }

  // Connects with the settings of this moment (re-read from the file). Work an earlier
  // call left pending is rolled back first. Logs and returns false on any error.
  bool Conectar();
  // Commits what is still active and closes the connection.
  void Desconectar();

  // REST: whether the server reaches its database.
  bool ConexionBD();

  // Company data and media (empresa.cpp).
  std::int32_t VersionColectora();
  DataSetList DatosEmpresa();
  DataSetList ImagenEmpresaPV();
  // The video opened for the REST layer, which sends it in chunks.
  FileStream VideoStream(const std::string& Dispositivo, const std::string& FileName);

  // Called by the REST layer when a call ends: whatever the call left active was left by a
  // failure (only Desconectar commits), so it is rolled back now instead of holding its
  // locks until the session's next call. A method that keeps its transaction for the next
  // call on purpose says so with keepTransactionForNextCall().
  void endCall();
  void keepTransactionForNextCall() { keepOpen_ = true; }

  // Conventions shared by the methods.
  // Begin a fresh transaction: commit fdTrans when active, then start it.
  void beginFresh();
  // Starts fdTrans when it is not active (a query-only method's transaction).
  db::Transaction& trans();
  // Runs one statement in fdTrans when active, else in a transaction of its own that
  // commits at once (so it is durable whatever the call does next).
  void executeAutoCommit(std::string_view sql,
                         const std::vector<std::pair<std::string, Value>>& params);

  // Sends every inserted, modified and deleted row of `rows` to `table` (keys identify
  // modified and deleted rows). A refused change does not stop the others: it is logged
  // with the method's name and the database's message, and counted.
  int applyCachedChanges(std::string_view method, std::string_view table, const DataSet& rows,
                         const std::vector<std::string>& keyColumns);

  // The first data set of a received list; fails like a list index out of bounds.
  static const DataSet& firstDataSet(const DataSetList& list);

  // ---- Schema installation (esquema.cpp) ----
  // The shared body of the families' validators (100 present, 101 installed now, 200
  // precondition missing, 401 other version, 400 error); the connection stays open.
  std::int32_t validarMetadatos(const GrupoMetadatos& grupo);

  // ---- Server users and permissions (usuarios.cpp) ----
  bool GetUsuario(const std::string& Usuario, const std::string& Pass);
  std::int32_t CrearModificaUsuario(const std::string& Usuario, const std::string& Pass,
                                    std::int32_t IdUsuario);
  std::int32_t CrearPermisos(std::int32_t UsuarioID, std::int32_t PermisoID);
  DataSetList ListaPermisos(std::int32_t UsuarioID);

  // ---- Inventory (inventario.cpp, existencias.cpp) ----
  // Codes of the uploads.
  static constexpr std::int32_t kConteoGuardado = 100;
  static constexpr std::int32_t kInventarioFisicoCreado = 101;
  static constexpr std::int32_t kFalloAlGuardar = 400;
  static constexpr std::int32_t kFalloAntesDeGuardar = 0;
  // The count id by which an upload asks for a direct physical inventory instead.
  static constexpr std::int64_t kInventarioFisicoDirecto = 999999999;
  std::int32_t IN_ValidarMetadatos();
  DataSetList GetConteos();
  // nullopt: the call failed (null on the wire).
  std::optional<DataSetList> CrearConteoNuevo(const DataSetList& Registros);
  DataSetList GetDetalleConteos(std::int32_t IdInventario);
  void BorrarConteoPrevio(std::int32_t IdInventario);
  DataSetList ConfigAppInventarios(const std::string& MACDispositivo);
  std::int32_t InsertaConteo(const DataSetList& Registros);
  std::int32_t InsertaDiscretos(const DataSetList& Registros);
  DataSetList InsertaLocalizaciones(const DataSetList& Registros);
  DataSetList NivelesInventario(const DataSetList& Registros);
  DataSetList GetNivelesInventario(std::int32_t ArticuloID, std::int32_t AlmacenID);
  DataSetList ExistenciasPorAlmacen(std::int32_t ArticuloId);
  DataSetList DisponibleArt(const std::string& Clave);
  DataSetList getInfoExistencia(std::int32_t ArticuloID, std::int32_t AlmacenID);

  // ---- Catalogue (catalogo.cpp, etiquetas.cpp) ----
  // The articles changed since the moment ({"fdArticulos": ...} on the wire) and the codes of
  // those articles (one data set, "fdVarias"). Both are encoded while the rows are fetched,
  // so a whole catalogue is never held as rows.
  EncodedDataSet ListaArticulosJSON(const Timestamp& UltimaModificacion);
  EncodedDataSetList ListaClaves(const Timestamp& UltimaModificacion);
  DataSetList LocalizaClaveNombreArticulo(const std::string& Dato);
  DataSetList RolesClaveArticulo();
  std::int32_t addClaveArticulo(const std::string& Clave, const std::string& ClaveNueva,
                                double Empaque, std::int32_t RolClaveID);
  std::int32_t SetClaveArticulo(std::int32_t ArticuloId, std::int32_t RolId,
                                const std::string& Clave, double Contenido);
  bool uploadIMGArt(std::int32_t Articulo_ID, const std::string& NombreArchivo,
                    const boost::json::object& aJSON);
  // nullopt: the call failed before its result was built (null on the wire).
  std::optional<DataSetList> SolicitaEtiqueta(const DataSetList& Registros);

  // ---- Goods receiving (recepcion.cpp) ----

  // ---- Document verification (verificacion.cpp) ----

  // ---- Price checker (consultador.cpp) ----
  std::int32_t ConsultadorPreciosMETADATOS();
  // Registers a device it does not know yet; nullopt: the call failed (null on the wire).
  std::optional<DataSetList> ConsultadorPreciosCONFIG(const std::string& Dispositivo);
  DataSetList ConsultadorPrecios(const std::string& Dispositivo, const std::string& ClaveProducto);
  DataSetList ConsultadorPreciosEXT(const std::string& Dispositivo,
                                    const std::string& ClaveProducto);
  DataSetList ConsultadorPreciosPRE(const std::string& Dispositivo,
                                    const std::string& ClaveProducto);
  // nullopt: the call failed before its list was made (null on the wire).
  std::optional<DataSetList> ConsultadorPreciosPROMOS(const std::string& Dispositivo);
  std::optional<DataSetList> ConsultadorPreciosCOLORES(const std::string& Dispositivo);

  // ---- Sales route (ruta.cpp) ----

  // ---- Point of sale (punto_venta.cpp) ----

  db::Attachment fdConexion;
  db::Transaction fdTrans;
  db::Transaction fdTransOnLine;
  db::Transaction fdTransMeta;
  ConnectionSettings settings;  // as read by the last Conectar

 private:
  void rollbackAll() noexcept;
  void closeConnection() noexcept;

  std::mutex callLock_;
  bool keepOpen_ = false;
};

}  // namespace zb

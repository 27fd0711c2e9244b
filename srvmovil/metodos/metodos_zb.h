#pragma once
// TMetodosZB: the unit of work behind every server method. One instance per REST session
// owns the session's database connection and its three transactions; calls of one
// session run one at a time under the instance's lock.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection_settings.h"
#include "common/dataset.h"
#include "common/db/firebird.h"
#include "common/file_stream.h"
#include "common/metrics.h"
#include "srvmovil/wire/dataset_stream.h"

namespace zb {

struct SchemaGroup;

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
  // Whether the session holds a transaction from one call to the next.
  bool holdsTransaction() const { return keepOpen_; }

  // From another thread: stops what the running call does on the database (it fails with
  // the database's "operation was cancelled"), for a call past its deadline or a service
  // that stops. `abort` also cuts the network connection of a server that no longer answers.
  // Until the next call begins, no further connection is opened.
  void cancelRunningCall(bool abort) noexcept;
  // Called by the REST layer before each call, with the moment its database work is
  // cancelled: a new attachment gives up by then.
  void beginCall(std::chrono::steady_clock::time_point deadline =
                     std::chrono::steady_clock::time_point::max());

  // Conventions shared by the methods.
  // Every transaction on fdConexion starts here: an attachment the pool kept is proven by the
  // first one, and one found broken (before anything was done on it) gives way to a new one.
  db::Transaction begin(const db::TransactionOptions& options = {});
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
  std::int32_t validateSchema(const SchemaGroup& group);
  void updateProcedures(const SchemaGroup& group);

  // ---- Server users and permissions (usuarios.cpp) ----
  bool GetUsuario(const std::string& Usuario, const std::string& Pass);
  std::int32_t CrearModificaUsuario(const std::string& Usuario, const std::string& Pass,
                                    std::int32_t IdUsuario);
  std::int32_t CrearPermisos(std::int32_t UsuarioID, std::int32_t PermisoID);
  DataSetList ListaPermisos(std::int32_t UsuarioID);

  // ---- Inventory (inventario.cpp, existencias.cpp) ----
  // Codes of the uploads.
  static constexpr std::int32_t kCountStored = 100;
  static constexpr std::int32_t kPhysicalInventoryCreated = 101;
  static constexpr std::int32_t kStoreFailed = 400;
  static constexpr std::int32_t kFailedBeforeStoring = 0;
  // The count id by which an upload asks for a direct physical inventory instead.
  static constexpr std::int64_t kDirectPhysicalInventory = 999999999;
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
  // Lists answer nullopt (null on the wire) when the call failed.
  std::int32_t RM_ValidaMetadatos();
  std::optional<DataSetList> RM_GetListaRecepciones();
  std::optional<DataSetList> RM_GetDetalleRecepcion(std::int32_t RecepcionID,
                                                    const std::string& IDDispositivo,
                                                    const std::string& SoloLectura);
  std::optional<DataSetList> RM_GetDetalleClave(std::int32_t RecepcionID);
  std::optional<DataSetList> RM_GetClaveArticulo(const std::string& Clave);
  // The generated folio, "" when the receipt was refused, or the error's text.
  std::string RM_SetCreaRecepcion(const DataSetList& Registros);
  std::int32_t RM_GetSetEstatusDocto(std::int32_t IdRecepcion, const std::string& IDDispositivo,
                                     const std::string& Estatus, const std::string& Referencia);
  std::int32_t RM_SetIncidenciaDocto(const DataSetList& Registros);
  std::optional<DataSetList> RM_GetDetalleIncide(const std::string& Folio, const std::string& Tipo);
  std::int32_t RM_InsertaVerificados(const DataSetList& Registros);
  std::int32_t RM_SemaforoCierre(std::int32_t RecepcionID);
  std::optional<DataSetList> RM_GeneraDocumento(const DataSetList& Registros);
  std::int32_t RM_CancelarVerificacion(std::int32_t RecepcionID, const std::string& IDDispositivo);
  std::optional<DataSetList> RM_Autenticacion(const std::string& UsuarioLogueado,
                                              const std::string& PassLogueado);
  std::optional<DataSetList> RM_Usuarios();
  std::int32_t RM_EliminaPermisos(std::int32_t UsuarioID);
  std::int32_t RM_EliminaUsuario(std::int32_t UsuarioID);
  std::optional<DataSetList> RM_Terminales();

  // ---- Document verification (verificacion.cpp) ----
  std::int32_t VDValidarMetadatos();
  // 0 free, 500 malformed ZBFolio, 501 verified before, 502 no such document (or
  // cancelled), 503 being verified (whichever device asks).
  std::int32_t VDGetEstatusDocto(const std::string& ZBFolio, const std::string& IDDispositivo);
  // Opens the verification record unless SoloLectura is "S"; the lines are encoded while
  // they are fetched (a document may have thousands). nullopt: malformed ZBFolio.
  std::optional<EncodedDataSetList> VDGetDetalleDocto(const std::string& ZBFolio,
                                                      const std::string& IDDispositivo,
                                                      const std::string& SoloLectura);
  std::optional<DataSetList> VDGetDetalleClave(const std::string& ZBFolio,
                                               const std::string& IDDispositivo);
  std::int32_t VDSetEstatusDocto(const std::string& ZBFolio, const std::string& IDDispositivo,
                                 const std::string& Estatus, const std::string& Referencia);
  std::int32_t VDSetIncidenciaDocto(const DataSetList& Registros);
  std::optional<DataSetList> VDGetDetalleIncide(const std::string& ZBFolio);
  std::int32_t VDCancelarVerificacion(const std::string& ZBFolio, const std::string& IDDispositivo);
  std::int32_t VDEliminaValidacion(const std::string& ZBFolio, const std::string& IDDispositivo,
                                   const std::string& Usuario);
  DataSetList VDAutenticacion(const std::string& UsuarioLogueado, const std::string& PassLogueado);
  DataSetList VDUsuarios();
  std::int32_t VDEliminaPermisos(std::int32_t UsuarioID);
  // 100 user removed, 101 kept (holds other permissions), 500 failure.
  std::int32_t VDEliminaUsuario(std::int32_t UsuarioID);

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
  // Catalogues of the route handheld. The downloads that grow with the customer's data
  // (articles, prices, balances, customers and addresses) are encoded while the rows are
  // fetched.
  // nullopt: the call failed before its list was built (null on the wire).
  std::optional<DataSetList> RT_ConfigDispositivosJSON(const std::string& IdDispositivo);
  DataSetList MotivosInefecJSON();
  DataSetList CiudadesJSON(const Timestamp& UltimaModificacion);
  DataSetList ZonasJSON();
  DataSetList TiposClientesJSON();
  DataSetList PreciosEmpresaJSON();
  DataSetList GetProveedores();
  DataSetList GetCondicionesPagoCP();
  DataSetList GetAlmacenes();
  EncodedDataSetList GetArticulos(std::int32_t VendedorID, std::int32_t AlmacenID,
                                  const Timestamp& UltimaModificacion);
  EncodedDataSetList GetPreciosArt(std::int32_t VendedorID, const Timestamp& UltimaModificacion);
  EncodedDataSetList getSaldos(std::int32_t VendedorId, bool Supervisor,
                               const std::string& Clientes_Asig,
                               const Timestamp& UltimaModificacion);
  EncodedDataSetList getSaldosCancel(std::int32_t VendedorId, bool Supervisor,
                                     const std::string& Clientes_Asig,
                                     const Timestamp& UltimaModificacion);
  EncodedDataSetList getSaldosDelete(const Timestamp& UltimaModificacion);
  // Customers: the seller's customers and addresses, new customers and address changes.
  EncodedDataSetList RT_ClientesRutaJSON(std::int32_t VendedorId, bool Supervisor,
                                         const std::string& Clientes_Asig,
                                         const Timestamp& UltimaModificacion);
  EncodedDataSetList RT_DirsClientesRutaJSON(std::int32_t VendedorId, bool Supervisor,
                                             const std::string& Clientes_Asig,
                                             const Timestamp& UltimaModificacion);
  // The upload with CLIENTE_ID and (the address id in) TIPO_CLIENTE_ID filled in.
  DataSetList SetClientesRuta(const DataSetList& Registros);
  // Inside a call that holds the connection they answer in its transaction; on their own
  // they connect for the answer.
  bool ExisteCliente(const std::string& Nombre);
  bool ExisteClave(const std::string& Clave);

  // ---- Point of sale (punto_venta.cpp) ----
  // A ticket takes several calls of one session: IniciarPV opens its connection and
  // transaction, the Asignar methods set its header values, GenerarPV writes the ticket, has
  // the ERP total and apply it, and commits. The values stay as last set, into the next
  // ticket (the assigned customer excepted: a committed ticket forgets it).
  void IniciarPV();
  std::string AsignarClientePV(std::int32_t ClienteId);
  std::string AsignarCaja(std::int32_t vCajaId);
  std::string AsignarCajero(std::int32_t vCajeroId);
  void AsignarReferencia(const std::string& vReferencia);
  void AsignarCambio(double vCambio);
  void AsignarMontoRecibido(double vMonto);
  void AsignarTipoDocto(const std::string& vTipoDocto);
  void AsignarFormaCobro(std::int32_t vFormaCobroID);
  // The lines data set as received. Fails without a ticket opened by IniciarPV; any failure
  // rolls the whole ticket back (folio number included) and closes the connection.
  DataSetList GenerarPV(const DataSetList& Registros);

  db::Attachment fdConexion;
  db::Transaction fdTrans;
  db::Transaction fdTransOnLine;
  db::Transaction fdTransMeta;
  ConnectionSettings settings;  // as read by the last Conectar

 private:
  void rollbackAll() noexcept;
  // Rolls back what is left and gives the connection back to the process's pool (or drops
  // it when it no longer works).
  void closeConnection() noexcept;
  // Takes an attachment from the pool with the settings read by Conectar.
  void attach(db::AttachmentPool::Take take);
  void setConnection(db::AttachmentPool::Lease lease);
  // A failure to connect: the method's next statement fails with the database's own reason.
  void connectFailed(const std::exception& e);
  // Runs the call's first round trip on fdConexion: a kept attachment is proven by it, and one
  // found broken by it gives way, once, to a new one on which it runs again.
  void firstRoundTrip(const std::function<void()>& roundTrip);

  // The header values of the point-of-sale ticket under construction (0 or empty: not set).
  struct PointOfSaleTicket {
    std::int64_t cashRegister = 0;
    std::int64_t cashier = 0;
    std::int64_t customer = 0;
    std::string customerCode;
    std::string documentType;
    std::int64_t paymentMethod = 0;
    std::string reference;
    double change = 0;
    double amountReceived = 0;
  };
  DataSetList writeTicket(const DataSetList& lines);
  std::string customerCodeOf(std::int64_t customer);
  PointOfSaleTicket ticket_;

  std::mutex callLock_;
  bool keepOpen_ = false;
  std::string connectionKey_;  // the pool key of fdConexion
  bool unproven_ = false;      // fdConexion came from the pool and has not been used yet

  // What another thread needs to cancel the running call.
  std::mutex cancelMutex_;
  db::Attachment::Canceller canceller_;
  bool cancelled_ = false;
  std::chrono::steady_clock::time_point callDeadline_ =
      std::chrono::steady_clock::time_point::max();
  // Raised while a call has ended keeping its transaction for the next one.
  metrics::GaugeFlag heldAcrossCalls_{metrics::serverMetrics().transactionsHeld};
};

}  // namespace zb

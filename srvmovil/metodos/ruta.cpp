// Sales route: the catalogues the route handheld keeps for its day away from the shop, the
// seller's customers and addresses, and the customers and address changes it captures in the
// field. The route product's objects (ZEBRIK_RUTA_*) belong to that product's installation.

#include "srvmovil/metodos/ruta.h"

#include <array>
#include <functional>

#include "common/activity_log.h"
#include "srvmovil/metodos/inventario_comun.h"
#include "srvmovil/metodos/log_error.h"
#include "srvmovil/metodos/log_fecha.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/wire/dataset_stream.h"

namespace zb {

using inventario::entero;

namespace {

using Params = std::vector<std::pair<std::string, Value>>;

std::string registros(std::size_t n) {
  return "Registros:" + std::to_string(n);
}

// The flag as the route procedures that take text expect it.
std::string supervisorSN(bool supervisor) {
  return supervisor ? "S" : "N";
}

db::Statement preparada(TMetodosZB& m, std::string_view sql, const Params& params) {
  db::Statement q = m.fdConexion.prepare(m.trans(), sql);
  for (const auto& [name, value] : params) q.set(name, value);
  return q;
}

// One catalogue: connect, fetch every row of the statement into the general query's data
// set, log the line made from the row count, disconnect. Errors reach the caller.
DataSetList descarga(TMetodosZB& m, std::string_view sql, const Params& params,
                     const std::function<std::string(std::size_t)>& lineaLog) {
  m.Conectar();
  db::Statement q = preparada(m, sql, params);
  DataSetList result;
  result.push_back(q.query(m.fdTrans, "fdVarias"));
  log(lineaLog(result.front().rowCount()));
  m.Desconectar();
  return result;
}

// The rows of the statement as the data-set list of the general query, encoded while they
// are fetched: a seller's whole catalogue or customer base never exists as rows.
EncodedDataSetList listaCodificada(TMetodosZB& m, std::string_view sql, const Params& params) {
  db::Statement q = preparada(m, sql, params);
  db::Cursor cursor = q.open(m.fdTrans);
  EncodedDataSetList result;
  result.push_back(encodeCursor(cursor, "fdVarias"));
  return result;
}

// A catalogue that grows with the customer's data, as descarga() but encoded while fetched.
EncodedDataSetList descargaCodificada(TMetodosZB& m, std::string_view sql, const Params& params,
                                      const std::function<std::string(std::size_t)>& lineaLog) {
  m.Conectar();
  EncodedDataSetList result = listaCodificada(m, sql, params);
  log(lineaLog(result.front().rowCount));
  m.Desconectar();
  return result;
}

// Whether the statement finds a row, in the transaction of the call that holds the
// connection (so an upload sees its own new rows); called on its own, it connects for the
// answer and disconnects again.
bool existe(TMetodosZB& m, std::string_view sql, const std::string& name, const Value& value) {
  const bool propia = !m.fdConexion.isOpen();
  if (propia) m.Conectar();
  db::Statement q = preparada(m, sql, {{name, value}});
  q.execute(m.fdTrans);
  const bool found = !q.returned().empty();
  if (propia) m.Desconectar();
  return found;
}

// The address fields a customer upload copies as text, in the order of the statements below.
constexpr std::array<const char*, 15> kCamposDireccion = {
    "NOMBRE_CALLE",     "NUM_EXTERIOR",       "NUM_INTERIOR",
    "COLONIA",          "POBLACION",          "REFERENCIA",
    "CODIGO_POSTAL",    "TELEFONO1",          "EMAIL",
    "RFC_CURP",         "TIPO_PERSONA",       "CLAVE_REGIMEN_FISCAL",
    "USAR_PARA_ENVIOS", "USAR_PARA_FACTURAR", "CIUDAD_ID"};

std::string sqlNuevaDireccion() {
  std::string names = "DIR_CLI_ID, CLIENTE_ID, ES_DIR_PPAL, NOMBRE_CONSIG, CALLE";
  std::string marks = ":DIR_CLI_ID, :CLIENTE_ID, 'S', :NOMBRE_CONSIG, :CALLE";
  for (const char* c : kCamposDireccion) {
    names += std::string(", ") + c;
    marks += std::string(", :") + c;
  }
  return "INSERT INTO DIRS_CLIENTES (" + names + ") VALUES (" + marks + ")";
}

// Name, consignee, principal flag and customer of an address stay as they are.
std::string sqlCambioDireccion() {
  std::string sets = "CALLE = :CALLE";
  for (const char* c : kCamposDireccion) sets += std::string(", ") + c + " = :" + c;
  return "UPDATE DIRS_CLIENTES SET " + sets +
         " WHERE DIR_CLI_ID = :DIR_CLI_ID RETURNING CLIENTE_ID";
}

constexpr const char* kSqlNuevoCliente =
    "INSERT INTO CLIENTES (CLIENTE_ID, NOMBRE, ESTATUS, COBRAR_IMPUESTOS, RETIENE_IMPUESTOS, "
    "SUJETO_IEPS, GENERAR_INTERESES, EMITIR_EDOCTA, DIFERIR_CFDI_COBROS, LIMITE_CREDITO, "
    "ZONA_CLIENTE_ID, TIPO_CLIENTE_ID, MONEDA_ID, COND_PAGO_ID, COBRADOR_ID, VENDEDOR_ID, "
    "USUARIO_CREADOR, FECHA_HORA_CREACION) "
    "VALUES (:CLIENTE_ID, :NOMBRE, :ESTATUS, 'S', 'N', 'N', 'S', 'S', FALSE, :LIMITE_CREDITO, "
    ":ZONA_CLIENTE_ID, :TIPO_CLIENTE_ID, :MONEDA_ID, :COND_PAGO_ID, :COBRADOR_ID, :VENDEDOR_ID, "
    "'ZBRUTA', CURRENT_TIMESTAMP)";

constexpr const char* kSqlInsertaGeo =
    "INSERT INTO ZEBRIK_RUTA_GEOLOCALIZACION "
    "(DIR_CLI_ID, LATITUD, LONGITUD) "
    "VALUES (:DIR_CLI_ID, :LATITUD, :LONGITUD)";

// The ERP's role of the customer code a route customer gets.
constexpr std::int64_t kRolClaveCliente = 2;

// CALLE of an address: street and numbers, colony and town, reference, on three lines
// separated by a carriage return alone; empty parts keep their separators.
std::string calle(const std::function<std::string(const char*)>& campo) {
  return campo("NOMBRE_CALLE") + " " + campo("NUM_EXTERIOR") + " " + campo("NUM_INTERIOR") + "\r" +
         campo("COLONIA") + ", " + campo("POBLACION") + "\r" + campo("REFERENCIA");
}

// An id written back into an upload row, in the column's own kind (a handheld may send ids as
// text columns).
void ponerId(DataSet& ds, Row& row, std::string_view column, std::int64_t id) {
  const std::size_t i = ds.columnIndex(column);
  if (isTextType(ds.columns()[i].type))
    row.values[i] = std::to_string(id);
  else
    row.values[i] = id;
}

Value enteroOpcional(const Value& v) {
  const std::optional<std::int64_t> n = entero(v);
  return n ? Value{*n} : Value{};
}

}  // namespace

// ---- Catalogues ----

std::optional<DataSetList> TMetodosZB::RT_ConfigDispositivosJSON(const std::string& IdDispositivo) {
  std::optional<DataSetList> result;
  try {
    Conectar();
    // A prefix match that takes the identifier literally: "%" or "_" typed into it match
    // only themselves. The cast lets an identifier longer than the column simply match
    // nothing.
    db::Statement q = preparada(*this,
                                "SELECT * FROM ZEBRIK_RUTA_VEND_CONF C "
                                "WHERE UPPER(C.DISPOSITIVO) STARTING WITH "
                                "UPPER(CAST(:C_DISPOSITIVO AS VARCHAR(32765)))",
                                {{"C_DISPOSITIVO", IdDispositivo}});
    result = DataSetList{q.query(fdTrans, "fdVarias")};
    log("RT_ConfigDispositivosJSON\t" + IdDispositivo + "\t" +
        registros(result->front().rowCount()));
    Desconectar();
  } catch (const std::exception&) {
    log("Error de Conexion BD," + settings.BaseDatos);
  }
  return result;
}

DataSetList TMetodosZB::MotivosInefecJSON() {
  return descarga(*this, "SELECT * FROM ZEBRIK_RUTA_MOTIVOS_INEFECTIVA", {},
                  [](std::size_t n) { return "MotivosInefectividad\t" + registros(n); });
}

DataSetList TMetodosZB::CiudadesJSON(const Timestamp& UltimaModificacion) {
  return descarga(*this,
                  "SELECT C.ciudad_id, "
                  "C.nombre || ',' || E.nombre_abrev || ',' || P.nombre_abrev  as CiudadEP "
                  "FROM CIUDADES C "
                  "LEFT JOIN ESTADOS E ON E.estado_id = C.estado_id "
                  "LEFT JOIN PAISES P ON P.pais_id = E.pais_id "
                  "WHERE C.fecha_hora_ult_modif between :fecha_hora and current_timestamp "
                  "ORDER BY P.nombre_abrev, E.nombre_abrev, C.nombre ",
                  {{"fecha_hora", UltimaModificacion}}, [&](std::size_t n) {
                    return "CiudadesJSON\t" + fechaLog(UltimaModificacion) + "\t" + registros(n);
                  });
}

DataSetList TMetodosZB::ZonasJSON() {
  return descarga(*this,
                  "select z.zona_cliente_id, z.nombre, z.oculto "
                  "from zonas_clientes z "
                  "order by z.nombre ",
                  {}, [](std::size_t n) { return "ZonasJSON\t" + registros(n); });
}

DataSetList TMetodosZB::TiposClientesJSON() {
  return descarga(*this,
                  "select t.tipo_cliente_id, t.nombre, t.oculto "
                  "from tipos_clientes t "
                  "order by t.nombre",
                  {}, [](std::size_t n) { return "TiposClientesJSON\t" + registros(n); });
}

DataSetList TMetodosZB::PreciosEmpresaJSON() {
  return descarga(*this,
                  "select p.precio_empresa_id, p.nombre, p.posicion "
                  "from precios_empresa p "
                  "order by p.posicion",
                  {}, [](std::size_t n) { return "PreciosEmpresaJSON\t" + registros(n); });
}

DataSetList TMetodosZB::GetProveedores() {
  return descarga(*this,
                  "SELECT CL.CLAVE_PROV, P.PROVEEDOR_ID, "
                  "P.NOMBRE, P.COND_PAGO_ID "
                  "FROM PROVEEDORES P "
                  "LEFT JOIN CLAVES_PROVEEDORES CL "
                  "ON CL.PROVEEDOR_ID = P.PROVEEDOR_ID "
                  "ORDER BY P.NOMBRE",
                  {}, [](std::size_t n) { return "Proveedores\t" + registros(n); });
}

DataSetList TMetodosZB::GetCondicionesPagoCP() {
  return descarga(*this,
                  "SELECT COND_PAGO_ID, NOMBRE "
                  "FROM CONDICIONES_PAGO_CP "
                  "ORDER BY NOMBRE",
                  {}, [](std::size_t n) { return "CondicionesPagoCP\t" + registros(n); });
}

DataSetList TMetodosZB::GetAlmacenes() {
  return descarga(*this,
                  "select A.almacen_id, A.nombre from almacenes A "
                  "LEFT JOIN almacenes_especiales E "
                  "ON E.almacen_id = A.almacen_id "
                  "WHERE E.almacen_especial_id IS NULL "
                  "order by nombre",
                  {}, [](std::size_t n) { return "GetAlmacenes:" + std::to_string(n); });
}

EncodedDataSetList TMetodosZB::GetArticulos(std::int32_t VendedorID, std::int32_t AlmacenID,
                                            const Timestamp& UltimaModificacion) {
  return descargaCodificada(*this, ruta::kSqlArticulos,
                            {{"n_Vendedor_id", std::int64_t{VendedorID}},
                             {"n_Almacen_id", std::int64_t{AlmacenID}},
                             {"f_UltimaModificacion", UltimaModificacion}},
                            [&](std::size_t n) {
                              return "GetArticulos\t" + fechaLog(UltimaModificacion) + "\t" +
                                     registros(n);
                            });
}

EncodedDataSetList TMetodosZB::GetPreciosArt(std::int32_t VendedorID,
                                             const Timestamp& UltimaModificacion) {
  return descargaCodificada(
      *this, ruta::kSqlPreciosArt,
      {{"n_Vendedor_id", std::int64_t{VendedorID}}, {"f_UltimaModificacion", UltimaModificacion}},
      [&](std::size_t n) {
        return "GetPreciosArt:\t" + fechaLog(UltimaModificacion) + "\t" + registros(n);
      });
}

EncodedDataSetList TMetodosZB::getSaldos(std::int32_t VendedorId, bool Supervisor,
                                         const std::string& Clientes_Asig,
                                         const Timestamp& UltimaModificacion) {
  return descargaCodificada(*this, ruta::kSqlSaldos,
                            {{"N_VENDEDOR_ID", std::int64_t{VendedorId}},
                             {"C_SUPERVISOR", supervisorSN(Supervisor)},
                             {"C_CLIENTE_ASIG", Clientes_Asig},
                             {"f_UltimaModificacion", UltimaModificacion}},
                            [&](std::size_t n) {
                              return "getSaldos\t" + fechaLog(UltimaModificacion) + "\t" +
                                     registros(n);
                            });
}

EncodedDataSetList TMetodosZB::getSaldosCancel(std::int32_t VendedorId, bool Supervisor,
                                               const std::string& Clientes_Asig,
                                               const Timestamp& UltimaModificacion) {
  return descargaCodificada(*this, ruta::kSqlSaldosCancel,
                            {{"N_VENDEDOR_ID", std::int64_t{VendedorId}},
                             {"C_SUPERVISOR", supervisorSN(Supervisor)},
                             {"C_CLIENTE_ASIG", Clientes_Asig},
                             {"f_UltimaModificacion", UltimaModificacion}},
                            [&](std::size_t n) {
                              return "getSaldosCancel\t" + fechaLog(UltimaModificacion) + "\t" +
                                     registros(n);
                            });
}

EncodedDataSetList TMetodosZB::getSaldosDelete(const Timestamp& UltimaModificacion) {
  return descargaCodificada(*this, ruta::kSqlSaldosDelete,
                            {{"f_UltimaModificacion", UltimaModificacion}}, [&](std::size_t n) {
                              return "getSaldosDelete\t" + fechaLog(UltimaModificacion) + "\t" +
                                     registros(n);
                            });
}

// ---- Customers ----

bool TMetodosZB::ExisteCliente(const std::string& Nombre) {
  return existe(*this, "SELECT * FROM CLIENTES C WHERE C.NOMBRE = :C_NOMBRE", "C_NOMBRE", Nombre);
}

bool TMetodosZB::ExisteClave(const std::string& Clave) {
  return existe(*this, "SELECT * FROM CLAVES_CLIENTES C WHERE C.CLAVE_CLIENTE = :C_CLAVE",
                "C_CLAVE", Clave);
}

EncodedDataSetList TMetodosZB::RT_ClientesRutaJSON(std::int32_t VendedorId, bool Supervisor,
                                                   const std::string& Clientes_Asig,
                                                   const Timestamp& UltimaModificacion) {
  Conectar();
  try {
    EncodedDataSetList result = listaCodificada(*this, ruta::kSqlClientes,
                                                {{"n_Vendedor_id", std::int64_t{VendedorId}},
                                                 {"c_Supervisor", Supervisor},
                                                 {"c_Client_asig", Clientes_Asig},
                                                 {"f_UltimaModificacion", UltimaModificacion}});
    const std::string fecha = fechaLog(UltimaModificacion);
    log("RT_ClientesRutaJSON\tUltímaSync:" + fecha + "\t" +
        "Supervisor:" + (Supervisor ? "-1" : "0") + "\t" + "Client_asig:" + Clientes_Asig + "\t" +
        "UltimaModificacion:" + fecha + "\t" + registros(result.front().rowCount));
    Desconectar();
    return result;
  } catch (const std::exception& e) {
    fdTrans.rollbackQuietly();
    closeConnection();
    log("RT_ClientesRutaJSON\t" + errorClassName(e) + "\t" + e.what());
    throw;
  }
}

EncodedDataSetList TMetodosZB::RT_DirsClientesRutaJSON(std::int32_t VendedorId, bool Supervisor,
                                                       const std::string& Clientes_Asig,
                                                       const Timestamp& UltimaModificacion) {
  return descargaCodificada(*this, ruta::kSqlDirsClientes,
                            {{"n_Vendedor_id", std::int64_t{VendedorId}},
                             {"c_Supervisor", supervisorSN(Supervisor)},
                             {"Client_asig", Clientes_Asig},
                             {"f_UltimaModificacion", UltimaModificacion}},
                            [&](std::size_t n) {
                              return "RT_DirsClientesRutaJSON\tUltímaSync:" +
                                     fechaLog(UltimaModificacion) + "\t" + registros(n);
                            });
}

DataSetList TMetodosZB::SetClientesRuta(const DataSetList& Registros) {
  Conectar();
  beginFresh();
  // The whole upload is one transaction. A database error ends the call without commit; the
  // end of the call rolls its writes back.
  DataSet clientes = firstDataSet(Registros);
  clientes.setName("fdmClientes");
  auto texto = [&](const Row& r, const char* campo) {
    return valueToText(clientes.value(r, campo));
  };
  auto id = [&](const Row& r, const char* campo) {
    return entero(clientes.value(r, campo)).value_or(0);
  };

  Value vendedor;
  std::string dispositivo;
  for (const Row& r : clientes.rows()) {
    if (r.state == RowState::Deleted) continue;
    dispositivo = texto(r, "DISPOSITIVO");
    vendedor = enteroOpcional(clientes.value(r, "VENDEDOR_ID"));
    break;
  }

  // The device's seller settings serve every new customer; a device without them gives 0.
  Value cobrador = std::int64_t{0}, condPago = std::int64_t{0}, moneda = std::int64_t{0},
        limite = std::int64_t{0};
  {
    db::Statement conf = preparada(*this,
                                   "SELECT COBRADOR_ID, COND_PAGO_ID, MONEDA_ID, "
                                   "LIMITE_CREDITO FROM ZEBRIK_RUTA_VEND_CONF "
                                   "WHERE DISPOSITIVO = :DISPOSITIVO",
                                   {{"DISPOSITIVO", dispositivo}});
    conf.execute(fdTrans);
    if (!conf.returned().empty()) {
      cobrador = conf.returned("COBRADOR_ID");
      condPago = conf.returned("COND_PAGO_ID");
      moneda = conf.returned("MONEDA_ID");
      limite = conf.returned("LIMITE_CREDITO");
    }
  }

  db::Statement nuevoCliente = fdConexion.prepare(fdTrans, kSqlNuevoCliente);
  db::Statement nuevaDireccion = fdConexion.prepare(fdTrans, sqlNuevaDireccion());
  db::Statement nuevaClave = fdConexion.prepare(
      fdTrans,
      "INSERT INTO CLAVES_CLIENTES (CLAVE_CLIENTE_ID, CLAVE_CLIENTE, CLIENTE_ID, ROL_CLAVE_CLI_ID) "
      "VALUES (:CLAVE_CLIENTE_ID, :CLAVE_CLIENTE, :CLIENTE_ID, :ROL)");
  db::Statement cambioDireccion = fdConexion.prepare(fdTrans, sqlCambioDireccion());
  db::Statement insertaGeo = fdConexion.prepare(fdTrans, kSqlInsertaGeo);
  db::Statement buscaGeo = fdConexion.prepare(fdTrans,
                                              "SELECT * FROM ZEBRIK_RUTA_GEOLOCALIZACION "
                                              "WHERE DIR_CLI_ID = :DIR_CLI_ID");
  db::Statement cambiaGeo = fdConexion.prepare(fdTrans,
                                               "UPDATE ZEBRIK_RUTA_GEOLOCALIZACION SET  "
                                               "LATITUD = :LATITUD, LONGITUD = :LONGITUD "
                                               "WHERE DIR_CLI_ID = :DIR_CLI_ID");
  auto ponerDireccion = [&](db::Statement& s, const Row& r) {
    s.set("CALLE", calle([&](const char* c) { return texto(r, c); }));
    for (const char* c : kCamposDireccion)
      s.set(c, std::string_view(c) == "CIUDAD_ID" ? enteroOpcional(clientes.value(r, c))
                                                  : Value{texto(r, c)});
  };
  auto ponerGeo = [&](db::Statement& s, std::int64_t direccion, const Row& r) {
    s.set("DIR_CLI_ID", direccion)
        .set("LATITUD", texto(r, "LATITUD"))
        .set("LONGITUD", texto(r, "LONGITUD"));
    s.execute(fdTrans);
  };

  LogBatch lineas;
  for (Row& r : clientes.rows()) {
    if (r.state == RowState::Deleted) continue;
    std::int64_t cliente = 0;
    std::int64_t direccion = 0;
    if (id(r, "CLI_INT_ID") == id(r, "CLIENTE_ID")) {
      const std::string nombre = texto(r, "NOMBRE");
      if (ExisteCliente(nombre)) {
        lineas.add("UpdInsertClientes, Insert:" + nombre +
                   ", CLIENTE DUPLICADO SE CANCELA EL INSERT");
      } else {
        cliente = db::nextValue(fdConexion, fdTrans, "ID_CATALOGOS");
        auto masDeCero = [&](const char* campo) {
          const std::int64_t v = id(r, campo);
          return v > 0 ? Value{v} : Value{};
        };
        nuevoCliente.set("CLIENTE_ID", cliente)
            .set("NOMBRE", nombre)
            .set("ESTATUS", texto(r, "ESTATUS"))
            .set("LIMITE_CREDITO", limite)
            .set("ZONA_CLIENTE_ID", masDeCero("ZONA_CLIENTE_ID"))
            .set("TIPO_CLIENTE_ID", masDeCero("TIPO_CLIENTE_ID"))
            .set("MONEDA_ID", moneda)
            .set("COND_PAGO_ID", condPago)
            .set("COBRADOR_ID", cobrador)
            .set("VENDEDOR_ID", vendedor);
        nuevoCliente.execute(fdTrans);

        direccion = db::nextValue(fdConexion, fdTrans, "ID_CATALOGOS");
        nuevaDireccion.set("DIR_CLI_ID", direccion)
            .set("CLIENTE_ID", cliente)
            .set("NOMBRE_CONSIG", texto(r, "NOMBRE_CONSIG"));
        ponerDireccion(nuevaDireccion, r);
        nuevaDireccion.execute(fdTrans);

        // A code that another customer holds already leaves the new one without a code.
        const std::string clave = texto(r, "CLAVE_CLIENTE");
        if (!ExisteClave(clave)) {
          nuevaClave.set("CLAVE_CLIENTE_ID", db::nextValue(fdConexion, fdTrans, "ID_CATALOGOS"))
              .set("CLAVE_CLIENTE", clave)
              .set("CLIENTE_ID", cliente)
              .set("ROL", kRolClaveCliente);
          nuevaClave.execute(fdTrans);
        }
        ponerGeo(insertaGeo, direccion, r);
      }
    } else {
      direccion = id(r, "DIR_CLI_ID");
      cambioDireccion.set("DIR_CLI_ID", direccion);
      ponerDireccion(cambioDireccion, r);
      cambioDireccion.execute(fdTrans);
      if (cambioDireccion.affectedRows() == 0) {
        // An address removed in the ERP since the device downloaded it: failing the upload
        // would refuse the same upload for good, so the row is answered like a duplicate.
        lineas.add("UpdInsertClientes, Update:" + std::to_string(direccion) +
                   ", DIRECCION INEXISTENTE SE CANCELA EL UPDATE");
        direccion = 0;
      } else {
        cliente = entero(cambioDireccion.returned("CLIENTE_ID")).value_or(0);
        buscaGeo.set("DIR_CLI_ID", direccion).execute(fdTrans);
        ponerGeo(buscaGeo.returned().empty() ? insertaGeo : cambiaGeo, direccion, r);
      }
    }
    // The address id travels back in TIPO_CLIENTE_ID: that is where the handheld reads it.
    ponerId(clientes, r, "CLIENTE_ID", cliente);
    ponerId(clientes, r, "TIPO_CLIENTE_ID", direccion);
    lineas.add("UpdInsertClientes, inserto id cliente:" + std::to_string(cliente));
  }
  lineas.add("UpdInsertClientes\tTermina");
  lineas.flush();
  DataSetList result;
  result.push_back(std::move(clientes));
  fdTrans.commit();
  Desconectar();
  return result;
}

}  // namespace zb

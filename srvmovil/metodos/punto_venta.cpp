// Point-of-sale tickets: a handheld builds an ERP ticket over several calls of its session
// (IniciarPV, the Asignar methods, GenerarPV), all in the one transaction IniciarPV opens.

#include <stdexcept>

#include "common/activity_log.h"
#include "common/text.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/metodos/toolkit.h"

namespace zb {

namespace {

constexpr std::string_view kFirstCustomerCode =
    "SELECT FIRST 1 CLC.clave_cliente "
    "FROM CLAVES_CLIENTES CLC "
    "WHERE CLC.cliente_id = :cliente_id "
    "ORDER BY CLC.rol_clave_cli_id";

constexpr std::string_view kWalkInCustomer =
    "SELECT CAST( R.valor AS INTEGER) ElementoId FROM REGISTRY R "
    "WHERE R.nombre = 'CLIENTE_EVENTUAL_PV_ID'";

// One ERP setting of one character, by name.
constexpr std::string_view kSetting =
    "SELECT CAST( R.valor AS CHAR(1)) ElementoId FROM REGISTRY R WHERE R.nombre = :nombre";

// Read and advanced in one statement: two tickets of a register can never take the same
// number, and the row stays locked for the others until the ticket ends.
constexpr std::string_view kTakeFolio =
    "UPDATE FOLIOS_CAJAS F SET F.consecutivo = F.consecutivo + 1 "
    "WHERE F.caja_id = :CAJA_ID AND F.tipo_docto = :TIPO_DOCTO "
    "RETURNING OLD.serie, OLD.consecutivo";

// The one REFERENCIA parameter fills three columns (PERSONA, REFER_RETING and DESCRIPCION). FECHA
// and HORA take the server's 'TODAY' and 'NOW'. The totals go in as 0 and are filled in later by
// CALC_TOTALES_DOCTO_PV, once the lines and payments exist.
constexpr std::string_view kInsertTicket =
    "INSERT INTO DOCTOS_PV (DOCTO_PV_ID, CAJA_ID, TIPO_DOCTO, SUCURSAL_ID, FOLIO, FECHA, HORA, "
    "CAJERO_ID, CLAVE_CLIENTE, CLIENTE_ID, CLAVE_CLIENTE_FAC, CLIENTE_FAC_ID, DIR_CLI_ID, "
    "ALMACEN_ID, LUGAR_EXPEDICION_ID, MONEDA_ID, IMPUESTO_INCLUIDO, TIPO_CAMBIO, TIPO_DSCTO, "
    "DSCTO_PCTJE, DSCTO_IMPORTE, ESTATUS, APLICADO, IMPORTE_NETO, TOTAL_IMPUESTOS, "
    "TOTAL_RETENCIONES, IMPORTE_DONATIVO, TOTAL_FPGC, TICKET_EMITIDO, FORMA_GLOBAL_EMITIDA, "
    "FORMA_EMITIDA, CONTABILIZADO, SISTEMA_ORIGEN, VENDEDOR_ID, CARGAR_SUN, PERSONA, "
    "TIPO_GEN_FAC, ES_FAC_GLOBAL, FECHA_INI_FAC_GLOBAL, FECHA_FIN_FAC_GLOBAL, "
    "INCL_FACTURADOS_FAC_GLOBAL, ALMACEN_ID_FAC_GLOBAL, REFER_RETING, UNID_COMPROM, "
    "DESCRIPCION, IMPUESTO_SUSTITUIDO_ID, IMPUESTO_SUSTITUTO_ID, ES_CFD, MODALIDAD_FACTURACION, "
    "ENVIADO, EMAIL_ENVIO, USUARIO_CREADOR, CFDI_CERTIFICADO, USO_CFDI, METODO_PAGO_SAT, "
    "PARTIDA_AJUSTE_ID, PRECIO_ORIG_PARTIDA_AJUSTE, FECHA_HORA_CREACION, USUARIO_ULT_MODIF, "
    "USUARIO_AUT_CREACION, FECHA_HORA_ULT_MODIF, USUARIO_CANCELACION, USUARIO_AUT_MODIF, "
    "FECHA_HORA_CANCELACION, FECHA_HORA_ENVIO, USUARIO_AUT_CANCELACION) "
    "VALUES (:DOCTO_PV_ID, :CAJA_ID, :TIPO_DOCTO, :SUCURSAL_ID, :FOLIO, 'TODAY', 'NOW', "
    ":CAJERO_ID, :CLAVE_CLIENTE, :CLIENTE_ID, NULL, NULL, NULL, "
    ":ALMACEN_ID, NULL, 1, 'S', 1, 'I', "
    "0, 0, 'N', 'S', 0, 0, "
    "0, 0, 0, 'S', 'N', "
    "'N', 'N', 'PV', NULL, 'S', :REFERENCIA, "
    "NULL, 'N', NULL, NULL, "
    "'N', NULL, :REFERENCIA, 'N', "
    ":REFERENCIA, NULL, NULL, 'N', NULL, "
    "'N', NULL, USER, 'N', NULL, NULL, "
    "NULL, 0, 'NOW', USER, "
    "NULL, 'NOW', NULL, NULL, "
    "NULL, 'NOW', NULL)";

// Prepared once per ticket and rebound for each line. Every line gets the same fixed values for
// its id, POSICION and the other literal columns; only the article, units, prices and note vary.
constexpr std::string_view kInsertLine =
    "INSERT INTO DOCTOS_PV_DET (DOCTO_PV_DET_ID, DOCTO_PV_ID, CLAVE_ARTICULO, ARTICULO_ID, "
    "UNIDADES, UNIDADES_DEV, TIPO_CONTAB_UNID, PRECIO_UNITARIO, PRECIO_UNITARIO_IMPTO, "
    "IMPUESTO_POR_UNIDAD, PCTJE_DSCTO, PRECIO_TOTAL_NETO, PRECIO_MODIFICADO, VENDEDOR_ID, "
    "PCTJE_COMIS, ROL, NOTAS, ES_TRAN_ELECT, ESTATUS_TRAN_ELECT, POSICION, DSCTO_ART, "
    "DSCTO_EXTRA) "
    "VALUES (-1, :DOCTO_PV_ID, :CLAVE_ARTICULO, :ARTICULO_ID, "
    ":UNIDADES, 0, '0', :PRECIO_UNITARIO, :PRECIO_UNITARIO_IMPTO, "
    "0, 0, :PRECIO_TOTAL_NETO, 'N', NULL, "
    "0, 'N', :NOTAS, 'N', NULL, 1, 0, "
    "0)";

// The amount received as a 'C' row of the ticket's payment method. The same amount goes in both
// IMPORTE and IMPORTE_MON_DOC, at exchange rate 1.
constexpr std::string_view kInsertPayment =
    "INSERT INTO DOCTOS_PV_COBROS "
    "(DOCTO_PV_COBRO_ID, DOCTO_PV_ID, TIPO, "
    "FORMA_COBRO_ID, IMPORTE, TIPO_CAMBIO, "
    "IMPORTE_MON_DOC) "
    "VALUES (-1, :DOCTO_PV_ID, 'C', :FORMA_COBRO_ID, "
    ":MONTO_RECIBIDO, 1, :MONTO_RECIBIDO);";

// The change as an 'A' row with the same payment method as the payment, written only when the
// change is above 0.
constexpr std::string_view kInsertChange =
    "INSERT INTO DOCTOS_PV_COBROS "
    "(DOCTO_PV_COBRO_ID, DOCTO_PV_ID, TIPO, "
    "FORMA_COBRO_ID, IMPORTE, TIPO_CAMBIO, "
    "IMPORTE_MON_DOC) "
    "VALUES (-1, :DOCTO_PV_ID, 'A', :FORMA_COBRO_ID, "
    ":CAMBIO, 1, :CAMBIO);";

constexpr std::string_view kCalculateTotals =
    "EXECUTE PROCEDURE CALC_TOTALES_DOCTO_PV(:V_DOCTO_PV_ID, :V_SOLO_LECTURA, "
    ":V_IMPTO_INCLUIDO, :V_PROCESO_ID)";

constexpr std::string_view kApplyTicket =
    "EXECUTE PROCEDURE APLICA_DOCTO_PV(:V_DOCTO_PV_ID, :V_INTEG_IN, :V_METODO_COSTEO, "
    ":V_INTEG_CC, :V_CLIENTE_EVENTUAL_ID)";

}  // namespace

// Conectar first rolls back anything an earlier call left pending, and beginFresh then starts
// fdTrans. Marking fdTrans as kept stops endCall from rolling it back, so the later Asignar calls
// and GenerarPV find it still active.
void TMetodosZB::IniciarPV() {
  Conectar();
  beginFresh();
  keepTransactionForNextCall();
}

// customerCodeOf reads through fdTrans, which is why an active transaction is required before a
// customer is looked up. Every branch answers an empty string.
std::string TMetodosZB::AsignarClientePV(std::int32_t ClienteId) {
  // Without a ticket, or with no customer, the ticket goes back to the walk-in customer.
  if (!fdTrans.active() || ClienteId < 1) {
    ticket_.customer = 0;
    ticket_.customerCode.clear();
    return {};
  }
  // The code is looked up before anything is stored. If the query throws, ticket_ keeps its
  // previous customer and code unchanged.
  ticket_.customerCode = customerCodeOf(ClienteId);
  ticket_.customer = ClienteId;
  return {};
}

// Stored only; no connection is needed. A value below 1 lets writeTicket pick the first register
// the database returns.
std::string TMetodosZB::AsignarCaja(std::int32_t vCajaId) {
  ticket_.cashRegister = vCajaId;
  return {};
}

// Stored as given and written to CAJERO_ID without being checked.
std::string TMetodosZB::AsignarCajero(std::int32_t vCajeroId) {
  ticket_.cashier = vCajeroId;
  return {};
}

// Kept across tickets until it is set again, like every value the Asignar methods store except the
// customer.
void TMetodosZB::AsignarReferencia(const std::string& vReferencia) {
  ticket_.reference = vReferencia;
}

// Used only when the document type is "V", and only when it is above 0.
void TMetodosZB::AsignarCambio(double vCambio) {
  ticket_.change = vCambio;
}

// Written to the payment row only when the document type is "V".
void TMetodosZB::AsignarMontoRecibido(double vMonto) {
  ticket_.amountReceived = vMonto;
}

// An empty type becomes "O" in writeTicket. Only "V" also writes payment rows.
void TMetodosZB::AsignarTipoDocto(const std::string& vTipoDocto) {
  ticket_.documentType = vTipoDocto;
}

// Used for both the payment row and the change row of a "V" ticket.
void TMetodosZB::AsignarFormaCobro(std::int32_t vFormaCobroID) {
  ticket_.paymentMethod = vFormaCobroID;
}

// The caller must have fdTrans active. For a customer with several codes, kFirstCustomerCode picks
// the one with the lowest rol_clave_cli_id.
std::string TMetodosZB::customerCodeOf(std::int64_t customer) {
  db::Statement q = fdConexion.prepare(fdTrans, kFirstCustomerCode);
  q.set("cliente_id", customer);
  return valueToText(firstValue(q, fdTrans));
}

DataSetList TMetodosZB::GenerarPV(const DataSetList& Registros) {
  DataSetList result;
  try {
    // Only the transaction IniciarPV opened survives between calls (endCall rolls back any
    // other), so an active one is this session's ticket.
    if (!fdTrans.active())
      throw std::runtime_error("No hay una venta iniciada en la sesión: llame a IniciarPV");
    // Everything the ticket writes, its folio increment included, goes into fdTrans. It becomes
    // durable only through the commit below.
    result = writeTicket(Registros);
    fdTrans.commit();
  } catch (...) {
    // Nothing of a failed ticket remains or stays locked (its folio row above all), and a
    // retry cannot commit half of it: the next ticket starts again with IniciarPV.
    fdTrans.rollbackQuietly();
    // Closing after the rollback hands the connection back with nothing pending.
    closeConnection();
    // Clearing keepOpen_ makes holdsTransaction report false, so the session no longer counts as
    // holding a transaction.
    keepOpen_ = false;
    throw;
  }
  // Success also ends the connection, so each further ticket needs another IniciarPV.
  closeConnection();
  keepOpen_ = false;
  // Only the customer is forgotten. Register, cashier, type, payment method, reference, change and
  // amount carry over into the next ticket.
  ticket_.customer = 0;
  ticket_.customerCode.clear();
  return result;
}

namespace {

// FIRST 1 without an ORDER BY returns whichever register the database yields first.
std::int64_t firstCashRegister(db::Attachment& att, db::Transaction& tr) {
  db::Statement q = att.prepare(tr, "SELECT FIRST 1 CJ.caja_id FROM CAJAS CJ");
  const Value first = firstValue(q, tr);
  if (isNull(first)) throw std::runtime_error("No hay cajas dadas de alta");
  return std::get<std::int64_t>(first);
}

// Where a ticket of a register goes: the register's warehouse and that warehouse's branch.
struct TicketPlace {
  Value warehouse;
  Value branch;
};

// The register gives the warehouse, and get_sucursal_almacen gives that warehouse's branch. Both
// are kept as Value and bound as they come.
TicketPlace placeOf(db::Attachment& att, db::Transaction& tr, std::int64_t cashRegister) {
  TicketPlace place;
  db::Statement warehouseOf =
      att.prepare(tr, "SELECT CJ.almacen_id FROM CAJAS CJ WHERE CJ.caja_id = :caja_id");
  warehouseOf.set("caja_id", cashRegister);
  place.warehouse = firstValue(warehouseOf, tr);
  db::Statement branchOf =
      att.prepare(tr, "SELECT S.SUCURSAL_ID FROM get_sucursal_almacen(:almacen_id) S");
  branchOf.set("almacen_id", place.warehouse);
  place.branch = firstValue(branchOf, tr);
  return place;
}

// The register's next folio for the document type, taken.
std::string takeFolio(db::Attachment& att, db::Transaction& tr, std::int64_t cashRegister,
                      const std::string& documentType) {
  // A ticket of the same register that took its number first makes this one wait for it
  // and then meet its change: taken again, the counter reads that ticket's number.
  db::Statement takeFolio = att.prepare(tr, kTakeFolio);
  // The number handed out comes from the RETURNING OLD values, so it is the one read before the
  // increment.
  takeFolio.set("CAJA_ID", cashRegister).set("TIPO_DOCTO", documentType);
  retryOnWriteConflict([&] { takeFolio.execute(tr); }, [] {});
  // No row matched, meaning FOLIOS_CAJAS has no counter for this register and document type.
  if (takeFolio.affectedRows() == 0)
    throw std::runtime_error("La caja " + std::to_string(cashRegister) +
                             " no tiene folios para el tipo de documento '" + documentType + "'");
  // The series is trimmed and the old counter appended before formatting. For example, series "A "
  // with counter 15 gives "A15", which FormateaFolio then formats.
  return FormateaFolio(trimmedText(takeFolio.returned().at(0)) +
                       valueToText(takeFolio.returned().at(1)));
}

// The ERP's settings for applying a ticket.
struct ApplySettings {
  Value integIn;
  Value integCc;
  Value costing;
};

// One prepared statement is rebound for each of the three REGISTRY names. The values stay as Value
// and go unchanged to APLICA_DOCTO_PV.
ApplySettings applySettings(db::Attachment& att, db::Transaction& tr) {
  db::Statement setting = att.prepare(tr, kSetting);
  auto settingOf = [&](const char* name) {
    setting.set("nombre", std::string(name));
    return firstValue(setting, tr);
  };
  ApplySettings settings;
  settings.integIn = settingOf("INTEG_IN_PV");
  settings.integCc = settingOf("INTEG_CC_PV");
  settings.costing = settingOf("METODO_COSTEO");
  return settings;
}

void insertTicketLines(db::Attachment& att, db::Transaction& tr, std::int64_t ticketId,
                       const DataSet& in) {
  // Lines are gathered in a batch and written out by the flush after the loop has finished.
  LogBatch logLines;
  logLines.add("InsertaDetallePV, Iniciar");
  // The column positions are resolved once, before the loop. Note that the input column UNIDAD
  // feeds UNIDADES.
  const std::size_t cCode = in.columnIndex("CLAVE_ARTICULO");
  const std::size_t cArticle = in.columnIndex("ARTICULO_ID");
  const std::size_t cUnits = in.columnIndex("UNIDAD");
  const std::size_t cPrice = in.columnIndex("PRECIO_UNITARIO");
  const std::size_t cPriceWithTax = in.columnIndex("PRECIO_UNITARIO_IMPTO");
  const std::size_t cTotal = in.columnIndex("PRECIO_TOTAL_NETO");
  const std::size_t cNote = in.columnIndex("NOTA_ARTICULO");
  db::Statement line = att.prepare(tr, kInsertLine);
  line.set("DOCTO_PV_ID", ticketId);
  for (const Row* r : liveRows(in)) {
    const auto& v = r->values;
    line.set("CLAVE_ARTICULO", v[cCode])
        .set("ARTICULO_ID", v[cArticle])
        .set("UNIDADES", doubleOf(v[cUnits]))
        .set("PRECIO_UNITARIO", doubleOf(v[cPrice]))
        .set("PRECIO_UNITARIO_IMPTO", doubleOf(v[cPriceWithTax]))
        .set("PRECIO_TOTAL_NETO", doubleOf(v[cTotal]))
        .set("NOTAS", v[cNote]);
    line.execute(tr);
    logLines.add("InsertaDetallePV, Clave:" + valueToText(v[cCode]) +
                 ", Unidades:" + numberText(v[cUnits]));
  }
  logLines.add("InsertaDetallePV, Termina");
  logLines.flush();
}

// A sale's payment, and its change when there is one.
void insertPayment(db::Attachment& att, db::Transaction& tr, std::int64_t ticketId,
                   std::int64_t paymentMethod, double amountReceived, double change) {
  db::Statement payment = att.prepare(tr, kInsertPayment);
  payment.set("DOCTO_PV_ID", ticketId)
      .set("FORMA_COBRO_ID", paymentMethod)
      .set("MONTO_RECIBIDO", amountReceived);
  payment.execute(tr);
  // No change row is written for a zero or negative change.
  if (change > 0) {
    db::Statement changeRow = att.prepare(tr, kInsertChange);
    changeRow.set("DOCTO_PV_ID", ticketId)
        .set("FORMA_COBRO_ID", paymentMethod)
        .set("CAMBIO", change);
    changeRow.execute(tr);
  }
}

// The ERP totals the ticket and applies it.
void totalAndApply(db::Attachment& att, db::Transaction& tr, std::int64_t ticketId,
                   const ApplySettings& settings, const Value& walkIn) {
  // Totals are calculated before the ticket is applied, once the lines and payments are in place.
  // V_SOLO_LECTURA "N" and V_IMPTO_INCLUIDO "S" match the header's IMPUESTO_INCLUIDO 'S'.
  db::Statement totals = att.prepare(tr, kCalculateTotals);
  totals.set("V_DOCTO_PV_ID", ticketId)
      .set("V_SOLO_LECTURA", std::string("N"))
      .set("V_IMPTO_INCLUIDO", std::string("S"))
      .set("V_PROCESO_ID", std::int64_t{0});
  totals.execute(tr);
  db::Statement apply = att.prepare(tr, kApplyTicket);
  apply.set("V_DOCTO_PV_ID", ticketId)
      .set("V_INTEG_IN", settings.integIn)
      .set("V_METODO_COSTEO", settings.costing)
      .set("V_INTEG_CC", settings.integCc)
      .set("V_CLIENTE_EVENTUAL_ID", walkIn);
  apply.execute(tr);
}

}  // namespace

DataSetList TMetodosZB::writeTicket(const DataSetList& lines) {
  db::Transaction& tr = fdTrans;
  PointOfSaleTicket& t = ticket_;
  // Defaults are written back into ticket_, so they also carry over into later tickets.
  if (t.documentType.empty()) t.documentType = 'O';
  if (t.cashRegister < 1) t.cashRegister = firstCashRegister(fdConexion, tr);
  const TicketPlace place = placeOf(fdConexion, tr, t.cashRegister);
  // The folio is taken early, and its FOLIOS_CAJAS row stays locked until GenerarPV commits or
  // rolls back. Other tickets of the same register wait on it during that time.
  const std::string folio = takeFolio(fdConexion, tr, t.cashRegister, t.documentType);

  db::Statement walkInOf = fdConexion.prepare(tr, kWalkInCustomer);
  // The walk-in id serves twice: as the customer when none was assigned, and as
  // V_CLIENTE_EVENTUAL_ID when the ticket is applied.
  const Value walkIn = firstValue(walkInOf, tr);
  if (t.customer < 1) t.customer = isNull(walkIn) ? 0 : std::get<std::int64_t>(walkIn);
  // The code is read again even for a customer already set through AsignarClientePV, so the header
  // always gets the code of the customer actually written.
  t.customerCode = customerCodeOf(t.customer);
  const ApplySettings settings = applySettings(fdConexion, tr);

  // The ticket id comes from the ID_DOCTOS generator. Generator values are not rolled back, so a
  // failed ticket leaves a gap in the ids.
  const std::int64_t ticketId = db::nextValue(fdConexion, tr, "ID_DOCTOS");
  db::Statement header = fdConexion.prepare(tr, kInsertTicket);
  header.set("DOCTO_PV_ID", ticketId)
      .set("CAJA_ID", t.cashRegister)
      .set("TIPO_DOCTO", t.documentType)
      .set("SUCURSAL_ID", place.branch)
      .set("FOLIO", folio)
      .set("CAJERO_ID", t.cashier)
      .set("CLAVE_CLIENTE", t.customerCode)
      .set("CLIENTE_ID", t.customer)
      .set("ALMACEN_ID", place.warehouse)
      .set("REFERENCIA", t.reference);
  header.execute(tr);

  // Only the first data set is used. An empty list fails here, after the header has been inserted,
  // and GenerarPV rolls that back.
  const DataSet& in = firstDataSet(lines);
  insertTicketLines(fdConexion, tr, ticketId, in);
  if (t.documentType == "V")
    insertPayment(fdConexion, tr, ticketId, t.paymentMethod, t.amountReceived, t.change);
  totalAndApply(fdConexion, tr, ticketId, settings, walkIn);
  // The answer is the lines data set exactly as it was received.
  return {in};
}

}  // namespace zb

// Point-of-sale tickets against the stand-in ERP database, as the ERP's role user: the
// ticket's values, folio, lines, payments and application, a ticket that fails leaving
// nothing, and registers shared by several handhelds (expected values from devdb/SEED.md).

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "srvmovil/metodos/metodos_zb.h"
#include "srvmovil/rest/rest_server.h"
#include "tests/srvmovil/metodos/punto_venta_datos.h"
#include "tests/support/erp_fixture.h"
#include "tests/support/handheld.h"
#include "tests/support/wait_until.h"

namespace zb {
namespace {

using namespace std::chrono_literals;
using test::ErpFixture;
using test::Handheld;
using namespace test::punto_venta;

// After the base setup, connectAsErpUser makes the methods under test run as the ERP's role user;
// the tickets are created by ZBTEST, as the assertions below show. The helpers query the same
// seeded database to read back what a ticket left.
class PuntoVenta : public ErpFixture {
 protected:
  void SetUp() override {
    ErpFixture::SetUp();
    connectAsErpUser();
  }

  std::string text(const std::string& sql) { return valueToText(scalar(sql)); }
  std::int64_t ticketCount() { return count("SELECT COUNT(*) FROM DOCTOS_PV"); }
  // Reads CONSECUTIVO for one register and document type; it holds the number the next ticket
  // takes. For example, it is 123 for register 1 'V' before a sale and 124 after one.
  std::int64_t folioCounter(int cashRegister, const char* type) {
    return count("SELECT CONSECUTIVO FROM FOLIOS_CAJAS WHERE CAJA_ID = " +
                 std::to_string(cashRegister) + " AND TIPO_DOCTO = '" + type + "'");
  }
  // The newest ticket's column.
  std::string newest(const std::string& column) {
    // The highest DOCTO_PV_ID is taken as the ticket just written. The column argument may be any
    // SQL expression, which is how the concatenations below read several fields in one query.
    return text("SELECT FIRST 1 " + column + " FROM DOCTOS_PV ORDER BY DOCTO_PV_ID DESC");
  }
  std::string newestId() { return newest("DOCTO_PV_ID"); }
  bool logged(const std::string& line) {
    const auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
};

// ---- a ticket ----

TEST_F(PuntoVenta, ASaleWithPaymentAndChangeIsWrittenTotalledAppliedAndCommitted) {
  TMetodosZB m;
  m.IniciarPV();
  EXPECT_EQ(m.AsignarCaja(1), "");
  EXPECT_EQ(m.AsignarCajero(5), "");
  m.AsignarTipoDocto("V");
  m.AsignarFormaCobro(7);
  m.AsignarMontoRecibido(50);
  m.AsignarCambio(8.5);
  m.AsignarReferencia("Mesa 4");
  const DataSet in = ticketLines({{"P1001", 1001, 2, 10.50, 12.18, 24.36, "sin azúcar"},
                                  {"P1002", 1002, 1.5, 20.50, 23.78, 17.16, ""}});
  const DataSetList out = m.GenerarPV({in});

  // The result is the lines data set as received; the connection is closed.
  ASSERT_EQ(out.size(), 1u);
  expectSameDataSet(out[0], in);
  EXPECT_FALSE(m.fdConexion.isOpen());

  const std::string id = newestId();
  // 3 counts the two tickets already in the database plus this one.
  EXPECT_EQ(ticketCount(), 3);
  // Register 1's 'V' row has series A and counter 123, which gives A00000123. The register
  // supplies branch 1 and warehouse 19. With no customer assigned, walk-in customer 3001 (code PG)
  // is used.
  EXPECT_EQ(newest("FOLIO || '/' || CAJA_ID || '/' || TIPO_DOCTO || '/' || SUCURSAL_ID || '/' || "
                   "ALMACEN_ID || '/' || CAJERO_ID || '/' || CLIENTE_ID || '/' || CLAVE_CLIENTE"),
            "A00000123/1/V/1/19/5/3001/PG");
  // The single AsignarReferencia value lands in all three columns.
  EXPECT_EQ(newest("PERSONA || '/' || REFER_RETING || '/' || DESCRIPCION"), "Mesa 4/Mesa 4/Mesa 4");
  EXPECT_EQ(newest("USUARIO_CREADOR || '/' || USUARIO_ULT_MODIF || '/' || SISTEMA_ORIGEN || '/' || "
                   "ESTATUS || '/' || APLICADO || '/' || TIPO_DSCTO || '/' || TICKET_EMITIDO"),
            "ZBTEST/ZBTEST/PV/N/S/I/S");
  // The date, the time and the sending time are all filled when the ticket is written.
  EXPECT_EQ(newest("IIF(FECHA = CURRENT_DATE AND HORA IS NOT NULL AND FECHA_HORA_ENVIO IS NOT "
                   "NULL, 'hoy', 'otro día')"),
            "hoy");
  // Totals by the ERP, taxes included in the 41.52 of the lines.
  EXPECT_EQ(newest("IMPORTE_NETO || '/' || TOTAL_IMPUESTOS"), "35.79/5.73");
  // Writing the ticket took 123 and moved the counter to 124.
  EXPECT_EQ(folioCounter(1, "V"), 124);

  // Both lines get position 1. The empty note is stored as an empty string, not NULL, since the
  // COALESCE does not turn it into '-'. Units 1.5 reads back as 1.50000.
  EXPECT_EQ(text("SELECT LIST(CLAVE_ARTICULO || ':' || ARTICULO_ID || ':' || UNIDADES || ':' || "
                 "PRECIO_UNITARIO || ':' || PRECIO_UNITARIO_IMPTO || ':' || PRECIO_TOTAL_NETO || "
                 "':' || POSICION || ':' || COALESCE(NOTAS, '-') || ':' || TIPO_CONTAB_UNID, '|') "
                 "FROM (SELECT * FROM DOCTOS_PV_DET WHERE DOCTO_PV_ID = " +
                 id + " ORDER BY DOCTO_PV_DET_ID)"),
            "P1001:1001:2.00000:10.500000:12.180000:24.36:1:sin azúcar:0|"
            "P1002:1002:1.50000:20.500000:23.780000:17.16:1::0");
  // The C row carries the amount received (50) and the A row the change (8.50). Both use payment
  // form 7 at exchange rate 1.
  EXPECT_EQ(text("SELECT LIST(TIPO || ':' || FORMA_COBRO_ID || ':' || IMPORTE || ':' || "
                 "TIPO_CAMBIO || ':' || IMPORTE_MON_DOC, '|') FROM (SELECT * FROM "
                 "DOCTOS_PV_COBROS WHERE DOCTO_PV_ID = " +
                 id + " ORDER BY DOCTO_PV_COBRO_ID)"),
            "C:7:50.00:1.000000:50.00|A:7:8.50:1.000000:8.50");

  // The ERP computed and applied it with its settings; the sale left the warehouse.
  EXPECT_EQ(text("SELECT LIST(PROCEDIMIENTO || ':' || COALESCE(ARGUMENTOS, '-'), '|') FROM "
                 "(SELECT * FROM DEVDB_LLAMADAS WHERE DOCTO_ID = " +
                 id + " ORDER BY LLAMADA_ID)"),
            "CALC_TOTALES_DOCTO_PV:-|APLICA_DOCTO_PV:INTEG_IN=S METODO_COSTEO=P INTEG_CC=N "
            "CLIENTE_EVENTUAL_ID=3001");
  // One inventory detail for each of the two ticket lines, under a document described 'VENTA
  // <ticket id>' with concept 25 in register 1's warehouse 19.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_IN_DET D JOIN DOCTOS_IN I ON I.DOCTO_IN_ID = "
                  "D.DOCTO_IN_ID WHERE I.DESCRIPCION = 'VENTA " +
                  id + "' AND I.CONCEPTO_IN_ID = 25 AND I.ALMACEN_ID = 19"),
            2);

  const auto l = lines();
  // One log line per ticket line, with its code and units, between Iniciar and Termina; 1.5 units
  // are printed as 1.5.
  EXPECT_EQ(l, (std::vector<std::string>{
                   "InsertaDetallePV, Iniciar", "InsertaDetallePV, Clave:P1001, Unidades:2",
                   "InsertaDetallePV, Clave:P1002, Unidades:1.5", "InsertaDetallePV, Termina"}));
}

// Paid exactly: the amount received is the one payment row, and no change row follows.
TEST_F(PuntoVenta, ASaleWithoutChangeWritesOnePaymentRow) {
  // Zero and a negative change both leave only the C row of the amount received.
  for (double cambio : {0.0, -1.0}) {
    SCOPED_TRACE(cambio);
    TMetodosZB m;
    m.IniciarPV();
    m.AsignarTipoDocto("V");
    m.AsignarFormaCobro(7);
    m.AsignarMontoRecibido(24.36);
    m.AsignarCambio(cambio);
    m.GenerarPV({ticketLines({{"P1001", 1001, 2, 10.50, 12.18, 24.36, ""}})});
    EXPECT_EQ(text("SELECT LIST(TIPO || ':' || FORMA_COBRO_ID || ':' || IMPORTE || ':' || "
                   "IMPORTE_MON_DOC, '|') FROM DOCTOS_PV_COBROS WHERE DOCTO_PV_ID = " +
                   newestId()),
              "C:7:24.36:24.36");
  }
}

TEST_F(PuntoVenta, ATicketWithoutTypeOrRegisterIsAnOTicketOfTheFirstRegisterWithoutPayments) {
  TMetodosZB m;
  m.IniciarPV();
  m.AsignarMontoRecibido(100);
  m.AsignarCambio(3);
  const DataSetList out = m.GenerarPV({ticketLines({{"P1003", 1003, 1, 30.50, 35.38, 35.38, ""}})});
  ASSERT_EQ(out.size(), 1u);
  // Without AsignarCaja or AsignarTipoDocto the ticket is type O on register 1. That row's series
  // B and counter 7 give B00000007, and the counter moves to 8.
  EXPECT_EQ(newest("FOLIO || '/' || TIPO_DOCTO || '/' || CAJA_ID || '/' || ALMACEN_ID || '/' || "
                   "SUCURSAL_ID"),
            "B00000007/O/1/19/1");
  EXPECT_EQ(folioCounter(1, "O"), 8);
  // The amount received (100) and the change (3) set above are not written: this O ticket has no
  // payment rows at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_PV_COBROS"), 0);
  // An 'O' ticket is applied without touching the warehouse.
  EXPECT_EQ(count("SELECT COUNT(*) FROM DEVDB_LLAMADAS WHERE DOCTO_ID = " + newestId()), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_IN WHERE CONCEPTO_IN_ID = 25"), 1);  // the seed's
}

TEST_F(PuntoVenta, TheFolioIsTheSeriesAndCounterInTheNineCharacterForm) {
  struct Case {
    int cashRegister;
    const char* type;
    const char* series;
    int counter;
    const char* folio;
    const char* warehouseAndBranch;
  };
  // The series is upper-cased (fx becomes FX) and the counter is zero-padded to fill nine
  // characters. An empty series leaves all nine for the number (45 becomes 000000045). With CJ,
  // 1234567 fills the remaining seven exactly. The warehouse and branch follow the register: 19/1
  // for register 1, 21/2 for register 2.
  const Case cases[] = {{1, "V", "A", 123, "A00000123", "19/1"},
                        {2, "O", "", 45, "000000045", "21/2"},
                        {2, "V", "fx", 12, "FX0000012", "21/2"},
                        {2, "O", "@", 1, "@00000001", "21/2"},
                        {1, "O", "cj", 1234567, "CJ1234567", "19/1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folio);
    // Each case writes its own series and counter, because the previous case's ticket advanced the
    // row it used.
    execute(std::string("UPDATE FOLIOS_CAJAS SET SERIE = '") + c.series + "', CONSECUTIVO = " +
            std::to_string(c.counter) + " WHERE CAJA_ID = " + std::to_string(c.cashRegister) +
            " AND TIPO_DOCTO = '" + c.type + "'");
    TMetodosZB m;
    m.IniciarPV();
    m.AsignarCaja(c.cashRegister);
    m.AsignarTipoDocto(c.type);
    m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})});
    EXPECT_EQ(newest("FOLIO"), c.folio);
    EXPECT_EQ(newest("ALMACEN_ID || '/' || SUCURSAL_ID"), c.warehouseAndBranch);
    // The counter that formed the folio is advanced by exactly one.
    EXPECT_EQ(folioCounter(c.cashRegister, c.type), c.counter + 1);
  }
}

TEST_F(PuntoVenta, ResultKeepsTheReceivedDataSetAndEveryLineHasPositionOne) {
  DataSet in = ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, "a"},
                            {"P1002", 1002, 3, 20.50, 23.78, 71.34, "b"},
                            {"P1003", 1003, 2, 30.50, 35.38, 70.76, "c"}});
  in.setName("fdmRecibeDatos");
  in.rows()[1].state = RowState::Deleted;  // not a line of the ticket, but part of what came
  TMetodosZB m;
  m.IniciarPV();
  // Only the first data set of the list is read: P1004 of the second never becomes a line.
  const DataSetList out = m.GenerarPV({in, ticketLines({{"P1004", 1004, 9, 1, 1, 9, ""}})});
  ASSERT_EQ(out.size(), 1u);
  // The reply echoes the first data set as received, including its name and its Deleted row.
  expectSameDataSet(out[0], in);
  // The Deleted P1002 row is skipped. The two written lines both have position 1.
  EXPECT_EQ(text("SELECT LIST(CLAVE_ARTICULO || '@' || POSICION, ',') FROM (SELECT * FROM "
                 "DOCTOS_PV_DET WHERE DOCTO_PV_ID = " +
                 newestId() + " ORDER BY DOCTO_PV_DET_ID)"),
            "P1001@1,P1003@1");
}

// ---- the ticket's customer ----

TEST_F(PuntoVenta, TheAssignedCustomerIsTheTicketsElseTheWalkInCustomer) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> beforeStart, afterStart;  // AsignarClientePV calls
    const char* customer;
  };
  // IniciarPV clears a customer assigned before it. Assigning 0 clears the customer, and a later
  // call replaces an earlier one. Customer 3004 has no code, so CLAVE_CLIENTE comes back empty.
  const Case cases[] = {
      {"none assigned", {}, {}, "3001/PG"},
      {"assigned, lowest-role code", {}, {3002}, "3002/JOSE"},
      {"assigned without a ticket: cleared", {3002}, {}, "3001/PG"},
      {"assigned then cleared", {}, {3002, 0}, "3001/PG"},
      {"the last one counts", {}, {3002, 3003}, "3003/C3003"},
      {"a customer without code", {}, {3004}, "3004/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMetodosZB m;
    // Calls before IniciarPV still answer "" even though their customer does not reach the ticket.
    for (std::int32_t id : c.beforeStart) EXPECT_EQ(m.AsignarClientePV(id), "");
    m.IniciarPV();
    for (std::int32_t id : c.afterStart) EXPECT_EQ(m.AsignarClientePV(id), "");
    m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})});
    EXPECT_EQ(newest("CLIENTE_ID || '/' || CLAVE_CLIENTE"), c.customer);
    // The ERP is always told who the walk-in customer is.
    EXPECT_EQ(text("SELECT ARGUMENTOS FROM DEVDB_LLAMADAS WHERE PROCEDIMIENTO = "
                   "'APLICA_DOCTO_PV' AND DOCTO_ID = " +
                   newestId()),
              "INTEG_IN=S METODO_COSTEO=P INTEG_CC=N CLIENTE_EVENTUAL_ID=3001");
  }
}

TEST_F(PuntoVenta, ValuesPersistIntoTheNextTicketButTheCustomerIsForgotten) {
  TMetodosZB m;
  m.IniciarPV();
  m.AsignarCaja(2);
  m.AsignarCajero(9);
  m.AsignarTipoDocto("V");
  m.AsignarFormaCobro(3);
  m.AsignarMontoRecibido(40);
  m.AsignarCambio(1.25);
  m.AsignarReferencia("Ruta norte");
  m.AsignarClientePV(3002);
  m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})});
  const std::string first = newestId();

  // A second IniciarPV on the same object keeps the register, cashier, type, payment form, amounts
  // and reference set for the first ticket; only the customer goes back to walk-in 3001.
  m.IniciarPV();
  m.GenerarPV({ticketLines({{"P1002", 1002, 1, 20.50, 23.78, 23.78, ""}})});
  const std::string second = newestId();
  ASSERT_NE(first, second);
  const std::string header =
      "SELECT CAJA_ID || '/' || CAJERO_ID || '/' || TIPO_DOCTO || '/' || PERSONA || '/' || "
      "FOLIO || '/' || CLIENTE_ID FROM DOCTOS_PV WHERE DOCTO_PV_ID = ";
  // Register 2's 'V' row issues consecutive folios @00000001 and @00000002 to the two tickets.
  EXPECT_EQ(text(header + first), "2/9/V/Ruta norte/@00000001/3002");
  EXPECT_EQ(text(header + second), "2/9/V/Ruta norte/@00000002/3001");
  const std::string payments =
      "SELECT LIST(TIPO || ':' || FORMA_COBRO_ID || ':' || IMPORTE, '|') FROM (SELECT * FROM "
      "DOCTOS_PV_COBROS WHERE DOCTO_PV_ID = ";
  // The kept payment form, amount and change give the second ticket the same C and A rows as the
  // first.
  EXPECT_EQ(text(payments + first + " ORDER BY DOCTO_PV_COBRO_ID)"), "C:3:40.00|A:3:1.25");
  EXPECT_EQ(text(payments + second + " ORDER BY DOCTO_PV_COBRO_ID)"), "C:3:40.00|A:3:1.25");

  // Another session's ticket starts from nothing: its values are its own.
  TMetodosZB other;
  other.IniciarPV();
  other.GenerarPV({ticketLines({{"P1003", 1003, 1, 30.50, 35.38, 35.38, ""}})});
  // A fresh object defaults to register 1, cashier 0 and type O. The COALESCEs show cashier 0 and
  // an empty reference are stored, not NULL.
  EXPECT_EQ(newest("CAJA_ID || '/' || COALESCE(CAJERO_ID, '-') || '/' || TIPO_DOCTO || '/' || "
                   "COALESCE(PERSONA, '-')"),
            "1/0/O/");
}

// ---- failures ----

TEST_F(PuntoVenta, AFailedTicketLeavesNothingAndNeedsANewStart) {
  struct Case {
    const char* name;
    const char* failure;  // DEVDB_FALLAS row, or null
    int cashRegister;
    bool badLines;
    const char* message;
  };
  // Register 3 has no folio row and register 99 does not exist; both fail with the same message. A
  // DEVDB_FALLAS row makes the named ERP procedure fail with its message. badLines empties the
  // second line's article.
  const Case cases[] = {
      {"register without folio row", nullptr, 3, false, "no tiene folios"},
      {"unknown register", nullptr, 99, false, "no tiene folios"},
      {"ERP application refuses", "APLICA_DOCTO_PV", 1, false, "Venta rechazada"},
      {"ERP totals refuse", "CALC_TOTALES_DOCTO_PV", 1, false, "Venta rechazada"},
      {"a line without article", nullptr, 1, true, "ARTICULO_ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failure)
      execute(std::string("INSERT INTO DEVDB_FALLAS (PROCEDIMIENTO, MENSAJE) VALUES ('") +
              c.failure + "', 'Venta rechazada')");
    DataSet in = ticketLines(
        {{"P1001", 1001, 2, 10.50, 12.18, 24.36, ""}, {"P1002", 1002, 1, 20.50, 23.78, 23.78, ""}});
    // Replaces ARTICULO_ID of the second line with an empty Value; the error must name that
    // column.
    if (c.badLines) in.rows()[1].values[1] = Value{};
    TMetodosZB m;
    m.IniciarPV();
    m.AsignarCaja(c.cashRegister);
    m.AsignarTipoDocto("V");
    m.AsignarMontoRecibido(60);
    // Reaching ADD_FAILURE means no exception was thrown. Any exception's text must contain the
    // case's message.
    try {
      m.GenerarPV({in});
      ADD_FAILURE() << "GenerarPV succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Rolled back and closed before the error came back: no ticket, line, payment, call or
    // folio number remains, and the register's folio row is free at once.
    EXPECT_FALSE(m.fdConexion.isOpen());
    // These are the counts of the seeded database: every row written before the failure is gone.
    EXPECT_EQ(ticketCount(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_PV_DET"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_PV_COBROS"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM DEVDB_LLAMADAS"), 0);
    EXPECT_EQ(folioCounter(1, "V"), 123);
    {
      // A no-wait update of register 1's rows fails at once with a conflict if the failed ticket's
      // transaction still held them. Running without error proves the rows are free. The update
      // changes no value and is rolled back.
      db::Attachment att = db_->open();
      db::Transaction tr = att.begin({.wait = false});
      att.execute(tr, "UPDATE FOLIOS_CAJAS SET CONSECUTIVO = CONSECUTIVO WHERE CAJA_ID = 1");
      tr.rollback();
    }
    // A retry is no half-ticket: without a new IniciarPV it is refused.
    EXPECT_THROW(m.GenerarPV({in}), std::runtime_error);
    EXPECT_EQ(ticketCount(), 2);
    // Clears the failure rows so the next case's ERP procedures succeed again.
    execute("DELETE FROM DEVDB_FALLAS");
  }
  // Started again, the same session rings the ticket up with the number the failures freed.
  TMetodosZB m;
  m.IniciarPV();
  m.AsignarCaja(1);
  m.AsignarTipoDocto("V");
  m.GenerarPV({ticketLines({{"P1001", 1001, 2, 10.50, 12.18, 24.36, ""}})});
  // No failed case consumed a number, so 123 is still the next one.
  EXPECT_EQ(newest("FOLIO"), "A00000123");
}

TEST_F(PuntoVenta, GenerarPVWithoutAStartedTicketFails) {
  TMetodosZB m;
  // With no IniciarPV, GenerarPV throws before writing anything.
  EXPECT_THROW(m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})}),
               std::runtime_error);
  // Nor does another method's connection count as a started ticket.
  ASSERT_TRUE(m.Conectar());
  EXPECT_THROW(m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})}),
               std::runtime_error);
  // The refused call also closed the connection that Conectar opened.
  EXPECT_FALSE(m.fdConexion.isOpen());
  EXPECT_EQ(ticketCount(), 2);
  // The type O counter stays at the seeded 7: no folio was taken.
  EXPECT_EQ(folioCounter(1, "O"), 7);
}

// ---- registers shared by handhelds ----

TEST_F(PuntoVenta, ATicketWaitsForTheRegistersFolioRowAndTakesTheNextNumber) {
  // Another ticket of the register holds the row; ours waits for it and then goes on.
  db::Attachment att = db_->open();
  // This transaction raises register 1's 'V' counter to 124 but does not commit, so it holds the
  // row's lock.
  db::Transaction holder = att.begin();
  att.execute(holder,
              "UPDATE FOLIOS_CAJAS SET CONSECUTIVO = CONSECUTIVO + 1 WHERE CAJA_ID = 1 AND "
              "TIPO_DOCTO = 'V'");
  TMetodosZB m;
  m.IniciarPV();
  m.AsignarCaja(1);
  m.AsignarTipoDocto("V");
  auto ticket = std::async(std::launch::async, [&] {
    return m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})});
  });
  // After 300 ms GenerarPV has still not returned: it is waiting on the locked row, not failing.
  EXPECT_EQ(ticket.wait_for(300ms), std::future_status::timeout);
  holder.commit();
  EXPECT_EQ(ticket.get().size(), 1u);
  // Once the holder commits, the ticket sees 124, takes it as its folio and leaves 125.
  EXPECT_EQ(newest("FOLIO"), "A00000124");
  EXPECT_EQ(folioCounter(1, "V"), 125);
}

TEST_F(PuntoVenta, HandheldsRingingUpOnOneRegisterAtOnceGetConsecutiveFolios) {
  constexpr int kHandhelds = 6;
  // Every thread sets up its header first and then waits here, so all six reach GenerarPV together
  // and contend for the same folio row.
  std::barrier start(kHandhelds);
  std::vector<std::string> failures(kHandhelds);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandhelds; ++i)
    threads.emplace_back([&, i] {
      TMetodosZB m;
      try {
        m.IniciarPV();
        m.AsignarCaja(1);
        m.AsignarTipoDocto("V");
        m.AsignarMontoRecibido(20);
        m.AsignarReferencia("HH" + std::to_string(i));
        start.arrive_and_wait();
        m.GenerarPV({ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""},
                                  {"P1002", 1002, 1, 20.50, 23.78, 23.78, ""}})});
      } catch (const std::exception& e) {
        // Each thread writes only its own slot, so no lock is needed. An empty string means its
        // ticket succeeded.
        failures[i] = e.what();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>(kHandhelds));
  // A00000100 is already in the database before the test. The six tickets took 123 to 128 with no
  // gap and no repeat.
  EXPECT_EQ(text("SELECT LIST(FOLIO, ',') FROM (SELECT FOLIO FROM DOCTOS_PV WHERE CAJA_ID = 1 "
                 "AND TIPO_DOCTO = 'V' AND FOLIO STARTING 'A00000' ORDER BY FOLIO)"),
            "A00000100,A00000123,A00000124,A00000125,A00000126,A00000127,A00000128");
  // Six distinct references, HH0 to HH5, show each ticket kept its own header under contention.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT PERSONA) FROM DOCTOS_PV WHERE FOLIO BETWEEN 'A00000123' "
                  "AND 'A99999999'"),
            kHandhelds);
  EXPECT_EQ(count("SELECT COUNT(*) FROM DOCTOS_PV_DET D JOIN DOCTOS_PV P ON P.DOCTO_PV_ID = "
                  "D.DOCTO_PV_ID WHERE P.FOLIO BETWEEN 'A00000123' AND 'A99999999'"),
            2 * kHandhelds);
  EXPECT_EQ(folioCounter(1, "V"), 123 + kHandhelds);
}

// ---- through REST ----

class PuntoVentaRest : public PuntoVenta {
 protected:
  // Port 0 lets the system pick a free port. The 50 ms sweep interval lets an expired session be
  // noticed soon after the timeout.
  void startServer(std::chrono::milliseconds sessionTimeout = std::chrono::minutes(20)) {
    rest::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.sessionTimeout = sessionTimeout;
    options.sweepInterval = 50ms;
    server_ = std::make_unique<rest::RestServer>(std::move(options));
    server_->start();
  }
  // The server is stopped before the base teardown, so its sessions end while the database is
  // still in place.
  void TearDown() override {
    if (server_) server_->stop();
    PuntoVenta::TearDown();
  }

  // The server's connections (the ERP user's) and their transactions, as the database sees
  // them.
  // The ERP user's attachments that a session holds: the idle ones the pool keeps for the next
  // call hold nothing.
  std::int64_t serverConnections() {
    return count("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$USER = 'ZBTEST'") -
           static_cast<std::int64_t>(attachmentPool().idleCount());
  }
  std::int64_t serverTransactions() {
    return count(
        "SELECT COUNT(*) FROM MON$TRANSACTIONS T JOIN MON$ATTACHMENTS A ON "
        "A.MON$ATTACHMENT_ID = T.MON$ATTACHMENT_ID WHERE A.MON$USER = 'ZBTEST'");
  }
  // Whether another ticket could take register 1's sale number now, without waiting.
  bool folioRowFree() {
    db::Attachment att = db_->open();
    // wait=false makes a held lock raise a write conflict at once instead of waiting. Any other
    // database error is rethrown.
    db::Transaction tr = att.begin({.wait = false});
    try {
      att.execute(tr,
                  "UPDATE FOLIOS_CAJAS SET CONSECUTIVO = CONSECUTIVO WHERE CAJA_ID = 1 AND "
                  "TIPO_DOCTO = 'V'");
      return true;
    } catch (const db::Error& e) {
      if (!db::isWriteConflict(e)) throw;
      return false;
    }
  }
  // IniciarPV and the header of a sale on register 1, left open.
  void openTicket(Handheld& h) {
    // IniciarPV answers an empty array. After the header calls exactly one ERP-user transaction is
    // open: the ticket's.
    EXPECT_TRUE(h.get("IniciarPV").as_array().empty());
    h.get("AsignarCaja/1");
    h.get("AsignarTipoDocto/V");
    h.get("AsignarMontoRecibido/20");
    EXPECT_EQ(serverTransactions(), 1);
  }
  // Nothing held: no session connection, no transaction, the folio row unlocked, and the ticket
  // count and counter as seeded.
  void expectNothingLeftOpen() {
    EXPECT_EQ(serverConnections(), 0);
    EXPECT_EQ(serverTransactions(), 0);
    EXPECT_TRUE(folioRowFree());
    EXPECT_EQ(ticketCount(), 2);
    EXPECT_EQ(folioCounter(1, "V"), 123);
  }

  std::unique_ptr<rest::RestServer> server_;
};

TEST_F(PuntoVentaRest, AHandheldRingsUpATicketCallByCall) {
  startServer();
  Handheld h(server_->port());
  // Methods that return a message answer [""] on success; the setters below answer an empty array.
  EXPECT_TRUE(h.get("IniciarPV").as_array().empty());
  for (const char* path : {"AsignarCaja/1", "AsignarCajero/5", "AsignarClientePV/3002"})
    EXPECT_EQ(h.get(path).at(0).as_string(), "") << path;
  // Mesa%204 arrives as the reference "Mesa 4", as the header check below shows.
  for (const char* path : {"AsignarTipoDocto/V", "AsignarFormaCobro/7", "AsignarMontoRecibido/50",
                           "AsignarCambio/8.5", "AsignarReferencia/Mesa%204"})
    EXPECT_TRUE(h.get(path).as_array().empty()) << path;
  const DataSet in = ticketLines({{"P1001", 1001, 2, 10.50, 12.18, 24.36, "sin azúcar"},
                                  {"P1002", 1002, 1.5, 20.50, 23.78, 17.16, ""}});
  // The first data set of the reply equals what was posted.
  expectSameDataSet(Handheld::first(h.post("GenerarPV", in)), in);
  EXPECT_EQ(newest("FOLIO || '/' || TIPO_DOCTO || '/' || CAJERO_ID || '/' || CLIENTE_ID || '/' || "
                   "CLAVE_CLIENTE || '/' || PERSONA || '/' || USUARIO_CREADOR"),
            "A00000123/V/5/3002/JOSE/Mesa 4/ZBTEST");
  EXPECT_EQ(text("SELECT LIST(TIPO || ':' || FORMA_COBRO_ID || ':' || IMPORTE, '|') FROM (SELECT * "
                 "FROM DOCTOS_PV_COBROS WHERE DOCTO_PV_ID = " +
                 newestId() + " ORDER BY DOCTO_PV_COBRO_ID)"),
            "C:7:50.00|A:7:8.50");
  // After GenerarPV the session holds no connection; at most an idle one waits in the pool.
  EXPECT_EQ(serverConnections(), 0);

  // Sent again without a new start, the ticket is refused in the error reply.
  auto [status, body] =
      h.call(Handheld::Verb::post, "%22GenerarPV%22", dataSetListJson(DataSetList{in}));
  // The resend answers 500, with a body that mentions IniciarPV, and no third ticket is written.
  EXPECT_EQ(status, 500u);
  EXPECT_NE(boost::json::serialize(body).find("IniciarPV"), std::string::npos);
  EXPECT_EQ(ticketCount(), 3);
}

TEST_F(PuntoVentaRest, AFailedTicketAnswersTheErpsErrorAndLeavesNothingOpen) {
  // With this failure row GenerarPV is expected to fail with 'Venta rechazada'.
  execute("INSERT INTO DEVDB_FALLAS (PROCEDIMIENTO, MENSAJE) VALUES ('*', 'Venta rechazada')");
  startServer();
  Handheld h(server_->port());
  openTicket(h);
  auto [status, body] = h.call(
      Handheld::Verb::post, "%22GenerarPV%22",
      dataSetListJson(DataSetList{ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}})}));
  EXPECT_EQ(status, 500u);
  EXPECT_NE(boost::json::serialize(body).find("Venta rechazada"), std::string::npos);
  // The failure rolled back the ticket's transaction and released the session's connection.
  expectNothingLeftOpen();
}

// Between IniciarPV and GenerarPV the ticket's transaction stays open on the session's
// connection; whatever ends the session rolls it back and closes the connection.
TEST_F(PuntoVentaRest, StoppingTheServiceRollsBackAnOpenTicket) {
  startServer();
  Handheld h(server_->port());
  openTicket(h);
  // Stopping the server with the ticket open must roll it back and free the folio row.
  server_->stop();
  expectNothingLeftOpen();

  // Started again, the register's next sale takes the number the open ticket never used.
  startServer();
  Handheld again(server_->port());
  openTicket(again);
  again.post("GenerarPV", ticketLines({{"P1001", 1001, 1, 10.50, 12.18, 12.18, ""}}));
  // The rolled-back ticket never used 123, so the next sale takes it.
  EXPECT_EQ(newest("FOLIO"), "A00000123");
}

TEST_F(PuntoVentaRest, AnExpiredSessionRollsBackItsOpenTicket) {
  // A 300 ms session timeout, with the 50 ms sweep, ends the idle session soon after openTicket.
  startServer(300ms);
  Handheld h(server_->port());
  openTicket(h);
  // The sweeper ends the idle session on a worker; wait for it.
  test::waitUntil([&] { return serverConnections() == 0; }, 5s, 50ms);
  expectNothingLeftOpen();
  // The expired session is removed from the server, not only disconnected.
  EXPECT_EQ(server_->sessionCount(), 0u);
  // The handheld's next call is answered 403 once its session has expired.
  EXPECT_EQ(h.call(Handheld::Verb::get, "AsignarCaja/1").first, 403u);
}

}  // namespace
}  // namespace zb

// Point-of-sale tickets of 20 lines, IniciarPV ... GenerarPV on a session's TMetodosZB, set
// against the same statements and ERP procedure calls made directly through our Firebird
// layer (a connection per ticket, as the methods connect per ticket too). Tickets per second
// with 1 and 8 handhelds, each on a register of its own. Over loopback TCP when the private
// server of the test script runs (ZB_FB_PORT, ZB_FB_PASSWORD), else through the embedded
// engine.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/activity_log.h"
#include "common/text.h"
#include "devdb/devdb.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "tests/support/columns.h"
#include "tests/support/test_database.h"

namespace {

using namespace zb;
namespace fs = std::filesystem;

constexpr int kLines = 20;
constexpr int kRegisters = 8;
constexpr int kFirstRegister = 101;

struct Environment {
  db::ConnectParams params;
  // Held for the whole run, as the ERP's own users keep the database open: otherwise every
  // ticket's connection would open the database file anew.
  db::Attachment keeper;
  DataSet lines;
  bool tcp = false;
};

DataSet ticketLines() {
  DataSet ds("fdMemDetalle");
  ds.addColumn(test::column("CLAVE_ARTICULO", FieldType::AnsiString, 20));
  ds.addColumn(test::column("ARTICULO_ID", FieldType::Int32));
  ds.addColumn(test::column("UNIDAD", FieldType::Double));
  ds.addColumn(test::column("PRECIO_UNITARIO", FieldType::Double));
  ds.addColumn(test::column("PRECIO_UNITARIO_IMPTO", FieldType::Double));
  ds.addColumn(test::column("PRECIO_TOTAL_NETO", FieldType::Double));
  ds.addColumn(test::column("NOTA_ARTICULO", FieldType::AnsiString, 200));
  for (int i = 0; i < kLines; ++i) {
    Row& r = ds.appendRow(RowState::Inserted);
    const std::int64_t a = 1001 + i % 30;
    const double price = static_cast<double>(a - 1000) * 10 + 0.5;
    r.values = {std::string("P").append(std::to_string(a)),
                a,
                2.0,
                price,
                price * 1.16,
                price * 2.32,
                std::string()};
  }
  return ds;
}

Environment& environment() {
  static Environment* e = [] {
    auto* env = new Environment;
    const fs::path dir = test::scratchDir("bench_punto_venta");
    env->params.database = (dir / "punto_venta.fdb").string();
    env->params.forcedWrites = false;
    if (auto tcp = test::tcpServer()) {
      env->tcp = true;
      env->params.server = tcp->server();
      env->params.password = tcp->password;
    }
    devdb::createDatabase(env->params, devdb::Options{});
    {
      // A register of its own per handheld.
      db::Attachment att = db::Attachment::open(env->params);
      db::Transaction tr = att.begin();
      for (int c = kFirstRegister; c < kFirstRegister + kRegisters; ++c) {
        att.execute(tr, "INSERT INTO CAJAS (CAJA_ID, NOMBRE, ALMACEN_ID) VALUES (" +
                            std::to_string(c) + ", 'Caja " + std::to_string(c) + "', 19)");
        att.execute(tr,
                    "INSERT INTO FOLIOS_CAJAS (CAJA_ID, TIPO_DOCTO, SERIE, CONSECUTIVO) "
                    "VALUES (" +
                        std::to_string(c) + ", 'V', 'K', 1)");
      }
      tr.commit();
    }

    test::configureConnection(dir, env->params);
    ActivityLog::instance().setProgramPath(dir / "srvmovil");
    env->lines = ticketLines();
    env->keeper = db::Attachment::open(env->params);
    return env;
  }();
  return *e;
}

void label(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(environment().tcp ? "tickets, loopback TCP" : "tickets, embedded");
}

void BM_GenerarPV(benchmark::State& state) {
  Environment& env = environment();
  const DataSetList list{env.lines};
  TMetodosZB m;
  const int cashRegister = kFirstRegister + state.thread_index() % kRegisters;
  for (auto _ : state) {
    m.IniciarPV();
    m.AsignarCaja(cashRegister);
    m.AsignarCajero(1);
    m.AsignarTipoDocto("V");
    m.AsignarFormaCobro(1);
    m.AsignarMontoRecibido(1000);
    m.AsignarCambio(10);
    m.AsignarReferencia("Banco de pruebas");
    m.AsignarClientePV(3002);
    benchmark::DoNotOptimize(m.GenerarPV(list));
  }
  label(state);
}

// The same ticket written straight through the database layer: the look-ups, writes and
// two ERP procedures a ticket needs (look-ups joined into three statements), in one
// transaction of a connection of its own.
void BM_DirectTicket(benchmark::State& state) {
  Environment& env = environment();
  const DataSet& lines = env.lines;
  const int cashRegister = kFirstRegister + state.thread_index() % kRegisters;
  for (auto _ : state) {
    db::Attachment att = db::Attachment::open(env.params);
    db::Transaction tr = att.begin();
    // The look-ups a ticket needs: warehouse and branch, customer code, walk-in customer
    // and the three ERP settings.
    db::Statement lookUp =
        att.prepare(tr,
                    "SELECT C.ALMACEN_ID, S.SUCURSAL_ID FROM CAJAS C "
                    "LEFT JOIN GET_SUCURSAL_ALMACEN(C.ALMACEN_ID) S ON 1 = 1 WHERE C.CAJA_ID = :C");
    lookUp.set("C", std::int64_t{cashRegister}).execute(tr);
    db::Statement code =
        att.prepare(tr,
                    "SELECT FIRST 1 CLAVE_CLIENTE FROM CLAVES_CLIENTES WHERE CLIENTE_ID = 3002 "
                    "ORDER BY ROL_CLAVE_CLI_ID");
    code.execute(tr);
    db::Statement settings =
        att.prepare(tr,
                    "SELECT LIST(NOMBRE || '=' || VALOR) FROM REGISTRY WHERE NOMBRE IN "
                    "('CLIENTE_EVENTUAL_PV_ID', 'INTEG_IN_PV', 'INTEG_CC_PV', 'METODO_COSTEO')");
    settings.execute(tr);
    db::Statement folio =
        att.prepare(tr,
                    "UPDATE FOLIOS_CAJAS SET CONSECUTIVO = CONSECUTIVO + 1 WHERE CAJA_ID = :C AND "
                    "TIPO_DOCTO = 'V' RETURNING OLD.SERIE, OLD.CONSECUTIVO");
    folio.set("C", std::int64_t{cashRegister}).execute(tr);
    const std::string number =
        FormateaFolio(valueToText(folio.returned().at(0)) + valueToText(folio.returned().at(1)));
    const std::int64_t id = db::nextValue(att, tr, "ID_DOCTOS");
    db::Statement header = att.prepare(
        tr,
        "INSERT INTO DOCTOS_PV (DOCTO_PV_ID, CAJA_ID, TIPO_DOCTO, SUCURSAL_ID, FOLIO, FECHA, "
        "HORA, CAJERO_ID, CLAVE_CLIENTE, CLIENTE_ID, ALMACEN_ID, APLICADO, PERSONA, "
        "USUARIO_CREADOR) VALUES (:ID, :C, 'V', 1, :F, 'TODAY', 'NOW', 1, 'JOSE', 3002, 19, "
        "'S', 'Banco de pruebas', USER)");
    header.set("ID", id).set("C", std::int64_t{cashRegister}).set("F", number).execute(tr);
    db::Statement line = att.prepare(
        tr,
        "INSERT INTO DOCTOS_PV_DET (DOCTO_PV_DET_ID, DOCTO_PV_ID, CLAVE_ARTICULO, ARTICULO_ID, "
        "UNIDADES, PRECIO_UNITARIO, PRECIO_UNITARIO_IMPTO, PRECIO_TOTAL_NETO, NOTAS, POSICION) "
        "VALUES (-1, :ID, :K, :A, :U, :P, :PI, :T, :N, 1)");
    line.set("ID", id);
    for (const Row& r : lines.rows()) {
      const auto& v = r.values;
      line.set("K", v[0]).set("A", v[1]).set("U", v[2]).set("P", v[3]).set("PI", v[4]);
      line.set("T", v[5]).set("N", v[6]).execute(tr);
    }
    db::Statement payment = att.prepare(
        tr,
        "INSERT INTO DOCTOS_PV_COBROS (DOCTO_PV_COBRO_ID, DOCTO_PV_ID, TIPO, FORMA_COBRO_ID, "
        "IMPORTE, TIPO_CAMBIO, IMPORTE_MON_DOC) VALUES (-1, :ID, :T, 1, :I, 1, :I)");
    payment.set("ID", id).set("T", std::string("C")).set("I", 1000.0).execute(tr);
    payment.set("T", std::string("A")).set("I", 10.0).execute(tr);
    db::Statement totals =
        att.prepare(tr, "EXECUTE PROCEDURE CALC_TOTALES_DOCTO_PV(:ID, 'N', 'S', 0)");
    totals.set("ID", id).execute(tr);
    db::Statement apply =
        att.prepare(tr, "EXECUTE PROCEDURE APLICA_DOCTO_PV(:ID, 'S', 'P', 'N', 3001)");
    apply.set("ID", id).execute(tr);
    tr.commit();
    att.close();
  }
  label(state);
}

BENCHMARK(BM_GenerarPV)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);
BENCHMARK(BM_DirectTicket)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

}  // namespace

BENCHMARK_MAIN();

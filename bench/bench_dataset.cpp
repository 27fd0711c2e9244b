// Data-set envelope throughput: storage encode and decode of a large query result, set
// against zlib compressing the same bytes (which the envelope does anyway), so that the
// codec's share of a reply's cost is visible.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "srvmovil/wire/envelope.h"
#include "srvmovil/wire/fdstorage.h"
#include "tests/support/columns.h"

namespace {

using namespace zb;

// Every counter and printed rate divides or multiplies by this count, so it must match the rows
// the sample set really holds.
constexpr std::size_t kRows = 100000;

using zb::test::column;

// Ten columns like a catalogue query: ids, names, codes, prices, dates, a flag, a memo.
const DataSet& sampleDataSet() {
  // The set is built on the first call only and shared by all the benchmarks and printRatio, so
  // its construction never falls inside a timed loop.
  static const DataSet ds = [] {
    DataSet d("fdArticulos");
    d.addColumn(column("ARTICULO_ID", FieldType::Int32));
    d.addColumn(column("NOMBRE", FieldType::AnsiString, 200));
    d.addColumn(column("CLAVE", FieldType::AnsiString, 20));
    d.addColumn(column("PRECIO", FieldType::BCD, 0, 18, 5));
    d.addColumn(column("CONTENIDO", FieldType::BCD, 0, 18, 2));
    d.addColumn(column("EXISTENCIA", FieldType::Double));
    d.addColumn(column("FECHA", FieldType::Date));
    d.addColumn(column("FECHA_HORA_ULT_MODIF", FieldType::DateTimeStamp));
    d.addColumn(column("ES_ALMACENABLE", FieldType::Boolean));
    d.addColumn(column("NOTAS", FieldType::Memo));
    d.reserve(kRows);
    // Values cycle with the row index: row 13 gets date 2023-02-14 and time 13:13:13. The day is
    // capped at 28, so every month yields a valid date.
    for (std::size_t i = 0; i < kRows; ++i) {
      Row& r = d.appendRow();
      const auto n = static_cast<std::int64_t>(i);
      r.values[0] = n + 1;
      r.values[1] = "ARTÍCULO DE PRUEBA NÚMERO " + std::to_string(i) + " CAJA CON 12 PIEZAS";
      r.values[2] = "75010" + std::to_string(1000000 + i);
      r.values[3] = Decimal{n * 1234 % 99999999 + 100000, 5};
      r.values[4] = Decimal{n % 2400 + 100, 2};
      r.values[5] = static_cast<double>(n % 977) / 4.0;
      r.values[6] = Date::fromYmd(2020 + static_cast<int>(i % 5), 1 + i % 12, 1 + i % 28);
      r.values[7] = Timestamp{Date::fromYmd(2024, 1 + i % 12, 1 + i % 28),
                              Time::fromHms(i % 24, i % 60, i % 60)};
      // Two rows in three are true.
      r.values[8] = i % 3 != 0;
      // Only every fourth row gets a note (25,000 of 100,000); the others keep whatever appendRow
      // left in that column.
      if (i % 4 == 0) r.values[9] = "Nota del artículo " + std::to_string(i);
    }
    return d;
  }();
  return ds;
}

const std::string& sampleStream() {
  // Encoded once, so the decode and zlib benchmarks work on the same bytes without paying for the
  // encode.
  static const std::string bytes = encodeStorage(sampleDataSet());
  return bytes;
}

void BM_Encode(benchmark::State& state) {
  const DataSet& ds = sampleDataSet();
  std::string out;
  for (auto _ : state) {
    // The output string is reused across iterations, so its buffer can be kept between encodes.
    encodeStorage(ds, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows * state.iterations()),
                                                benchmark::Counter::kIsRate);
  // The byte rate takes the size of the last encode times the iteration count, which assumes every
  // encode yields the same length.
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string& bytes = sampleStream();
  for (auto _ : state) {
    DataSet ds = decodeStorage(bytes);
    benchmark::DoNotOptimize(ds.rows().data());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows * state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_ZlibCompress(benchmark::State& state) {
  const std::string& bytes = sampleStream();
  for (auto _ : state) {
    std::string z = zlibCompress(bytes);
    benchmark::DoNotOptimize(z.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_ZlibCompress)->Unit(benchmark::kMillisecond);

template <class Fn>
double bestSeconds(Fn&& fn) {
  // Starts above any real time, so the first run always becomes the best.
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    // Keeping the minimum of five runs filters out stalls from other work on the machine.
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void printRatio() {
  const DataSet& ds = sampleDataSet();
  const std::string& bytes = sampleStream();
  std::string out;
  const double enc = bestSeconds([&] { encodeStorage(ds, out); });
  const double dec =
      bestSeconds([&] { benchmark::DoNotOptimize(decodeStorage(bytes).rowCount()); });
  std::string z;
  const double zl = bestSeconds([&] { z = zlibCompress(bytes); });
  // Example: an encode of 40 ms prints 2,500,000 rows/s, and encode 40 ms plus decode 60 ms
  // against zlib 200 ms prints 0.500, meaning the codec costs half of what compression does.
  std::printf(
      "\n%zu rows x 10 columns, stream %zu bytes, zlib %zu bytes\n"
      "encode %.1f ms (%.0f rows/s), decode %.1f ms (%.0f rows/s), zlib %.1f ms\n"
      "(encode + decode) / zlib = %.3f\n",
      kRows, bytes.size(), z.size(), enc * 1e3, kRows / enc, dec * 1e3, kRows / dec, zl * 1e3,
      (enc + dec) / zl);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the framework has finished, so its own timings stay out of the benchmark report.
  printRatio();
  return 0;
}

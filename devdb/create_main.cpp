// zbdevdb-create: makes a development ERP database.
//   zbdevdb-create [--size small|large] [options] PATH.fdb | HOST/PORT:PATH.fdb
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "devdb/devdb.h"

namespace {

// Printed for -h, which exits 0, and when no database is given, which exits 2.
void usage() {
  std::cerr << "usage: zbdevdb-create [--size small|large] [--user U] [--password P]\n"
               "         [--without receiving|route|labels|invdiff|seed]\n"
               "         [--articles N] [--codes N] [--customers N] [--movements N]\n"
               "         PATH.fdb | HOST/PORT:PATH.fdb\n"
               "Over a server, the user and password default to ISC_USER and ISC_PASSWORD;\n"
               "the test user ZBTEST is then created too.\n";
}

// Takes a base-10 number and refuses trailing characters, negative values and anything past 100
// million.
std::int32_t count(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 0 || v > 100'000'000)
    throw std::runtime_error("bad count: " + std::string(text));
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Parses the options and builds the database at the small size with its scripts and seed. For
// --size large, it then reopens the database and generates the bulk rows. Any exception ends the
// program with status 1.
int main(int argc, char** argv) {
  try {
    zb::devdb::Options options;
    zb::db::ConnectParams params;
    params.forcedWrites = false;  // a development database: no wait for the disk per commit
    // The environment is read first, so --user and --password given later override it.
    if (const char* u = std::getenv("ISC_USER")) params.user = u;
    if (const char* p = std::getenv("ISC_PASSWORD")) params.password = p;
    std::string target;
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      // Consumes the next argument as the option's value and advances i, so the loop skips it.
      auto value = [&]() -> const char* {
        if (i + 1 >= argc) throw std::runtime_error("missing value after " + std::string(a));
        return argv[++i];
      };
      if (a == "--size") {
        const std::string_view s = value();
        if (s == "small")
          options.size = zb::devdb::Size::Small;
        else if (s == "large")
          options.size = zb::devdb::Size::Large;
        else
          throw std::runtime_error("--size takes small or large");
      } else if (a == "--user") {
        params.user = value();
      } else if (a == "--password") {
        params.password = value();
      } else if (a == "--without") {
        const std::string_view w = value();
        if (w == "receiving")
          options.withReceiving = false;
        else if (w == "route")
          options.withRoute = false;
        else if (w == "labels")
          options.withLabels = false;
        else if (w == "invdiff")
          options.withInvDiff = false;
        else if (w == "seed")
          options.withSeed = false;
        else
          throw std::runtime_error("unknown part for --without: " + std::string(w));
      } else if (a == "--articles") {
        options.counts.articles = count(value());
      } else if (a == "--codes") {
        options.counts.codes = count(value());
      } else if (a == "--customers") {
        options.counts.customers = count(value());
      } else if (a == "--movements") {
        options.counts.movements = count(value());
      } else if (a == "-h" || a == "--help") {
        usage();
        return 0;
      } else if (!a.empty() && a[0] == '-') {
        throw std::runtime_error("unknown option " + std::string(a));
      } else if (target.empty()) {
        target = a;
      } else {
        throw std::runtime_error("more than one database given");
      }
    }
    if (target.empty()) {
      usage();
      return 2;
    }
    // "host/port:path" goes to a server; a path (which on this system starts with / or .)
    // or any text without a colon is opened by the engine in this process.
    const std::size_t colon = target.find(':');
    // "db1/3050:/data/erp.fdb" goes to server "db1/3050" with database "/data/erp.fdb", while
    // "/data/x:y.fdb" stays local because it starts with a slash.
    if (colon != std::string::npos && target[0] != '/' && target[0] != '.') {
      params.server = target.substr(0, colon);
      params.database = target.substr(colon + 1);
      // Only a database on a server gets the test user.
      options.createUser = true;
    } else {
      params.database = target;
    }

    const auto start = std::chrono::steady_clock::now();
    // The database is always created at the small size; the large size only adds generated rows
    // afterwards.
    zb::devdb::Options smallPart = options;
    smallPart.size = zb::devdb::Size::Small;
    zb::devdb::createDatabase(params, smallPart);
    const double built =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("created %s (scripts and seed) in %.2f s\n", target.c_str(), built);
    if (options.size == zb::devdb::Size::Large) {
      // This is checked only after createDatabase has run, so the small database remains when it
      // throws.
      if (!options.withSeed) throw std::runtime_error("the large data set needs the seed");
      // Generation runs on a new attachment opened with the same parameters.
      zb::db::Attachment att = zb::db::Attachment::open(params);
      const zb::devdb::GenerationReport r = zb::devdb::generateLarge(att, options.counts);
      att.close();
      std::printf("generated %lld rows in %.2f s\n", static_cast<long long>(r.rows), r.seconds);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zbdevdb-create: " << e.what() << "\n";
    return 1;
  }
}

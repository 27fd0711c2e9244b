#pragma once
// The download benchmarks: a method's whole reply timed next to what any reply of the same
// rows costs at least (fetching them through our Firebird layer and zlib of their storage
// bytes), with the heap peak of each call next to its reply size (link heap_peak.cpp, which
// counts every operator new of the program).

#include <functional>
#include <string>
#include <vector>

#include "common/db/firebird.h"
#include "devdb/devdb.h"
#include "srvmovil/metodos/metodos_zb.h"

namespace zb::bench {

struct Download {
  std::string method;
  std::string dataSetName;
  // The whole reply of the method, as the REST layer sends it.
  std::function<std::string(TMetodosZB&)> call;
  // The method's statement with its arguments bound, in m.trans().
  std::function<db::Statement(TMetodosZB&)> prepare;
};

// The large stand-in for `options`, made once into a file kept under the bench data folder,
// is where the methods of this process connect from now on.
void useLargeDatabase(const std::string& name, const devdb::Options& options);

// Runs each download as a benchmark, then prints the comparison table.
int runDownloads(int argc, char** argv, const std::vector<Download>& downloads);

}  // namespace zb::bench

/*
 * Decodes every storage sample in the fixtures directory into a DataSet and encodes it back,
 * expecting the original bytes; it skips when no samples exist.
 */
#include "srvmovil/rest/fdstorage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/srvmovil/rest/fixtures.h"

namespace zb {
namespace {

using test::fixtureFiles;
using test::readFile;

TEST(FdStorageFixtures, EverySampleReencodesByteForByte) {
  const auto files = fixtureFiles(".fds");
  if (files.empty()) GTEST_SKIP() << "no storage samples in " << test::fixturesDir();
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string in = readFile(f);
    const DataSet ds = decodeStorage(in);
    std::string out = encodeStorage(ds);
    // Sizes must match first, so the byte patching and the mismatch scan below never read past the
    // end of out.
    ASSERT_EQ(out.size(), in.size());
    out[6] = in[6];  // header padding: the platform leaves whatever was in memory
    out[7] = in[7];
    const auto diff = std::mismatch(in.begin(), in.end(), out.begin());
    EXPECT_TRUE(diff.first == in.end()) << "first difference at offset " << (diff.first - in.begin());
  }
}

}  // namespace
}  // namespace zb

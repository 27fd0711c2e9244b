// The whole road of an upload: data-set list JSON -> Base64 -> zlib -> storage -> DataSet.
// Inputs that are not JSON are taken as one Base64 member, so the fuzzer reaches the inner
// layers without having to invent the JSON around them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "srvmovil/wire/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A bound well under the fuzzer's malloc limit: a small input must not inflate to gigabytes.
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  try {
    if (!text.empty() && text.front() == '{')
      (void)zb::parseDataSetList(text, kLimit);
    else
      (void)zb::decodeDataSet(text, kLimit);
  } catch (const zb::FormatError&) {
  }
  return 0;
}

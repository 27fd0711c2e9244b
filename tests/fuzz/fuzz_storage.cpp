// Storage stream -> DataSet; whatever decodes must encode again without error.
#include <cstddef>
#include <cstdint>

#include "srvmovil/wire/fdstorage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const zb::DataSet ds =
        zb::decodeStorage(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)zb::encodeStorage(ds);
  } catch (const zb::FormatError&) {
  }
  return 0;
}

#pragma once
// The REST user and password of the settings file, as every request sees them: the file is
// read again only when it changed, which on a local disk costs a request no look at the file;
// a generation number moves whenever the credentials themselves change, which ends every
// session opened with the old ones.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/files.h"

namespace zb::rest {

class RestCredentials {
 public:
  struct Current {
    std::string user, password;
    bool readable = false;  // false: the file could not be read; every login is refused
    std::uint64_t generation = 0;
  };

  // The credentials of this moment.
  Current current();

 private:
  std::mutex mutex_;
  bool loaded_ = false;
  FileWatch watch_;
  Current current_;
};

}  // namespace zb::rest

#pragma once
// The REST user and password of the settings file, as every request sees them: the file is
// read again only when it changed, which on a local disk costs a request no look at the file;
// a generation number moves whenever the credentials themselves change, which ends every
// session opened with the old ones. Beside them, what a caller sends: Basic credentials.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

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

// User name and password of a Basic Authorization header; both empty when the header is
// missing or malformed.
struct BasicCredentials {
  std::string user, password;
};
BasicCredentials parseBasicAuthorization(std::string_view header);

// Whether `given` are the credentials of the settings file at this moment, compared exactly
// (and in a time that tells nothing of the password).
bool authenticate(const BasicCredentials& given, const RestCredentials::Current& settings);

// A user name as it goes into the log: as sent, except that control characters could forge
// lines.
std::string printableUser(std::string_view user);

// The log line of a refused login.
std::string refusedLoginLine(std::string_view user);

}  // namespace zb::rest

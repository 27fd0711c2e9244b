/*
 * Wraps Linux and glibc calls for random bytes, the open-file limit, interface addresses and
 * malloc tuning. Depending on the call, a failure comes back as an exception, as nullopt or as an
 * empty list.
 */
#include "common/system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace zb {

void secureRandomBytes(std::span<unsigned char> bytes) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop carries on from where it stopped. An
  // interrupted call is retried.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

std::optional<std::uint64_t> openFileLimit() {
  rlimit files{};
  // A failed getrlimit and an infinite soft limit both give nullopt.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return files.rlim_cur;
}

std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> addresses, loopback;
  ifaddrs* list = nullptr;
  // Failing to list the interfaces gives an empty list rather than an error.
  if (getifaddrs(&list) != 0) return addresses;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    (i->ifa_flags & IFF_LOOPBACK ? loopback : addresses).emplace_back(text);
  }
  addresses.insert(addresses.end(), loopback.begin(), loopback.end());
  return addresses;
}

void mapLargeAllocations(std::size_t bytes) {
  // Setting the threshold explicitly also stops glibc from adjusting it on its own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void returnFreeMemoryToSystem() {
  malloc_trim(0);
}

}  // namespace zb

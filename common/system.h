#pragma once
// What the services ask of the operating system beyond files: secure random bytes, the
// process's open-file limit, the machine's network addresses and the heap's free memory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zb {

// Fills `bytes` from the system's secure generator; throws std::system_error when it fails.
void secureRandomBytes(std::span<unsigned char> bytes);

// How many files the process may hold open; nullopt when unlimited or unknown.
std::optional<std::uint64_t> openFileLimit();

// The machine's IPv4 addresses as the network layer lists them, loopback last.
std::vector<std::string> localIPv4Addresses();

// Has the heap map every block of `bytes` or more on its own, returned to the system as soon
// as it is freed. The allocator's own rule raises that size after each large block freed,
// up to 32 MB, and keeps the freed memory of its per-thread heaps: after one wave of large
// uploads the service would stay that size.
void mapLargeAllocations(std::size_t bytes);
// Hands the heap's free pages back to the system.
void returnFreeMemoryToSystem();

}  // namespace zb

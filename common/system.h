#pragma once
// What the services ask of the operating system beyond files: secure random bytes, the
// process's open-file limit, the machine's network addresses and the heap's free memory.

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

// Hands the heap's free pages back to the system. The allocator keeps what a large request
// freed for later use, and a service that met one large upload would otherwise stay that size.
void returnFreeMemoryToSystem();

}  // namespace zb

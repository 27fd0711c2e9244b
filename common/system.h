#pragma once
// What the services ask of the operating system beyond files: secure random bytes, the
// process's open-file limit and the machine's network addresses.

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

}  // namespace zb

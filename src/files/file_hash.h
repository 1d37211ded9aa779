#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace morvanta {

// SHA-256 of a file read in 1 MiB blocks, as 64 lower-case hex digits; a file
// that cannot be read hashes as empty input.
std::string FileSha256(const std::filesystem::path& path);

// The same, asking `cancelled` before each block: std::nullopt once it holds
// (the worker is stopping or the session has ended), so that hashing a large
// file never holds up a shutdown.
std::optional<std::string> FileSha256(const std::filesystem::path& path, const std::function<bool()>& cancelled);

}  // namespace morvanta

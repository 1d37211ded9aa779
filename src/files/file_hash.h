#pragma once
#include <filesystem>
#include <string>

namespace morvanta {

// SHA-256 of a file read in 1 MiB blocks, as 64 lower-case hex digits; a file
// that cannot be read hashes as empty input.
std::string FileSha256(const std::filesystem::path& path);

}  // namespace morvanta

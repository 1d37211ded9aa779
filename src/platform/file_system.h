#pragma once
// File calls the transfer engine needs beyond std::filesystem: a file opened
// without following a link at its name, a move that never replaces, and the
// space left for this user.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace morvanta {

// Opens `path` for reading and writing without following a link at its last
// name: the existing file, positioned at byte `offset`, when `offset` is
// above 0, otherwise the file created (mode 0644 before the umask) or
// emptied. Null on any failure, a link at the name included. The caller
// closes the stream.
std::FILE* OpenFileNoFollow(const std::filesystem::path& path, uint64_t offset);

// Puts `file` at byte `offset` (64-bit on every platform); false on failure.
bool SeekFile(std::FILE* file, uint64_t offset);

enum class MoveResult { Moved, TargetExists, Failed };
// Renames `from` to `to` in one step unless `to` exists, which it never
// replaces (also when another process creates it at the same moment).
MoveResult MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Bytes this user may still write on the file system that holds `path`;
// nullopt when it cannot be read.
std::optional<uint64_t> AvailableSpace(const std::filesystem::path& path);

}  // namespace morvanta

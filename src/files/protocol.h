#pragma once
// The files protocol on the "files" channel: JSON text messages with an `op`
// member, and binary data messages (a 4-byte little-endian transfer id
// followed by up to 64 KiB of the file). Pure functions: building and reading
// messages, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace morvanta {

// Longer text messages are ignored.
inline constexpr size_t kMaxFilesText = 65536;
// File bytes per data message.
inline constexpr size_t kFilesChunk = 65536;
// The app sets this bit in every transfer id it chooses, the viewer never.
inline constexpr uint32_t kHostTidBit = 0x80000000u;
// The refusal offset of "ready".
inline constexpr int64_t kRefused = -2;

enum class FilesOp { Auth, List, Listing, Get, Mkdir, File, Ready, End, Result, Other };

// The `op` of a message (Other for anything unknown or missing).
FilesOp OpOf(const Json& message);

Json MakeAuth(const std::string& mac);
Json MakeList(const std::string& path);
Json MakeListing(const std::string& path, Json entries, const std::string& home);
Json MakeGet(const std::string& path);
Json MakeMkdir(const std::vector<std::string>& rels, const std::string& dest);
Json MakeFileHeader(uint32_t tid, const std::string& rel, uint64_t size, const std::string& sha,
                    const std::string& dest);
// A "ready"; `err` is included only when not empty.
Json MakeReady(uint32_t tid, int64_t offset, const std::string& err = {});
Json MakeEnd(uint32_t tid);
Json MakeResult(uint32_t tid, bool ok, const std::string& name, const std::string& err);
// The result of a transfer whose data went past the announced size (no name).
Json MakeSizeExceeded(uint32_t tid);

// Compact UTF-8 text as sent on the channel (invalid UTF-8 replaced).
std::string SerializeFilesMessage(const Json& message);

// A u32 member (transfer ids); `def` when missing, negative, too large or
// not an integer.
uint32_t GetU32(const Json& message, const char* key, uint32_t def = 0);
// A u64 member (sizes); `def` when missing, negative or not an integer.
uint64_t GetU64(const Json& message, const char* key, uint64_t def = 0);

// The "file" announcement as read by the receiver, with the defaults.
struct FileHeader {
  uint32_t tid = 0;
  std::string rel;
  uint64_t size = 0;
  std::string sha;
  std::string dest;
};
FileHeader ReadFileHeader(const Json& message);

// The string elements of "mkdir"'s `rels` (at most kMaxMkdirEntries; more
// gives nothing).
inline constexpr size_t kMaxMkdirEntries = 10000;
std::vector<std::string> ReadMkdirRels(const Json& message);

// Exactly 64 characters of 0-9 and a-f.
bool IsSha256Hex(std::string_view text);

// Data messages.
std::string EncodeData(uint32_t tid, std::string_view payload);
struct DataMessage {
  uint32_t tid = 0;
  std::string_view payload;  // points into the message
};
// std::nullopt for messages shorter than 4 bytes.
std::optional<DataMessage> DecodeData(std::string_view message);

}  // namespace morvanta

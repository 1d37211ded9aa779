/*
 * Builds and reads the files channel's JSON messages and frames binary data with a transfer id.
 * OpOf maps the op string to FilesOp, and the Make functions produce each message. The Get and
 * Read functions pull out members with defaults, so missing or wrongly typed numbers become zero
 * or the given default. EncodeData and DecodeData are inverses: four little-endian id bytes, then
 * the payload.
 */
#include "files/protocol.h"

#include <limits>

namespace morvanta {

// The match is exact and case-sensitive; any other text gives Other.
FilesOp OpOf(const Json& message) {
  const std::string op = GetString(message, "op");
  if (op == "auth") return FilesOp::Auth;
  if (op == "list") return FilesOp::List;
  if (op == "listing") return FilesOp::Listing;
  if (op == "get") return FilesOp::Get;
  if (op == "mkdir") return FilesOp::Mkdir;
  if (op == "file") return FilesOp::File;
  if (op == "ready") return FilesOp::Ready;
  if (op == "end") return FilesOp::End;
  if (op == "result") return FilesOp::Result;
  return FilesOp::Other;
}

Json MakeAuth(const std::string& mac) { return Json{{"op", "auth"}, {"mac", mac}}; }
Json MakeList(const std::string& path) { return Json{{"op", "list"}, {"path", path}}; }
Json MakeListing(const std::string& path, Json entries, const std::string& home) {
  return Json{{"op", "listing"}, {"path", path}, {"entries", std::move(entries)}, {"home", home}};
}
Json MakeGet(const std::string& path) { return Json{{"op", "get"}, {"path", path}}; }
Json MakeMkdir(const std::vector<std::string>& rels, const std::string& dest) {
  return Json{{"op", "mkdir"}, {"rels", rels}, {"dest", dest}};
}
Json MakeFileHeader(uint32_t tid, const std::string& rel, uint64_t size, const std::string& sha,
                    const std::string& dest) {
  return Json{{"op", "file"}, {"tid", tid}, {"rel", rel}, {"size", size}, {"sha", sha}, {"dest", dest}};
}
// The offset is signed so that kRefused (-2) can be sent alongside non-negative byte offsets.
Json MakeReady(uint32_t tid, int64_t offset, const std::string& err) {
  Json m{{"op", "ready"}, {"tid", tid}, {"offset", offset}};
  if (!err.empty()) m["err"] = err;
  return m;
}
Json MakeEnd(uint32_t tid) { return Json{{"op", "end"}, {"tid", tid}}; }
Json MakeResult(uint32_t tid, bool ok, const std::string& name, const std::string& err) {
  return Json{{"op", "result"}, {"tid", tid}, {"ok", ok}, {"name", name}, {"err", err}};
}
// Unlike MakeResult, it carries no name member.
Json MakeSizeExceeded(uint32_t tid) {
  return Json{{"op", "result"}, {"tid", tid}, {"ok", false}, {"err", "size exceeded"}};
}

std::string SerializeFilesMessage(const Json& message) { return DumpCompact(message); }

uint32_t GetU32(const Json& message, const char* key, uint32_t def) {
  // The u64 maximum stands for "not found" because it exceeds every u32, so 4294967296 and an
  // absent key both give def.
  const uint64_t v = GetU64(message, key, std::numeric_limits<uint64_t>::max());
  if (v > std::numeric_limits<uint32_t>::max()) return def;
  return static_cast<uint32_t>(v);
}

uint64_t GetU64(const Json& message, const char* key, uint64_t def) {
  if (!message.is_object()) return def;
  auto it = message.find(key);
  if (it == message.end()) return def;
  // Unsigned is checked first. A signed integer counts only when it is not negative, and floats,
  // strings and booleans give def, so 5.0 is not accepted as a size.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < 0 ? def : static_cast<uint64_t>(v);
  }
  return def;
}

FileHeader ReadFileHeader(const Json& message) {
  FileHeader h;
  h.tid = GetU32(message, "tid");
  h.rel = GetString(message, "rel");
  h.size = GetU64(message, "size");
  h.sha = GetString(message, "sha");
  h.dest = GetString(message, "dest");
  return h;
}

std::vector<std::string> ReadMkdirRels(const Json& message) {
  std::vector<std::string> rels;
  if (!message.is_object()) return rels;
  auto it = message.find("rels");
  // More than 10000 elements give an empty list rather than the first 10000; non-string elements
  // are skipped one by one.
  if (it == message.end() || !it->is_array() || it->size() > kMaxMkdirEntries) return rels;
  for (const auto& element : *it)
    if (element.is_string()) rels.push_back(element.get<std::string>());
  return rels;
}

bool IsSha256Hex(std::string_view text) {
  // Upper-case hex is rejected, so a 64-character digest in capitals fails.
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string EncodeData(uint32_t tid, std::string_view payload) {
  std::string out;
  out.resize(4 + payload.size());
  // Example: tid 0x80000001 gives the bytes 01 00 00 80, followed by the payload unchanged.
  out[0] = static_cast<char>(tid & 0xFF);
  out[1] = static_cast<char>((tid >> 8) & 0xFF);
  out[2] = static_cast<char>((tid >> 16) & 0xFF);
  out[3] = static_cast<char>((tid >> 24) & 0xFF);
  if (!payload.empty()) out.replace(4, payload.size(), payload);
  return out;
}

std::optional<DataMessage> DecodeData(std::string_view message) {
  if (message.size() < 4) return std::nullopt;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(message[i])); };
  DataMessage d;
  d.tid = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  // The payload views the caller's buffer, which must outlive it; a message of exactly 4 bytes
  // gives an empty payload.
  d.payload = message.substr(4);
  return d;
}

}  // namespace morvanta

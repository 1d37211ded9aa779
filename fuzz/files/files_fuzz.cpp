// The files channel as either role receives it. The first byte picks what the
// rest is:
//   0  a text message: parsed as the channel does, then every field either
//      role reads from its kind (auth, list, listing, get, mkdir, file, ready,
//      end, result), and each relative path as the receiver makes it safe
//   1  a binary data message (4-byte tid, then file bytes)
//   2  a partner's relative path alone
// Beyond not crashing: each message read and written again by our own writer
// reads the same; a data message encodes back to its own bytes; a safe
// relative path stays inside the destination, is valid UTF-8, keeps none of
// the characters or names the helpers remove, and is made safe already.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/utf.h"
#include "files/paths.h"
#include "files/protocol.h"
#include "fuzz_check.h"

using namespace morvanta;
namespace fs = std::filesystem;

namespace {

bool IsDeviceName(std::string_view piece) {
  std::string base(piece.substr(0, piece.find('.')));
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const char* const kNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                       "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                       "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const char* n : kNames)
    if (base == n) return true;
  return false;
}

void CheckSafePath(std::string_view rel) {
  const std::string safe = SafeRelativePath(rel);
  FUZZ_CHECK(!safe.empty());
  FUZZ_CHECK(Utf16ToUtf8(Utf8ToUtf16(safe)) == safe);
  FUZZ_CHECK(safe.front() != '/' && safe.back() != '/');
  for (char c : safe) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '\\');
    FUZZ_CHECK(std::string_view("<>:\"|?*").find(c) == std::string_view::npos);
  }
  size_t start = 0;
  while (start <= safe.size()) {
    const size_t end = std::min(safe.find('/', start), safe.size());
    const std::string_view piece = std::string_view(safe).substr(start, end - start);
    FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
    FUZZ_CHECK(piece.size() <= 200);
    FUZZ_CHECK(piece.back() != '.' && piece.back() != ' ' && piece.front() != ' ');
    FUZZ_CHECK(!IsDeviceName(piece));
    start = end + 1;
  }
  // Below the destination, whatever it was.
  const fs::path dest("/home/u/Desktop/Morvanta Remote");
  const fs::path joined = (dest / fs::path(safe)).lexically_normal();
  const fs::path inside = joined.lexically_relative(dest);
  FUZZ_CHECK(!inside.empty() && *inside.begin() != ".." && inside.is_relative());
  FUZZ_CHECK(SafeRelativePath(safe) == safe);
}

Json Reparsed(const Json& message) {
  const std::string text = SerializeFilesMessage(message);
  FUZZ_CHECK(text.size() <= 2 * kMaxFilesText + 1024);
  auto again = ParseJsonObject(text);
  FUZZ_CHECK(again.has_value());
  return *again;
}

void CheckText(std::string_view text) {
  if (text.size() > kMaxFilesText) return;
  const auto parsed = ParseJsonObject(text);
  if (!parsed) return;
  const Json& m = *parsed;
  const FilesOp op = OpOf(m);
  FUZZ_CHECK(OpOf(Reparsed(m)) == op);
  switch (op) {
    case FilesOp::Auth: {
      const std::string mac = GetString(m, "mac");
      FUZZ_CHECK(GetString(Reparsed(MakeAuth(mac)), "mac") == mac);
      break;
    }
    case FilesOp::List:
    case FilesOp::Get: {
      const std::string path = GetString(m, "path");
      const Json again = Reparsed(op == FilesOp::List ? MakeList(path) : MakeGet(path));
      FUZZ_CHECK(OpOf(again) == op && GetString(again, "path") == path);
      // The viewer remembers the name it asked for; the sender sends it under it.
      const std::string name = LastComponent(path);
      FUZZ_CHECK(name.size() <= path.size());
      (void)TrimTrailingSeparators(path);
      break;
    }
    case FilesOp::Listing: {
      Json entries = Json::array();
      if (auto it = m.find("entries"); it != m.end() && it->is_array()) entries = *it;
      for (const auto& e : entries) {
        (void)GetString(e, "name");
        (void)GetBool(e, "dir", false);
        (void)FormatSize(GetU64(e, "size"));
      }
      const Json again = Reparsed(MakeListing(GetString(m, "path"), entries, GetString(m, "home")));
      FUZZ_CHECK(GetString(again, "path") == GetString(m, "path") && GetString(again, "home") == GetString(m, "home"));
      FUZZ_CHECK(again.at("entries") == entries);
      break;
    }
    case FilesOp::Mkdir: {
      const std::vector<std::string> rels = ReadMkdirRels(m);
      FUZZ_CHECK(rels.size() <= kMaxMkdirEntries);
      for (const auto& rel : rels) {
        (void)FirstComponent(rel);
        CheckSafePath(rel);
      }
      const Json again = Reparsed(MakeMkdir(rels, GetString(m, "dest")));
      FUZZ_CHECK(ReadMkdirRels(again) == rels && GetString(again, "dest") == GetString(m, "dest"));
      break;
    }
    case FilesOp::File: {
      const FileHeader h = ReadFileHeader(m);
      (void)IsSha256Hex(h.sha);
      (void)FirstComponent(h.rel);
      CheckSafePath(h.rel);
      const FileHeader g = ReadFileHeader(Reparsed(MakeFileHeader(h.tid, h.rel, h.size, h.sha, h.dest)));
      FUZZ_CHECK(g.tid == h.tid && g.rel == h.rel && g.size == h.size && g.sha == h.sha && g.dest == h.dest);
      break;
    }
    case FilesOp::Ready: {
      const uint32_t tid = GetU32(m, "tid");
      const int64_t offset = GetInt64(m, "offset", kRefused);
      const std::string err = GetString(m, "err");
      const Json again = Reparsed(MakeReady(tid, offset, err));
      FUZZ_CHECK(GetU32(again, "tid") == tid && GetInt64(again, "offset", kRefused) == offset &&
                 GetString(again, "err") == err);
      break;
    }
    case FilesOp::End: {
      const uint32_t tid = GetU32(m, "tid");
      FUZZ_CHECK(GetU32(Reparsed(MakeEnd(tid)), "tid") == tid);
      break;
    }
    case FilesOp::Result: {
      const uint32_t tid = GetU32(m, "tid");
      const bool ok = GetBool(m, "ok", false);
      const std::string name = GetString(m, "name");
      const std::string err = GetString(m, "err", "error");
      const Json again = Reparsed(MakeResult(tid, ok, name, err));
      FUZZ_CHECK(GetU32(again, "tid") == tid && GetBool(again, "ok", false) == ok &&
                 GetString(again, "name") == name && GetString(again, "err", "error") == err);
      break;
    }
    case FilesOp::Other:
      break;
  }
}

void CheckData(std::string_view message) {
  const auto d = DecodeData(message);
  FUZZ_CHECK(d.has_value() == (message.size() >= 4));
  if (!d) return;
  FUZZ_CHECK(d->payload.size() == message.size() - 4);
  FUZZ_CHECK(EncodeData(d->tid, d->payload) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: CheckText(rest); break;
    case 1: CheckData(rest); break;
    case 2: CheckSafePath(rest); break;
  }
  return 0;
}

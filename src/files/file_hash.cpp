/*
 * Hashes a file with SHA-256 in 1 MiB blocks and checks the cancel callback before opening and
 * before each block. The one-argument form passes no callback and turns std::nullopt into an empty
 * string. Failures to open, update, read or finish all return the digest of empty input rather
 * than an error.
 */
#include "files/file_hash.h"

#include <fstream>
#include <vector>

#include "core/crypto.h"
#include "core/hex.h"

namespace morvanta {

namespace {
constexpr size_t kHashBlock = 1 << 20;

// Returns an empty string if even hashing nothing fails.
std::string EmptyInputHash() {
  auto digest = Sha256Of(std::string_view());
  return digest ? ToHex(*digest) : std::string();
}
}  // namespace

std::string FileSha256(const std::filesystem::path& path) {
  return FileSha256(path, nullptr).value_or(std::string());
}

std::optional<std::string> FileSha256(const std::filesystem::path& path, const std::function<bool()>& cancelled) {
  if (cancelled && cancelled()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return EmptyInputHash();
  Sha256 hash;
  std::vector<char> block(kHashBlock);
  while (in) {
    if (cancelled && cancelled()) return std::nullopt;
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0 && !hash.Update(std::string_view(block.data(), static_cast<size_t>(got)))) return EmptyInputHash();
  }
  // A read error part way hashes like an unreadable file.
  if (in.bad()) return EmptyInputHash();
  auto digest = hash.Final();
  if (!digest) return EmptyInputHash();
  return ToHex(*digest);
}

}  // namespace morvanta

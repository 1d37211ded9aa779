#include "files/file_hash.h"

#include "core/crypto.h"
#include "core/hex.h"

namespace morvanta {

std::string FileSha256(const std::filesystem::path& path) {
  auto digest = Sha256File(path);
  if (!digest) digest = Sha256Of(std::string_view());
  if (!digest) return {};
  return ToHex(*digest);
}

}  // namespace morvanta

// libwebrtc's archive carries its own libyuv and OpenH264. Our executables
// list the system libraries first, so that those copies are never linked in;
// this checks the result in the built executables.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>
#include <string>

namespace {

struct Pipe {
  void operator()(FILE* f) const { pclose(f); }
};

// An `nm -C` line ("address type name") naming an OpenH264 or libyuv symbol.
bool IsCodecSymbol(std::string_view line) {
  const size_t type = line.find(' ');
  if (type == std::string_view::npos || type + 3 > line.size()) return false;
  std::string_view name = line.substr(type + 3);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
  // OpenH264: its C API and its C++ namespaces all start with "Wels".
  if (name.starts_with("Wels") || name.starts_with("libyuv::")) return true;
  // libyuv's C functions: a few it must define, by exact name.
  static constexpr std::string_view kYuv[] = {"I420ToARGB", "ARGBToNV12", "NV12ToI420", "ARGBScale",
                                              "I420Scale",  "ScalePlane", "ARGBToI420", "I420Copy"};
  for (auto y : kYuv) {
    if (name == y) return true;
  }
  return false;
}

// Defined symbols that belong to OpenH264 or libyuv.
std::vector<std::string> ForeignSymbols(const std::filesystem::path& exe) {
  // The path comes from the build tree, never from outside input; quote it anyway.
  const std::string cmd = "nm -C --defined-only '" + exe.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, Pipe> p(popen(cmd.c_str(), "r"));
  std::vector<std::string> found;
  if (!p) return {"cannot run nm"};
  char line[4096];
  while (fgets(line, sizeof line, p.get())) {
    if (IsCodecSymbol(line)) found.emplace_back(line);
    if (found.size() > 20) break;
  }
  return found;
}

TEST(RtcLink, ExecutablesUseTheSystemCodecLibraries) {
  const std::filesystem::path bin = MORVANTA_BINARY_DIR;
  int checked = 0;
  for (const auto& rel : {"tests/peer/test_rtc", "src/main/morvanta-remote"}) {
    const auto exe = bin / rel;
    if (!std::filesystem::exists(exe)) continue;  // morvanta-remote is not built with sanitizers
    ++checked;
    const auto found = ForeignSymbols(exe);
    EXPECT_TRUE(found.empty()) << exe << " defines " << found.size() << " codec symbols, e.g. "
                               << (found.empty() ? "" : found.front());
  }
  EXPECT_GT(checked, 0);
  // The check itself works: the system library does define such symbols.
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libopenh264.so.7", "/usr/lib/x86_64-linux-gnu/libyuv.so.0"}) {
    if (!std::filesystem::exists(lib)) continue;
    std::unique_ptr<FILE, Pipe> p(popen((std::string("nm -D --defined-only ") + lib + " | grep -c -E ' (Wels|I420ToARGB)'").c_str(), "r"));
    char buf[32] = {};
    ASSERT_TRUE(p && fgets(buf, sizeof buf, p.get()));
    EXPECT_GT(std::stoi(buf), 0) << lib;
  }
}

}  // namespace

#pragma once
// The app's side of an outgoing session: checks on the typed values, the
// viewer's command line, the status reports the viewer sends back and what the
// app shows when the viewer ends. Pure functions; starting and watching the
// process is the platform layer's.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// Keeps only the ASCII digits ("123 456-789" -> "123456789").
std::string NormalizePartnerId(std::string_view typed);

// The first failed check's status text, or nullopt when a viewer may start.
std::optional<std::string> CheckOutgoing(const std::string& partnerId, const std::string& ownId,
                                         const std::string& normalizedPassword, bool viewerRunning);

struct ViewerLaunch {
  std::string partnerId;
  std::string ownId;
  unsigned long long notifyHandle = 0;  // the app's process id
  bool viewOnly = false;
  bool darkTheme = true;
  bool scaleActual = false;
  // The app itself runs relay-only: so do the sessions it starts.
  bool forceRelay = false;
};

// Arguments after the executable path, one word each (no shell involved):
// --connect ID --from ID --notify N [--viewonly] --dark|--light --scale actual|fit [--relay]
std::vector<std::string> ViewerArguments(const ViewerLaunch& launch);

// True when config.json holds an object "ui" whose "view_mode" is exactly
// "actual"; false for every other case, including a missing or damaged file.
bool ConfigSaysActualSize(const std::filesystem::path& configPath);

// Reports of 512 bytes or more are ignored.
inline constexpr size_t kMaxStatusReport = 511;
inline bool AcceptStatusReport(std::string_view text) { return text.size() <= kMaxStatusReport; }

}  // namespace morvanta

#pragma once
// Which desktop backend the host takes at start, decided from plain facts
// (the environment and the names on the session bus) so that the decision is
// testable without a desktop. GNOME on Wayland sets DISPLAY too (XWayland),
// but an X11 capture there sees only X clients' windows: a Wayland session
// needs the compositor's own screen-cast and remote-desktop interfaces.
#include <optional>
#include <string>
#include <vector>

namespace morvanta {

inline constexpr char kMutterScreenCastName[] = "org.gnome.Mutter.ScreenCast";
inline constexpr char kMutterRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";

struct DesktopSessionFacts {
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string display;         // DISPLAY
  // The names the session bus offers; nothing when the bus could not be
  // reached.
  std::optional<std::vector<std::string>> busNames;
};

enum class DesktopBackend {
  X11,
  GnomeWayland,
  // A Wayland session without an interface to share its screen: the host
  // reports `problem` instead of streaming a black picture.
  None,
};

struct DesktopBackendChoice {
  DesktopBackend backend = DesktopBackend::X11;
  std::string problem;  // set for None: the problem text the viewer gets
  std::string logLine;  // which backend and why
};

// A Wayland session is one whose XDG_SESSION_TYPE is "wayland", or which has
// WAYLAND_DISPLAY without naming another session type. The bus names only
// matter there.
DesktopBackendChoice ChooseDesktopBackend(const DesktopSessionFacts& facts);

}  // namespace morvanta

/*
 * Checks ChooseDesktopBackend against a table of sessions. Each case gives WAYLAND_DISPLAY,
 * XDG_SESSION_TYPE, DISPLAY and the session bus's names, or no names when the bus is unreachable.
 * It expects a backend and a problem text naming what is missing. In these cases an X11 or
 * DISPLAY-only session picks X11 whatever the bus offers, and a Wayland session gets GNOME Wayland
 * only with both Mutter interfaces. The log line must name the backend, mention XDG_SESSION_TYPE
 * and repeat any problem.
 */
#include "platform/desktop_backend_choice.h"

#include <gtest/gtest.h>

namespace morvanta {
namespace {

// Extra names around both Mutter interfaces show that only those two interfaces matter.
const std::vector<std::string> kGnome = {"org.freedesktop.DBus", kMutterScreenCastName, kMutterRemoteDesktopName,
                                         "org.gnome.Mutter.DisplayConfig"};
const std::vector<std::string> kScreenCastOnly = {kMutterScreenCastName};
const std::vector<std::string> kRemoteDesktopOnly = {kMutterRemoteDesktopName};
// A reachable bus without either Mutter interface, which is not the same as std::nullopt, the
// unreachable bus.
const std::vector<std::string> kNeither = {"org.freedesktop.DBus", "org.kde.KWin"};

struct Case {
  const char* what;
  // In order: WAYLAND_DISPLAY, XDG_SESSION_TYPE, DISPLAY, then the bus names.
  DesktopSessionFacts facts;
  DesktopBackend backend;
  // Texts the problem must name (empty: no problem).
  std::vector<std::string> problemNames;
};

TEST(DesktopBackendChoice, FromEnvironmentAndBus) {
  const Case cases[] = {
      {"X11 session", {"", "x11", ":0", kNeither}, DesktopBackend::X11, {}},
      {"X11 session whose bus offers the GNOME interfaces (GNOME on Xorg)", {"", "x11", ":0", kGnome},
       DesktopBackend::X11, {}},
      {"X11 session type wins over a stray WAYLAND_DISPLAY", {"wayland-0", "x11", ":0", kNeither},
       DesktopBackend::X11, {}},
      {"no session type, only DISPLAY (ssh -X, Xvfb)", {"", "", ":99", std::nullopt}, DesktopBackend::X11, {}},
      {"tty session type with DISPLAY", {"", "tty", ":1", kNeither}, DesktopBackend::X11, {}},
      {"GNOME Wayland with XWayland's DISPLAY", {"wayland-0", "wayland", ":0", kGnome},
       DesktopBackend::GnomeWayland, {}},
      {"GNOME Wayland recognised by WAYLAND_DISPLAY alone", {"wayland-0", "", "", kGnome},
       DesktopBackend::GnomeWayland, {}},
      {"Wayland session type without WAYLAND_DISPLAY", {"", "wayland", ":0", kGnome},
       DesktopBackend::GnomeWayland, {}},
      {"Wayland without either interface", {"wayland-0", "wayland", ":0", kNeither}, DesktopBackend::None,
       {kMutterScreenCastName, kMutterRemoteDesktopName}},
      {"Wayland with screen cast only", {"wayland-0", "wayland", ":0", kScreenCastOnly}, DesktopBackend::None,
       {kMutterRemoteDesktopName}},
      {"Wayland with remote desktop only", {"wayland-0", "wayland", ":0", kRemoteDesktopOnly},
       DesktopBackend::None, {kMutterScreenCastName}},
      {"Wayland with no reachable session bus", {"wayland-0", "wayland", ":0", std::nullopt},
       DesktopBackend::None, {"session bus is unreachable", kMutterScreenCastName, kMutterRemoteDesktopName}},
  };
  for (const Case& c : cases) {
    // Labels every failure below with the case's description.
    SCOPED_TRACE(c.what);
    const DesktopBackendChoice choice = ChooseDesktopBackend(c.facts);
    EXPECT_EQ(choice.backend, c.backend);
    // A problem is expected exactly when names are listed; streaming it shows any unexpected text.
    EXPECT_EQ(choice.problem.empty(), c.problemNames.empty()) << choice.problem;
    for (const std::string& name : c.problemNames) EXPECT_NE(choice.problem.find(name), std::string::npos) << name;
    // With one interface missing, the present one must not be blamed: screen cast only expects the
    // remote desktop name and forbids the screen cast name.
    if (c.problemNames.size() == 1) {
      // Only the missing interface is named.
      const char* present = c.problemNames[0] == kMutterScreenCastName ? kMutterRemoteDesktopName
                                                                       : kMutterScreenCastName;
      EXPECT_EQ(choice.problem.find(present), std::string::npos) << choice.problem;
    }
    // The log line says which backend and why, with the facts it went by.
    const char* expectedName = c.backend == DesktopBackend::X11            ? "X11"
                               : c.backend == DesktopBackend::GnomeWayland ? "GNOME Wayland"
                                                                           : "none";
    // Maps the expected backend to the name the log line must contain, "none" when no backend
    // fits.
    EXPECT_NE(choice.logLine.find(std::string("desktop backend: ") + expectedName), std::string::npos)
        << choice.logLine;
    EXPECT_NE(choice.logLine.find("XDG_SESSION_TYPE"), std::string::npos) << choice.logLine;
    if (!choice.problem.empty()) {
      // The problem is repeated verbatim in the log line.
      EXPECT_NE(choice.logLine.find(choice.problem), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace morvanta

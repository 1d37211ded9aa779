/*
 * Turns the session facts into a backend, a problem text and a log line. A session that is not
 * Wayland gets X11 straight away. A Wayland session gets GNOME Wayland only when the bus offers
 * both Mutter names; otherwise it gets None, with a problem naming the missing names. The
 * environment summary is added to every log line.
 */
#include "platform/desktop_backend_choice.h"

#include <algorithm>

namespace morvanta {
namespace {

bool Offers(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An empty value shows as unset and any other value is quoted, so DISPLAY ":0" appears as ":0" in
// quotes.
std::string Quoted(const std::string& value) { return value.empty() ? "unset" : "\"" + value + "\""; }

}  // namespace

DesktopBackendChoice ChooseDesktopBackend(const DesktopSessionFacts& facts) {
  const std::string env = "XDG_SESSION_TYPE " + Quoted(facts.sessionType) + ", WAYLAND_DISPLAY " +
                          Quoted(facts.waylandDisplay) + ", DISPLAY " + Quoted(facts.display);
  // WAYLAND_DISPLAY "wayland-0" with XDG_SESSION_TYPE unset counts as Wayland; the same display
  // with "x11" does not.
  const bool wayland =
      facts.sessionType == "wayland" || (!facts.waylandDisplay.empty() && facts.sessionType != "x11");
  if (!wayland) {
    return {DesktopBackend::X11, {}, "[platform] desktop backend: X11 (not a Wayland session; " + env + ")"};
  }

  std::vector<std::string> missing;
  if (!facts.busNames) {
    // An unreachable bus counts both names as missing.
    missing = {kMutterScreenCastName, kMutterRemoteDesktopName};
  } else {
    for (const char* name : {kMutterScreenCastName, kMutterRemoteDesktopName})
      if (!Offers(*facts.busNames, name)) missing.push_back(name);
  }
  if (missing.empty()) {
    return {DesktopBackend::GnomeWayland, {},
            "[platform] desktop backend: GNOME Wayland (a Wayland session whose session bus offers " +
                std::string(kMutterScreenCastName) + " and " + kMutterRemoteDesktopName + "; " + env + ")"};
  }
  std::string names = missing[0];
  // missing holds one or two names; two are joined with "and".
  if (missing.size() == 2) names += " and " + missing[1];
  const std::string where = facts.busNames ? "the session bus does not offer " : "the session bus is unreachable, so no ";
  const std::string problem =
      "this Wayland desktop offers no screen-sharing interface (" + where + names + ")";
  return {DesktopBackend::None, problem, "[platform] desktop backend: none: " + problem + "; " + env};
}

}  // namespace morvanta

#pragma once
// The monitor list the viewer gets ("mons:", control_messages.h).
#include <string>

#include "core/json.h"
#include "host/monitor_registry.h"

namespace morvanta {

// {"cur":n,"list":[{"h":..,"i":..,"name":..,"primary":..,"w":..,"x":..,"y":..}, ...]}
// (keys in ascending order once written compact), one entry per monitor in
// enumeration order.
Json MonitorListDocument(const MonitorRegistry::Snapshot& snapshot);
// The whole control text: "mons:" + the compact document.
std::string MonitorListMessage(const MonitorRegistry::Snapshot& snapshot);

}  // namespace morvanta

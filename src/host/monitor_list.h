#pragma once
// The "mons:" control message: the published monitor list for the viewer.
#include <string>

#include "host/monitor_registry.h"

namespace morvanta {

// "mons:" + compact JSON {"cur":n,"list":[{"h":..,"i":..,"name":..,"primary":..,"w":..,"x":..,"y":..}, ...]}
// with keys in ascending order, one entry per monitor in enumeration order.
std::string MonitorListMessage(const MonitorRegistry::Snapshot& snapshot);

}  // namespace morvanta

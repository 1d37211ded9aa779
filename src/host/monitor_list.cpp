/*
 * Builds the viewer's monitor list from one registry snapshot, so the list and the current index
 * come from the same publication.
 */
#include "host/monitor_list.h"

#include "peer/control_messages.h"

namespace morvanta {

Json MonitorListDocument(const MonitorRegistry::Snapshot& snapshot) {
  Json list = Json::array();
  for (size_t i = 0; i < snapshot.list.size(); ++i) {
    const MonitorInfo& m = snapshot.list[i];
    // i is the entry's position in the list, the index a monitor request names. w and h come from
    // the rect.
    list.push_back(Json{{"i", i},
                        {"name", m.name},
                        {"x", m.rect.left},
                        {"y", m.rect.top},
                        {"w", m.rect.Width()},
                        {"h", m.rect.Height()},
                        {"primary", m.primary}});
  }
  return Json{{"cur", snapshot.current}, {"list", std::move(list)}};
}

std::string MonitorListMessage(const MonitorRegistry::Snapshot& snapshot) {
  return control::MonitorListText(MonitorListDocument(snapshot));
}

}  // namespace morvanta

// A verified control text in either role. The first byte picks the role (even:
// host, odd: viewer), the rest is the text.
//
// Beyond not crashing: "mon:" carries the number strtoll reads from it (kept
// within int64 either way); a host problem ("err:") is cut to its limit; the
// monitor list of "mons:" written again by the host's writer reads the same,
// and the viewer's monitor menu has one entry per monitor.
#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "host/monitor_list.h"
#include "peer/control_dispatch.h"
#include "viewer/monitor_menu.h"

using namespace morvanta;

namespace {

struct HostRecorder final : HostControlHandler {
  int calls = 0;
  std::optional<int64_t> monitor;
  void OnKeyFrameRequest() override { ++calls; }
  void OnDecodeFailure() override { ++calls; }
  void OnStillSupport() override { ++calls; }
  void OnMonitorRequest(int64_t index) override {
    ++calls;
    monitor = index;
  }
};

struct ViewerRecorder final : ViewerControlHandler {
  std::optional<std::string> problem;
  std::optional<Json> list;
  int32_t current = 0;
  void OnHostProblem(std::string text) override { problem = std::move(text); }
  void OnHostMonitors(Json l, int32_t c) override {
    list = std::move(l);
    current = c;
  }
};

// What the C library reads from the same text, within the range the parser keeps.
int64_t Reference(std::string_view text) {
  const std::string copy(text.substr(0, text.find('\0')));
  errno = 0;
  const long long v = std::strtoll(copy.c_str(), nullptr, 10);
  constexpr long long kMax = std::numeric_limits<int64_t>::max();
  if (v < -kMax) return -kMax;
  return v;
}

void Host(std::string_view text) {
  HostRecorder h;
  DispatchHostControl(text, h);
  FUZZ_CHECK(h.calls <= 1);
  if (text.substr(0, 4) == "mon:") {
    FUZZ_CHECK(h.monitor.has_value());
    const std::string_view number = text.substr(4);
    FUZZ_CHECK(*h.monitor == ParseLeadingInteger(number));
    FUZZ_CHECK(*h.monitor == Reference(number));
    // Written back in decimal it reads the same.
    FUZZ_CHECK(ParseLeadingInteger(std::to_string(*h.monitor)) == *h.monitor);
  }
}

void Viewer(std::string_view text) {
  ViewerRecorder v;
  DispatchViewerControl(text, v);
  if (v.problem) {
    FUZZ_CHECK(text.substr(0, 4) == "err:");
    FUZZ_CHECK(v.problem->size() <= kMaxHostProblem);
    FUZZ_CHECK(text.substr(4, v.problem->size()) == *v.problem);
  }
  if (!v.list) return;
  FUZZ_CHECK(text.substr(0, 5) == "mons:" && v.list->is_array());
  const auto items = MonitorMenuItems(*v.list, v.current);
  FUZZ_CHECK(items.size() == std::max<size_t>(v.list->size(), 1) + 2);
  (void)NextMonitor(v.current, v.list->size());

  // The monitors as the host would describe them, sent again, read the same.
  MonitorRegistry::Snapshot snapshot;
  snapshot.current = v.current;
  for (const auto& e : *v.list) {
    MonitorInfo m;
    if (e.is_object()) {
      m.name = GetString(e, "name");
      m.primary = GetBool(e, "primary", false);
      m.rect.left = GetInt32(e, "x", 0) % 1000000;
      m.rect.top = GetInt32(e, "y", 0) % 1000000;
      m.rect.right = m.rect.left + (GetInt32(e, "w", 0) & 0xFFFF);
      m.rect.bottom = m.rect.top + (GetInt32(e, "h", 0) & 0xFFFF);
    }
    snapshot.list.push_back(m);
  }
  ViewerRecorder w;
  DispatchViewerControl(MonitorListMessage(snapshot), w);
  FUZZ_CHECK(w.list && w.list->size() == snapshot.list.size() && w.current == v.current);
  for (size_t i = 0; i < snapshot.list.size(); ++i) {
    const Json& e = (*w.list)[i];
    const MonitorInfo& m = snapshot.list[i];
    FUZZ_CHECK(GetString(e, "name") == m.name && GetBool(e, "primary", !m.primary) == m.primary);
    FUZZ_CHECK(GetInt32(e, "x", -1) == m.rect.left && GetInt32(e, "y", -1) == m.rect.top);
    FUZZ_CHECK(GetInt32(e, "w", -1) == m.rect.Width() && GetInt32(e, "h", -1) == m.rect.Height());
    FUZZ_CHECK(GetInt64(e, "i", -1) == static_cast<int64_t>(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size - 1 > kMaxControlMessage) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    Host(text);
  else
    Viewer(text);
  return 0;
}

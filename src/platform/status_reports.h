#pragma once
// The viewer's status reports to the app that started it. The app listens on
// a per-user local socket named after its process id; the viewer sends one
// length-prefixed UTF-8 text per report and waits at most a second for the
// app to take it, so a hung app never holds the viewer up for longer.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace morvanta {

class StatusReportListener {
 public:
  virtual ~StatusReportListener() = default;
};

// Starts listening for reports to this process. `onReport` runs on the
// listener's own thread (window code hops to the UI thread from there).
// Only processes of the same user are heard. nullptr with `error` set on failure.
std::unique_ptr<StatusReportListener> ListenForStatusReports(std::function<void(std::string text)> onReport,
                                                             std::string& error);

// Sends one report to the app with process id `appPid`. False when the app
// could not be reached or did not take the report within `timeout`.
bool SendStatusReport(unsigned long long appPid, std::string_view text,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace morvanta

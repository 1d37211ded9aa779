/*
 * Routes one verified control text to the matching method of the host's or the viewer's handler.
 * Whole texts are compared for equality, and prefixed texts have their argument parsed here.
 * Anything unmatched is logged; nothing is kept between calls.
 */
#include "peer/control_dispatch.h"

#include <limits>
#include <string>
#include <utility>

#include "core/log.h"
#include "peer/control_messages.h"

namespace morvanta {
namespace {

void LogUnknown(std::string_view text) { Log("[dc] recv: " + std::string(text)); }

}  // namespace

void DispatchHostControl(std::string_view text, HostControlHandler& handler) {
  if (text == control::kKeyFrame) {
    handler.OnKeyFrameRequest();
  } else if (text == control::kDecodeFailure) {
    handler.OnDecodeFailure();
  } else if (text == control::kStillSupport) {
    handler.OnStillSupport();
  } else if (control::HasPrefix(text, control::kMonitorRequest)) {
    // The index is read atol-style after the prefix: "mon:2" gives 2, while "mon:" or "mon:x"
    // gives 0, and a negative index is passed on as read.
    handler.OnMonitorRequest(ParseLeadingInteger(text.substr(control::kMonitorRequest.size())));
  } else {
    LogUnknown(text);
  }
}

void DispatchViewerControl(std::string_view text, ViewerControlHandler& handler) {
  if (text == control::kKeyFrame) {
    // A key-frame request concerns only the host's stream loop.
    return;
  }
  if (control::HasPrefix(text, control::kHostProblem)) {
    // The count argument keeps at most kMaxHostProblem characters of the problem; a bare "err:"
    // gives an empty problem.
    handler.OnHostProblem(std::string(text.substr(control::kHostProblem.size(), kMaxHostProblem)));
  } else if (control::HasPrefix(text, control::kMonitorList)) {
    auto doc = ParseJsonObject(text.substr(control::kMonitorList.size()));
    // A text whose JSON does not parse into an object is dropped without a log line.
    if (!doc) return;
    Json list = Json::array();
    // A missing or non-array "list" is passed on as an empty array, and 0 is the default for
    // "cur".
    if (auto it = doc->find("list"); it != doc->end() && it->is_array()) list = *it;
    handler.OnHostMonitors(std::move(list), GetInt32(*doc, "cur", 0));
  } else {
    LogUnknown(text);
  }
}

int64_t ParseLeadingInteger(std::string_view text) {
  size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests value*10+digit <= kMax without overflowing: with value 922337203685477580, digit 7
    // still fits (giving kMax exactly) but digit 8 saturates.
    if (value > (kMax - digit) / 10) {
      value = kMax;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace morvanta

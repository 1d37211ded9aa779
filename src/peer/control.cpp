/*
 * Implements HostView's locked accessors and an atol-style integer parser. The monitor list and
 * the problem text each have their own mutex and are returned by value, so readers on other
 * threads get a whole value. Reset empties both and clears the key request flag.
 */
#include "peer/control.h"

#include <limits>

namespace morvanta {

HostView::Monitors HostView::HostMonitors() const {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  return monitors_;
}

void HostView::SetHostMonitors(Json list, int32_t current) {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  monitors_.list = std::move(list);
  monitors_.current = current;
}

std::string HostView::HostProblem() const {
  std::lock_guard<std::mutex> lock(problemMutex_);
  return problem_;
}

void HostView::SetHostProblem(std::string text) {
  std::lock_guard<std::mutex> lock(problemMutex_);
  problem_ = std::move(text);
}

void HostView::Reset() {
  SetHostMonitors(Json::array(), 0);
  SetHostProblem({});
  keyRequested = false;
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
    // Checks before multiplying so the value saturates at INT64_MAX: "99999999999999999999" yields
    // 9223372036854775807.
    if (value > (kMax - digit) / 10) {
      value = kMax;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace morvanta

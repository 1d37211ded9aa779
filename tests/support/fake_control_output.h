/*
 * FakeControlOutput implements ControlOutput by keeping every accepted text, in order, under a
 * mutex, so a test can read Sent or count one text while other threads send.
 */
#pragma once
// A control channel for the control writers: records what was sent.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "peer/control_writer.h"

namespace morvanta {

class FakeControlOutput final : public ControlOutput {
 public:
  bool ControlOpen() const override { return open; }
  bool SendControl(std::string_view text) override {
    if (!open) return false;
    std::lock_guard lock(mutex_);
    sent_.emplace_back(text);
    return true;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int Count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& s : sent_) n += s == text ? 1 : 0;
    return n;
  }

  // False makes ControlOpen false and makes SendControl refuse without recording.
  bool open = true;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

}  // namespace morvanta

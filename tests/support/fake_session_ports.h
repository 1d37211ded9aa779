/*
 * RecordingSignals keeps each signalling text it is given and always reports success. RecordingUi
 * keeps status reports and verification codes and counts session ends. The lists are guarded by a
 * mutex, and the getters return copies, so a test can read them while session threads still write.
 */
#pragma once
// Recording stand-ins for what a process gives its session: the signalling
// sender and the session UI.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "peer/session_ports.h"

namespace morvanta::testing {

class RecordingSignals final : public SignalSender {
 public:
  bool SendSignal(const std::string& json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(json);
    return true;
  }
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

class RecordingUi final : public SessionUi {
 public:
  // Atomic, so it needs no lock.
  void PostSessionEnd() override { ++sessionEnds; }
  void ReportStatus(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(text);
  }
  void ShowVerified(const std::string& code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(code);
  }
  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<std::string> Codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

  std::atomic<int> sessionEnds{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<std::string> codes_;
};

}  // namespace morvanta::testing

#pragma once
// The clipboard sync's view of a session link: verification, the app's
// "session active" gate, the "clip" channel slot, and a poster to the UI
// thread that the process's run supplies.
#include <functional>
#include <memory>

#include "clipboard/clip_sync.h"
#include "core/role.h"
#include "peer/session_link.h"

namespace morvanta {

using UiPoster = std::function<void(std::function<void()> task)>;

class LinkClipSession final : public ClipSyncSession {
 public:
  // The link may go first at process exit: then the session reads as ended.
  LinkClipSession(std::weak_ptr<SessionLink> link, Role role, UiPoster post)
      : link_(std::move(link)), role_(role), post_(std::move(post)) {}

  bool PeerVerified() const override {
    auto link = link_.lock();
    return link && link->PeerVerified();
  }
  bool SessionActive() const override {
    if (role_ == Role::Viewer) return true;
    auto link = link_.lock();
    return link && link->State().Active();
  }
  std::shared_ptr<rtc::DataChannel> ClipChannel() const override {
    auto link = link_.lock();
    return link ? link->State().Clip() : nullptr;
  }
  void PostToUi(std::function<void()> task) override {
    if (post_) post_(std::move(task));
  }

 private:
  const std::weak_ptr<SessionLink> link_;
  const Role role_;
  const UiPoster post_;
};

}  // namespace morvanta

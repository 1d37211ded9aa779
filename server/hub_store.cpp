/*
 * Keeps the viewers each host has accepted, with the time of each accept, for the single-instance
 * store. Each host's list stays ordered from least to most recently accepted, so the front entry
 * is the one evicted.
 */
#include "server/hub_store.h"

#include <algorithm>

namespace morvanta::server {

bool LocalHubStore::IsTrusted(const std::string& viewer, const std::string& host, int64_t nowUnix,
                              int64_t trustSeconds) {
  auto it = trusted_.find(host);
  if (it == trusted_.end()) return false;
  for (const auto& [id, at] : it->second) {
    if (id == viewer) return nowUnix - at < trustSeconds;
  }
  return false;
}

void LocalHubStore::Trust(const std::string& viewer, const std::string& host, int64_t nowUnix) {
  auto& list = trusted_[host];
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == viewer; });
  if (it != list.end()) list.erase(it);
  // Re-trusting a listed viewer only moves it to the back. A ninth new viewer evicts the front
  // entry.
  if (list.size() >= kTrustedPerHost) list.erase(list.begin());
  list.emplace_back(viewer, nowUnix);
}

}  // namespace morvanta::server

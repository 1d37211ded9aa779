/*
 * Decides how long an asker must wait before another password attempt against a host, and records
 * each wrong one. Three windowed counters live in store_: the viewer-host pair counts 1 per
 * failure, while the network-host pair and the host alone count points, youngWeight each for a
 * young asker. BlockedForMs returns the longest wait among the limits that apply.
 */
#include "server/wrong_password_throttle.h"

#include <algorithm>

namespace morvanta::server {
namespace {

// Keys in the store: "p:viewer>host", "n:network>host" (points), "h:host" (points).
std::string PairKey(const std::string& from, const std::string& host) {
  return from + ">" + host;
}

}  // namespace

int64_t WrongPasswordThrottle::BlockedForMs(const PasswordAsker& asker, const std::string& host,
                                            HubTime now) const {
  std::string pairKey = "p:" + PairKey(asker.id, host);
  int64_t blocked = store_.MsUntilBelow(pairKey, rules_.perViewer, now);
  // A trusted viewer-host pair faces only its own pair limit; network and host points are skipped.
  if (store_.IsTrusted(asker.id, host, now.unixSec, rules_.trustSeconds)) return blocked;
  std::string netKey = "n:" + PairKey(asker.network, host);
  blocked = std::max(blocked, store_.MsUntilBelow(netKey, rules_.perNetwork, now));
  std::string hostKey = "h:" + host;
  int hostPoints = store_.Sum(hostKey, now);
  if (hostPoints >= rules_.perHost) {
    // With perHost 20 and the host at 25 points, a clean asker's limit is 40, so MsUntilBelow
    // gives 0 and no host block applies.
    bool clean = !asker.young && store_.Sum(pairKey, now) == 0 && store_.Sum(netKey, now) == 0;
    int limit = clean ? 2 * rules_.perHost : rules_.perHost;
    blocked = std::max(blocked, store_.MsUntilBelow(hostKey, limit, now));
  }
  return blocked;
}

void WrongPasswordThrottle::RecordWrongPassword(const PasswordAsker& asker, const std::string& host,
                                                HubTime now) {
  int points = asker.young ? rules_.youngWeight : 1;
  store_.AddEvent("p:" + PairKey(asker.id, host), 1, now);
  store_.AddEvent("n:" + PairKey(asker.network, host), points, now);
  store_.AddEvent("h:" + host, points, now);
}

}  // namespace morvanta::server

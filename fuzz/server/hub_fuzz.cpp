// Drives the hub with a random sequence of socket events: opens, closes, time
// passing, and messages that are either raw bytes or well-formed signalling
// messages with random fields (so that pairing and sessions are reached).
// Checks that everything the hub sends is a JSON object within the size limit
// and goes to a socket that is open.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <set>

#include "core/json.h"
#include "server/hub.h"

using namespace morvanta;
using namespace morvanta::server;

namespace {

// Only the three nine-digit ids not starting with '4' pass the verifier below; "400000004" fails
// on its first digit, and "12345" and "" fail on length.
const char* const kIds[] = {"100000001", "200000002", "300000003", "400000004", "12345", ""};
const char* const kTypes[] = {"hello",   "auth-challenge", "auth-proof", "auth-fail", "accept",   "reject",
                              "offer",   "answer",         "candidate",  "f-offer",   "f-answer", "f-candidate",
                              "path",    "ice",            "error",      "peer-left", "",         "registered"};

// Aborts so that libFuzzer reports the input, but unlike FUZZ_CHECK it prints nothing about which
// property failed.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The flood and wrong-password limits are set low enough for a short input to reach them.
  HubLimits limits;
  limits.floodLimit = 40;
  limits.wrongPasswordLimit = 2;
  limits.hostWrongPasswordLimit = 3;
  IceConfig ice;
  ice.stunUrls = {"stun:s.example"};
  ice.turnUrls = {"turn:t.example:3478"};
  ice.filesStunUrls = {"stun:f.example"};
  ice.turnSecret = "k";
  // Accepts a device only when its id has nine characters, does not start with '4' and its secret
  // is "s" followed by the id.
  Hub hub(limits, ice, [](std::string_view id, std::string_view secret, int64_t& createdUnix) {
    createdUnix = 1690000000;
    return id.size() == 9 && id[0] != '4' && secret == "s" + std::string(id);
  });
  HubTime now{1000, 1700000000};
  // Holds the ids opened and not yet closed; each outgoing action must name one of them.
  std::set<ConnId> open;
  ConnId nextId = 1;
  std::vector<HubAction> out;

  while (in.remaining_bytes() > 0) {
    out.clear();
    // Events go to ids 1 to 8, so connections opened after the eighth never receive messages or
    // closes.
    ConnId conn = static_cast<ConnId>(in.ConsumeIntegralInRange<int>(1, 8));
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {
        ConnId id = nextId++;
        hub.Open(id, in.ConsumeBool() ? Role::Host : Role::Viewer, in.PickValueInArray(kIds), now);
        open.insert(id);
        break;
      }
      case 1: {
        std::string text = in.ConsumeRandomLengthString(512);
        hub.Receive(conn, Incoming::Text, text, now, out);
        break;
      }
      case 2:
      // Two of the seven cases build well-formed messages, so they come twice as often as raw
      // text.
      case 3: {
        Json msg{{"type", in.PickValueInArray(kTypes)}};
        std::string dev = in.PickValueInArray(kIds);
        if (in.ConsumeBool()) msg["dev"] = dev;
        if (in.ConsumeBool()) msg["secret"] = in.ConsumeBool() ? "s" + dev : in.ConsumeRandomLengthString(8);
        if (in.ConsumeBool()) msg["from"] = in.PickValueInArray(kIds);
        if (in.ConsumeBool()) msg["sdp"] = in.ConsumeRandomLengthString(32);
        if (in.ConsumeBool()) msg["filesIceServers"] = Json::array({1, 2});
        if (in.ConsumeBool()) msg["nv"] = in.ConsumeIntegral<int>();
        hub.Receive(conn, Incoming::Text, DumpCompact(msg), now, out);
        break;
      }
      case 4:
        hub.Receive(conn, in.ConsumeBool() ? Incoming::Binary : Incoming::Oversized, "", now, out);
        break;
      case 5:
        hub.Closed(conn, now, out);
        // The erase happens before the actions are checked, so an action that Closed addresses to
        // the closing socket fails the check.
        open.erase(conn);
        break;
      case 6:
        now.monoMs += in.ConsumeIntegralInRange<int64_t>(0, 400000);
        // Unix time follows the monotonic clock; for example monoMs 401000 gives unixSec
        // 1700000401.
        now.unixSec = 1700000000 + now.monoMs / 1000;
        hub.Tick(now, out);
        break;
    }
    for (const auto& a : out) {
      Check(open.count(a.conn) == 1);
      if (a.kind == HubAction::Kind::Send) {
        Check(a.text.size() <= limits.maxMessageBytes);
        auto j = ParseJsonObject(a.text);
        Check(j.has_value() && HasString(*j, "type"));
        // An auth-proof must always name its sender in "from".
        Check(!(GetString(*j, "type") == "auth-proof" && !HasString(*j, "from")));
      }
    }
    Check(hub.HostCount() <= hub.ConnectionCount());
    Check(hub.ViewerCount() <= hub.ConnectionCount());
  }
  return 0;
}

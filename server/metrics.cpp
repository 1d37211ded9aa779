/*
 * Renders the hub's counters, the network layer's atomic counters and a snapshot of connection
 * gauges as Prometheus text. Family writes the HELP and TYPE header of one metric family, and
 * Sample writes one sample line. RenderMetrics calls them in sequence into a single string, each
 * header directly before its samples. The atomic counters are read with load() one at a time, so
 * the text is not one simultaneous snapshot of them.
 */
#include "server/metrics.h"

namespace morvanta::server {
namespace {

// Appends "# HELP name help" and "# TYPE name type", each followed by a newline. The texts are
// written exactly as given, so callers pass fixed strings.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Writes name, optional {labels}, a space and the value. The braces are left out when labels is
// null or empty. For example, name x, labels role="host" and value 3 give x{role="host"} 3. labels
// must already be a complete label list.
void Sample(std::string& out, const char* name, const char* labels, uint64_t value) {
  out += name;
  if (labels && *labels) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

std::string RenderMetrics(const HubCounters& hub, const ConnectionGauges& g, const NetCounters& net) {
  std::string o;
  Family(o, "morvanta_connections", "gauge", "Open WebSocket connections by role.");
  Sample(o, "morvanta_connections", "role=\"host\"", g.hosts);
  Sample(o, "morvanta_connections", "role=\"viewer\"", g.viewers);
  // What remains of the connection count after hosts and viewers: total 10, hosts 4 and viewers 5
  // give 1.
  Sample(o, "morvanta_connections", "role=\"pending\"", g.total - g.hosts - g.viewers);

  Family(o, "morvanta_sockets", "gauge", "Accepted sockets, by phase.");
  Sample(o, "morvanta_sockets", "phase=\"all\"", g.sockets);
  // all counts every accepted socket. before_upgrade is the number still in the pending book,
  // which "all" includes.
  Sample(o, "morvanta_sockets", "phase=\"before_upgrade\"", g.pending);

  Family(o, "morvanta_messages_relayed_total", "counter", "Signalling messages relayed between partners.");
  Sample(o, "morvanta_messages_relayed_total", "", hub.relayed);

  Family(o, "morvanta_messages_dropped_total", "counter", "Received messages dropped, by reason.");
  Sample(o, "morvanta_messages_dropped_total", "reason=\"oversized\"", hub.droppedOversized);
  Sample(o, "morvanta_messages_dropped_total", "reason=\"binary\"", hub.droppedBinary);
  Sample(o, "morvanta_messages_dropped_total", "reason=\"malformed\"", hub.droppedMalformed);
  Sample(o, "morvanta_messages_dropped_total", "reason=\"not_allowed\"", hub.droppedNotAllowed);

  Family(o, "morvanta_registrations_total", "counter", "Identities issued by POST /register.");
  Sample(o, "morvanta_registrations_total", "", net.registrations.load());
  Family(o, "morvanta_registration_failures_total", "counter", "Registrations that failed in the store.");
  Sample(o, "morvanta_registration_failures_total", "", net.registrationFailures.load());

  Family(o, "morvanta_rejects_total", "counter", "Refused hellos and connection attempts, by reason.");
  Sample(o, "morvanta_rejects_total", "reason=\"hello\"", hub.helloRefused);
  Sample(o, "morvanta_rejects_total", "reason=\"hello_timeout\"", hub.helloTimeouts);
  Sample(o, "morvanta_rejects_total", "reason=\"offline\"", hub.offline);
  Sample(o, "morvanta_rejects_total", "reason=\"busy\"", hub.busy);
  Sample(o, "morvanta_rejects_total", "reason=\"wrong_password\"", hub.wrongPassword);
  Sample(o, "morvanta_rejects_total", "reason=\"denied\"", hub.denied);
  Sample(o, "morvanta_rejects_total", "reason=\"blocked\"", hub.blocked);

  Family(o, "morvanta_rate_limited_total", "counter", "Requests answered with HTTP 429, by endpoint.");
  Sample(o, "morvanta_rate_limited_total", "endpoint=\"ws\"", net.rateLimitedHandshakes.load());
  Sample(o, "morvanta_rate_limited_total", "endpoint=\"register\"", net.rateLimitedRegistrations.load());

  Family(o, "morvanta_disconnects_total", "counter", "Sockets closed by the server, by reason.");
  Sample(o, "morvanta_disconnects_total", "reason=\"replaced\"", hub.replaced);
  Sample(o, "morvanta_disconnects_total", "reason=\"pairing_replaced\"", hub.pairingsReplaced);
  Sample(o, "morvanta_disconnects_total", "reason=\"pairing_timeout\"", hub.pairingTimeouts);
  Sample(o, "morvanta_disconnects_total", "reason=\"flood\"", hub.floodDisconnects);
  Sample(o, "morvanta_disconnects_total", "reason=\"slow\"", net.slowDisconnects.load());
  Sample(o, "morvanta_disconnects_total", "reason=\"capacity\"", net.refusedOverCapacity.load());
  Sample(o, "morvanta_disconnects_total", "reason=\"pending_cap\"", net.droppedPending.load());
  Sample(o, "morvanta_disconnects_total", "reason=\"handshake_timeout\"", net.pendingTimeouts.load());

  Family(o, "morvanta_sessions_total", "counter", "Connection attempts accepted by a host.");
  Sample(o, "morvanta_sessions_total", "", hub.sessions);

  // Several instances: what this one routed to and received from the others.
  Family(o, "morvanta_instance_info", "gauge", "This instance's name.");
  // The instance name may hold any character. Quote, backslash and newline are dropped rather than
  // escaped so the label stays parseable; a name a"b appears as ab.
  std::string label = "instance=\"";
  for (char ch : g.instance) {
    if (ch != '"' && ch != '\\' && ch != '\n') label += ch;
  }
  label += '"';
  // An info-style gauge: the value is always 1 and the information sits in the label.
  Sample(o, "morvanta_instance_info", label.c_str(), 1);
  Family(o, "morvanta_viewers_routed_total", "counter", "Viewers whose host was on another instance.");
  Sample(o, "morvanta_viewers_routed_total", "", hub.routedViewers);
  Family(o, "morvanta_viewers_from_other_instances", "gauge", "Viewers on other instances paired with hosts here.");
  // This gauge is a current count of viewers elsewhere paired with hosts here. The routed counter
  // above is a running total in the opposite direction.
  Sample(o, "morvanta_viewers_from_other_instances", "", g.routedViewers);
  Family(o, "morvanta_instance_messages_total", "counter", "Messages between instances, by direction.");
  Sample(o, "morvanta_instance_messages_total", "direction=\"sent\"", hub.crossInstanceSent);
  Sample(o, "morvanta_instance_messages_total", "direction=\"received\"", hub.crossInstanceReceived);
  Family(o, "morvanta_instance_lost_total", "counter", "Connections ended because their other instance stopped.");
  Sample(o, "morvanta_instance_lost_total", "", hub.instanceLost);
  return o;
}

}  // namespace morvanta::server

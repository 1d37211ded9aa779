#pragma once
// The two ends of a session, one vocabulary for the program and the server:
// the host shares its desktop, the viewer sees and controls it. The
// signalling socket (`role=host|viewer`), the verification MACs and the
// server's log name them by RoleText.
namespace morvanta {

enum class Role { Host, Viewer };

constexpr const char* RoleText(Role role) { return role == Role::Host ? "host" : "viewer"; }

}  // namespace morvanta

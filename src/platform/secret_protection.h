#pragma once
// Protection of a small secret for the current user on this machine. The
// blob does not open under another account or on another machine.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// Where this machine's id is read from: the first of these files whose first
// line is not empty.
struct MachineIdSource {
  std::vector<std::filesystem::path> files;
};

// /etc/machine-id, then /var/lib/dbus/machine-id.
MachineIdSource SystemMachineId();

// The protected blob (binary); empty on failure.
std::string ProtectString(std::string_view plain, const MachineIdSource& machineId = SystemMachineId());
// The secret back; empty on failure (other user or machine, damaged data).
std::string UnprotectString(std::string_view blob, const MachineIdSource& machineId = SystemMachineId());

}  // namespace morvanta

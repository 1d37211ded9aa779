/*
 * Checks and builds an outgoing viewer launch. It strips a typed partner ID to its digits, returns
 * the text of the first failing check, turns the launch settings into argument words and reads the
 * view mode from the config file.
 */
#include "session/launcher.h"

#include <fstream>
#include <sstream>

#include "core/json.h"

namespace morvanta {

std::string NormalizePartnerId(std::string_view typed) {
  std::string out;
  for (char c : typed)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<std::string> CheckOutgoing(const std::string& partnerId, const std::string& ownId,
                                         const std::string& normalizedPassword, bool viewerRunning) {
  if (partnerId.size() != 9) return std::string("Partner ID must be 9 digits");
  // partnerId already has 9 digits here, so only an own ID of the same length can match it.
  if (ownId.size() == 9 && ownId == partnerId) return std::string("That is this PC's own ID");
  if (normalizedPassword.empty()) return std::string("Enter the partner's password");
  if (viewerRunning) return std::string("An outgoing session is already open");
  return std::nullopt;
}

std::vector<std::string> ViewerArguments(const ViewerLaunch& l) {
  std::vector<std::string> args = {"--connect", l.partnerId, "--from", l.ownId,
                                   "--notify", std::to_string(l.notifyHandle)};
  if (l.viewOnly) args.push_back("--viewonly");
  args.push_back(l.darkTheme ? "--dark" : "--light");
  args.push_back("--scale");
  args.push_back(l.scaleActual ? "actual" : "fit");
  if (l.forceRelay) args.push_back("--relay");
  return args;
}

bool ConfigSaysActualSize(const std::filesystem::path& configPath) {
  std::ifstream in(configPath, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = ParseJsonObject(text.str());
  if (!doc) return false;
  auto ui = doc->find("ui");
  if (ui == doc->end() || !ui->is_object()) return false;
  // A "ui" object with no "view_mode" gives the default "fit", so it also returns false.
  return GetString(*ui, "view_mode", "fit") == "actual";
}

}  // namespace morvanta

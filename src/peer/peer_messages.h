#pragma once
// The signalling messages the session connection sends: its descriptions, its
// candidates and the network path. Compact JSON with keys in ascending order.
#include <string>
#include <string_view>

namespace morvanta {

// {"sdp":...,"type":"offer"|"answer"}
std::string DescriptionMessage(std::string_view type, std::string_view sdp);
// {"candidate":...,"mid":...,"type":"candidate"}
std::string CandidateMessage(std::string_view candidate, std::string_view mid);
// {"path":"DIRECT"|"RELAY","type":"path"}
std::string PathMessage(std::string_view path);

}  // namespace morvanta

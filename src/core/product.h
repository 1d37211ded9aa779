#pragma once
// Build-time constants of the product, and the run-time overrides that let
// users (and our tests) point the program at their own server.
#include <string>

namespace morvanta {

inline constexpr const char kProductName[] = "Morvanta Remote";
inline constexpr const char kProductVersion[] = "0.7.4";
// Scheme and host only, no port, no path.
inline constexpr const char kSignallingBaseUrl[] = "wss://signal.morvanta.net";
// The product's web site: update manifest and downloads, and the About box link.
inline constexpr const char kWebSiteBaseUrl[] = "https://www.morvanta.net";

// kSignallingBaseUrl, or MORVANTA_SERVER when set (users host their own server).
std::string SignallingBaseUrl();
// kWebSiteBaseUrl, or MORVANTA_UPDATE_BASE when set.
std::string WebSiteBaseUrl();
// MORVANTA_CA_FILE: an extra trusted CA certificate (PEM), or empty.
std::string ExtraCaFile();

}  // namespace morvanta

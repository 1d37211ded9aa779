/*
 * Turns the argument list into LaunchSettings in one pass and stops at the first argument that
 * matches no option, while also collecting restartArguments.
 */
#include "app/options.h"

#include <limits>

#include "core/utf.h"

namespace morvanta {

namespace {

// A decimal number that fits 64 bits, digits only (no sign, no blanks).
bool ParseDecimal(const std::string& text, uint64_t& out) {
  // More than 20 digits cannot fit 64 bits; the check before each step keeps v * 10 + digit at or
  // below the maximum, so "18446744073709551615" parses and "18446744073709551616" fails at its
  // last digit.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  LaunchSettings& s = result.settings;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--updated") {
      s.restartArguments += u" \"";
      s.restartArguments += Utf8ToUtf16(a);
      s.restartArguments += u"\"";
    }
    // Takes the next argument by advancing i so that the loop skips it; at the end of the list it
    // yields an empty value without advancing.
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--updated") {
      s.updated = true;
    } else if (a == "--host") {
      // The app role is the default.
    } else if (a == "--connect" || a == "--id") {
      s.targetId = value();
    } else if (a == "--from") {
      s.fromId = value();
    } else if (a == "--notify") {
      uint64_t n = 0;
      // A bad value leaves notifyWindow at 0 and only sets the flag; a later valid --notify clears
      // it again.
      result.notifyInvalid = !ParseDecimal(value(), n);
      s.notifyWindow = n;
    } else if (a == "--relay") {
      s.forceRelay = true;
    } else if (a == "--viewonly") {
      s.viewOnly = true;
    } else if (a == "--dark") {
      s.darkTheme = true;
    } else if (a == "--light") {
      s.darkTheme = false;
    } else if (a == "--scale") {
      // Any other value, including a missing one, means fit.
      s.actualSize = value() == "actual";
    } else {
      result.ok = false;
      result.unknownOption = a;
      return result;
    }
  }
  return result;
}

}  // namespace morvanta

#pragma once
// Tests write signalling messages as JSON objects; the code under test takes
// them as the receiving socket does: serialised, then parsed.
#include <gtest/gtest.h>

#include "core/json.h"
#include "net/messages.h"

namespace morvanta::testing_support {

inline SigMessage Parsed(const Json& message) {
  SigMessage m;
  EXPECT_TRUE(ParseSignalMessage(message.dump(), m)) << message.dump();
  return m;
}

}  // namespace morvanta::testing_support

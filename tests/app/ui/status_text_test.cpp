/*
 * Checks the user-facing status, prompt and notice strings against exact expected text in two
 * table-driven tests. The first feeds partner and own IDs into each builder. It expects
 * nine-character IDs to be split into groups of three, other lengths to pass through unchanged,
 * and the received-file notice to keep the ID ungrouped. The second checks how RetryingStatus
 * picks its wording: a non-empty server error wins over any close reason, and otherwise the reason
 * maps to a phrase or to none. It also checks that the delay in milliseconds becomes whole seconds
 * rounded up.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/ui/notice.h"
#include "app/ui/prompt.h"
#include "session/status_text.h"

namespace morvanta {
namespace {

// Each case stores the builder's result already computed next to the wanted text, so one loop can
// compare every builder regardless of its arguments.
TEST(StatusText, TextsBuiltFromPartnerAndOwnIds) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Worked example: "123456789" becomes "123 456 789" while "12345" stays as it is. With
  // "connecting" no frame rate is shown, but RELAY with a rate of 0 still shows "0 fps", so a zero
  // rate alone does not hide it. OutgoingEndedStatus(true, ...) drops the detail text, while a
  // failure appends it.
  const Case cases[] = {
      {ReadyStatus("123456789"), "Ready - waiting for connections (ID 123 456 789)"},
      {RejectedPasswordStatus("987654321"), "Rejected a wrong password from 987 654 321"},
      {SessionEndedStatus("123456789"), "Ready - session with 123 456 789 ended"},
      // IDs that are not nine characters are shown as they are.
      {ReadyStatus("12345"), "Ready - waiting for connections (ID 12345)"},
      {BeingControlledStatus("123456789", "connecting", 0), "Being controlled by 123 456 789 - connecting"},
      {BeingControlledStatus("123456789", "DIRECT", 30), "Being controlled by 123 456 789 - DIRECT - 30 fps"},
      {BeingControlledStatus("123456789", "RELAY", 0), "Being controlled by 123 456 789 - RELAY - 0 fps"},
      {OutgoingStatus("555000111", "connecting..."), "Outgoing to 555 000 111: connecting..."},
      {OutgoingStatus("555000111", "verified - code 123456"), "Outgoing to 555 000 111: verified - code 123456"},
      {OutgoingEndedStatus(true, "connected - DIRECT"), "Ready - outgoing session closed"},
      {OutgoingEndedStatus(false, "partner is offline"), "Ready - outgoing session failed: partner is offline"},
      {IncomingPromptText("123456789"),
       "Partner 123 456 789 entered the correct password and wants to connect to this PC and control it."
       "\n\nAccept?"},
      {WrongPasswordNotice("123456789"), "A connection attempt from 123 456 789 used a wrong password."},
      // The received-file notice keeps the ID as stored.
      {FileReceivedNotice("123456789", "/home/a/Downloads/x.txt"),
       "Received file from 123456789:\n/home/a/Downloads/x.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Rounding up: 2400 ms and 2401 ms both give 3 s, 3000 gives 3 but 3001 gives 4, 1 ms gives 1 s,
// and 0 stays 0.
TEST(StatusText, ReconnectStatusPicksTheReasonAndRoundsSecondsUp) {
  struct Case {
    const char* serverError;
    const char* reason;
    int64_t delayMs;
    const char* want;
  };
  // "going away" yields no phrase of its own and reads like an empty reason; only "replaced" and
  // "http 429" add an explanation.
  const Case cases[] = {
      {"", "replaced", 300000, "Offline - this ID was opened on another PC or window - retrying in 300 s"},
      {"", "http 429", 60000, "Offline - server rate limit - retrying in 60 s"},
      {"", "", 3000, "Offline - retrying in 3 s"},
      {"", "going away", 2400, "Offline - retrying in 3 s"},
      {"", "", 2401, "Offline - retrying in 3 s"},
      {"", "", 3001, "Offline - retrying in 4 s"},
      {"", "", 1, "Offline - retrying in 1 s"},
      {"", "", 0, "Offline - retrying in 0 s"},
      // The server's own error wins over every close reason.
      {"unknown device", "replaced", 96000, "Server: unknown device - retrying in 96 s"},
      {"unknown device", "http 429", 120000, "Server: unknown device - retrying in 120 s"},
  };
  for (const Case& c : cases) {
    // The struct has no name field, so the reason and delay are streamed to identify the failing
    // row.
    EXPECT_EQ(RetryingStatus(c.serverError, c.reason, c.delayMs), c.want) << c.reason << " " << c.delayMs;
  }
}

}  // namespace
}  // namespace morvanta

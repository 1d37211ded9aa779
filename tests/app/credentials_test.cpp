/*
 * Checks how viewer credentials are handed over through environment variables.
 * TakeViewerCredentials keeps the password and the device secret only when each is non-empty and
 * within its limit in UTF-16 units (255 for the password, 127 for the secret). It removes both
 * variables whatever the outcome, so a child started afterwards sees neither.
 * ViewerCredentialsComplete then requires both values set and both IDs to be exactly nine digits.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/viewer_credentials.h"

// Declared here because posix_spawn below is handed the test process's own environment, the one
// TakeViewerCredentials has just emptied of both variables.
extern char** environ;

namespace morvanta {
namespace {

// Concatenates n copies of unit, so 255 copies of a two-byte character give 510 bytes but only 255
// UTF-16 units.
std::string Repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ViewerCredentials, ValuesAreBoundedInUtf16Units) {
  struct Case {
    const char* name;
    std::string password;
    std::string secret;
    bool passwordKept;
    bool secretKept;
  } cases[] = {
      {"ordinary", "abcd2345wxyz", std::string(64, 'a'), true, true},
      {"at the limits", std::string(255, 'p'), std::string(127, 's'), true, true},
      {"one unit over", std::string(256, 'p'), std::string(128, 's'), false, false},
      // U+00E9 is two UTF-8 bytes but one UTF-16 unit.
      {"two-byte characters count once", Repeat("\xc3\xa9", 255), Repeat("\xc3\xa9", 127), true, true},
      // U+1F600 needs two UTF-16 units.
      {"surrogate pairs count twice", Repeat("\xf0\x9f\x98\x80", 128), Repeat("\xf0\x9f\x98\x80", 64), false,
       false},
      {"empty", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv(kPasswordVariable, c.password.c_str(), 1);
    setenv(kSecretVariable, c.secret.c_str(), 1);
    // A fresh object for each case, so a value kept by an earlier case cannot satisfy a later
    // expectation.
    ViewerCredentials creds;
    TakeViewerCredentials(creds);
    EXPECT_EQ(creds.password, c.passwordKept ? c.password : "");
    EXPECT_EQ(creds.deviceSecret, c.secretKept ? c.secret : "");
    // Removed in every case, taken or not.
    EXPECT_EQ(getenv(kPasswordVariable), nullptr);
    EXPECT_EQ(getenv(kSecretVariable), nullptr);
  }
}

TEST(ViewerCredentials, ChildrenStartedLaterDoNotInheritThem) {
  setenv(kPasswordVariable, "abcd2345wxyz", 1);
  setenv(kSecretVariable, std::string(64, 'a').c_str(), 1);
  ViewerCredentials creds;
  TakeViewerCredentials(creds);
  ASSERT_FALSE(creds.password.empty());

  char tmpl[] = "/tmp/mr-env-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to the temporary file, which is read back only after waitpid
  // so the whole listing is there.
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  char env[] = "/usr/bin/env";
  char* argv[] = {env, nullptr};
  pid_t pid = -1;
  // environ is passed explicitly, so whatever the parent still holds is exactly what the child
  // inherits.
  ASSERT_EQ(posix_spawn(&pid, env, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fd);
  std::ifstream in(tmpl);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(tmpl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(all.find("PATH="), std::string::npos);  // the child did print its environment
  // Both variable names begin with KVX_, so one search covers them; the listing is printed on
  // failure.
  EXPECT_EQ(all.find("KVX_"), std::string::npos) << all;
}

TEST(ViewerCredentials, AllFourAreRequired) {
  struct Case {
    const char* name;
    const char* password;
    const char* secret;
    const char* from;
    const char* target;
    bool complete;
  } cases[] = {
      {"complete", "pw", "sec", "987654321", "123456789", true},
      {"no password", "", "sec", "987654321", "123456789", false},
      {"no secret", "pw", "", "987654321", "123456789", false},
      {"eight-digit from", "pw", "sec", "98765432", "123456789", false},
      {"ten-digit target", "pw", "sec", "987654321", "1234567890", false},
      {"grouped target", "pw", "sec", "987654321", "123 456 789", false},
      {"no from", "pw", "sec", "", "123456789", false},
      {"letters in from", "pw", "sec", "98765432x", "123456789", false},
  };
  for (const auto& c : cases) {
    ViewerCredentials creds;
    creds.password = c.password;
    creds.deviceSecret = c.secret;
    LaunchSettings settings;
    settings.fromId = c.from;
    settings.targetId = c.target;
    // Only exactly nine digits count as an ID: 98765432 and 1234567890 fail on length, and "123
    // 456 789" fails on its spaces.
    EXPECT_EQ(ViewerCredentialsComplete(creds, settings), c.complete) << c.name;
  }
}

}  // namespace
}  // namespace morvanta

/*
 * Tests how the app's config file is located, written, read back and repaired, each test in a
 * fresh temporary home owned by the fixture. The helpers reach the file through home_.configFile()
 * and either write raw text or read it back as text or parsed JSON. WriteRegisteredConfig produces
 * a genuine registered file through StoreIdentity and SaveConfig, so tests that need an identity
 * start from real stored data and change one thing. Most tests first set the file's contents, then
 * call a load or save function and inspect the file or the store it filled.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/config.h"
#include "core/base64.h"
#include "temp_home.h"

namespace morvanta {
namespace {

// Device secret for every registration here; the round-trip test checks that its clear text never
// appears in the written file.
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ConfigTest : public ::testing::Test {
 protected:
  // The parent directory is created first because the temporary home may not have it yet; binary
  // mode writes the text byte for byte.
  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(home_.configFile().parent_path());
    std::ofstream(home_.configFile(), std::ios::binary) << text;
  }
  // Raw bytes are read so tests can compare exact text, for example to prove that loading rewrote
  // nothing.
  std::string ReadConfig() {
    std::ifstream in(home_.configFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Json ReadConfigJson() { return Json::parse(ReadConfig()); }
  // A file with a valid identity, as a registration leaves it, plus `extra`
  // members written by hand.
  void WriteRegisteredConfig(const Json& extra = Json::object()) {
    // ASSERT_TRUE in a void helper returns only from the helper, so on failure the calling test
    // goes on with whatever file exists.
    ConfigStore store;
    std::string error;
    ASSERT_TRUE(StoreIdentity(store, "123456789", kSecret, 1700000000, error)) << error;
    ASSERT_TRUE(SaveConfig(store));
    Json doc = ReadConfigJson();
    // Assignment replaces whole top-level members, so an extra "ui" replaces the saved ui object
    // rather than merging into it.
    for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
    WriteConfig(doc.dump(2));
  }

  testing::TempHome home_;
};

TEST_F(ConfigTest, PathFollowsXdgAndFolderIsCreated) {
  // Calling ConfigPath alone must already create the folder.
  auto path = ConfigPath();
  EXPECT_EQ(path, home_.configFile());
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
}

TEST_F(ConfigTest, RegistrationRoundTripWritesSortedIndentedDocument) {
  ConfigStore store;
  store.ui.darkTheme = false;
  store.ui.windowX = -20;
  store.ui.windowY = 300;
  std::string error;
  ASSERT_TRUE(StoreIdentity(store, "123456789", kSecret, 1700000000, error)) << error;
  ASSERT_TRUE(SaveConfig(store));

  const std::string text = ReadConfig();
  // Keys in ascending byte order at both levels, indented by 2.
  std::vector<std::string> order = {"\n  \"created\": 1700000000", "\n  \"id\": \"123456789\"",
                                    "\n  \"secret_dpapi\": \"",      "\n  \"ui\": {",
                                    "\n    \"theme\": \"light\"",     "\n    \"view_mode\": \"fit\"",
                                    "\n    \"view_only_default\": false", "\n    \"window_x\": -20",
                                    "\n    \"window_y\": 300"};
  // Every piece starts with a newline and the text starts with "{", so the first find is above 0;
  // each later piece must lie strictly after the one before.
  size_t last = 0;
  for (const auto& piece : order) {
    size_t at = text.find(piece);
    ASSERT_NE(at, std::string::npos) << piece << "\n" << text;
    EXPECT_GT(at, last) << piece;
    last = at;
  }
  // The secret is never stored in clear.
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  // Exactly the five listed ui members, nothing more.
  EXPECT_EQ(ReadConfigJson()["ui"].size(), 5u);

  ConfigStore loaded;
  ASSERT_TRUE(LoadStoredIdentity(loaded, error)) << error;
  EXPECT_EQ(loaded.ownId, "123456789");
  EXPECT_EQ(loaded.deviceSecret, kSecret);
  EXPECT_FALSE(loaded.ui.darkTheme);
  EXPECT_EQ(loaded.ui.windowX, -20);
  EXPECT_EQ(loaded.ui.windowY, 300);
  // Loading writes nothing.
  EXPECT_EQ(ReadConfig(), text);
}

// Unknown top-level keys survive a save, but the unknown ui member "extra" is dropped; window_x
// and window_y, absent from the file, are written as kWindowNotPlaced, which the expected JSON
// shows as -2147483648.
TEST_F(ConfigTest, UnknownKeysSurviveAndUiIsRebuilt) {
  WriteRegisteredConfig(Json::parse(R"({"zz_custom": [1, {"b": 2}], "aa_note": "kept",
                                         "ui": {"theme": "light", "extra": 1, "view_mode": "actual"}})"));
  ConfigStore store;
  std::string error;
  ASSERT_TRUE(LoadStoredIdentity(store, error)) << error;
  store.ui.viewOnlyDefault = true;
  ASSERT_TRUE(SaveConfig(store));

  Json doc = ReadConfigJson();
  EXPECT_EQ(doc["zz_custom"], Json::parse(R"([1, {"b": 2}])"));
  EXPECT_EQ(doc["aa_note"], "kept");
  EXPECT_EQ(doc["id"], "123456789");
  EXPECT_EQ(doc["created"], 1700000000);
  EXPECT_EQ(doc["ui"], Json::parse(R"({"theme": "light", "view_mode": "actual", "view_only_default": true,
                                        "window_x": -2147483648, "window_y": -2147483648})"));
}

// Each ui member is judged on its own: theme is case-sensitive, so "Light" keeps the dark default;
// wrong types or values outside int32 (2147483648) give defaults, while 2147483647 is kept; a ui
// that is not an object gives all defaults.
TEST_F(ConfigTest, UiValuesOfWrongTypeReadAsDefaults) {
  struct Case {
    const char* ui;
    bool dark;
    bool viewOnly;
    int32_t x, y;
  } cases[] = {
      {R"({})", true, false, kWindowNotPlaced, kWindowNotPlaced},
      {R"({"theme": "light", "view_only_default": true, "window_x": 10, "window_y": -5})", false, true, 10, -5},
      {R"({"theme": "Light"})", true, false, kWindowNotPlaced, kWindowNotPlaced},
      {R"({"theme": 1, "view_only_default": "true", "window_x": "10", "window_y": 1.5})", true, false,
       kWindowNotPlaced, kWindowNotPlaced},
      {R"({"window_x": 2147483648, "window_y": -2147483649})", true, false, kWindowNotPlaced, kWindowNotPlaced},
      {R"({"window_x": 2147483647, "window_y": null})", true, false, 2147483647, kWindowNotPlaced},
      {R"("not an object")", true, false, kWindowNotPlaced, kWindowNotPlaced},
      {R"([1, 2])", true, false, kWindowNotPlaced, kWindowNotPlaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ui);
    ConfigStore store;
    store.ui.darkTheme = false;  // from the command line; the file decides
    store.appConfig = Json::object();
    store.appConfig["ui"] = Json::parse(c.ui);
    ApplyUiSettings(store);
    EXPECT_EQ(store.ui.darkTheme, c.dark);
    EXPECT_EQ(store.ui.viewOnlyDefault, c.viewOnly);
    EXPECT_EQ(store.ui.windowX, c.x);
    EXPECT_EQ(store.ui.windowY, c.y);
  }
}

// Each case fails to load; when the text still parses as an object it stays in appConfig, and its
// ui settings may then change the theme, which is why the theme is only checked otherwise.
TEST_F(ConfigTest, FilesWithoutUsableIdentity) {
  std::string secretB64;
  {
    WriteRegisteredConfig();
    // A genuine encoded secret, so each case below varies just one field of an otherwise valid
    // file.
    secretB64 = ReadConfigJson()["secret_dpapi"].get<std::string>();
  }
  struct Case {
    const char* name;
    std::string text;
    bool keepsDocument;  // an object: kept for the registration
  } cases[] = {
      {"damaged", R"({"id": "123456789", "secret_dpapi": )", false},
      {"not an object", R"(["123456789"])", false},
      {"empty", "", false},
      {"id of letters", R"({"id": "12345678a", "secret_dpapi": ")" + secretB64 + R"("})", true},
      {"id of eight digits", R"({"id": "12345678", "secret_dpapi": ")" + secretB64 + R"("})", true},
      {"id as number", R"({"id": 123456789, "secret_dpapi": ")" + secretB64 + R"("})", true},
      {"secret missing", R"({"id": "123456789"})", true},
      {"secret as number", R"({"id": "123456789", "secret_dpapi": 5})", true},
      {"secret not Base64", R"({"id": "123456789", "secret_dpapi": "***"})", true},
      {"secret truncated",
       R"({"id": "123456789", "secret_dpapi": ")" + secretB64.substr(0, secretB64.size() - 8) + R"("})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    ConfigStore store;
    store.ui.darkTheme = false;
    std::string error;
    EXPECT_FALSE(LoadStoredIdentity(store, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(store.deviceSecret.empty());
    EXPECT_EQ(store.appConfig.is_object(), c.keepsDocument);
    // Without a loaded object the command line's theme stays.
    if (!c.keepsDocument) {
      EXPECT_FALSE(store.ui.darkTheme);
    }
  }
  // With no file at all, appConfig stays null rather than becoming an empty object.
  std::filesystem::remove(home_.configFile());
  ConfigStore store;
  std::string error;
  EXPECT_FALSE(LoadStoredIdentity(store, error));
  EXPECT_TRUE(store.appConfig.is_null());
}

// The config file stays but the data home changes, so the stored secret cannot be opened and
// LoadIdentity falls back to the registration callback, whose save must keep "custom" and the ui
// preferences.
TEST_F(ConfigTest, CopiedToAnotherAccountDoesNotOpenAndReRegistrationKeepsPreferences) {
  WriteRegisteredConfig(Json::parse(R"({"custom": 7, "ui": {"theme": "light", "window_x": 5}})"));
  // Another account: same file, another key file.
  home_.SwitchDataHome("other-account");
  ConfigStore store;
  std::string error;
  bool registered = false;
  RegisterIdentityFn registerIdentity = [&](ConfigStore& s, std::string& err) {
    registered = true;
    // The callback both stores the new identity and saves it; the later reload proves the new
    // secret reached the file.
    return StoreIdentity(s, "555666777", std::string(64, 'f'), 1800000000, err) && SaveConfig(s);
  };
  ASSERT_TRUE(LoadIdentity(store, registerIdentity, error)) << error;
  EXPECT_TRUE(registered);
  EXPECT_EQ(store.ownId, "555666777");

  Json doc = ReadConfigJson();
  EXPECT_EQ(doc["id"], "555666777");
  EXPECT_EQ(doc["custom"], 7);
  EXPECT_EQ(doc["ui"]["theme"], "light");
  EXPECT_EQ(doc["ui"]["window_x"], 5);

  ConfigStore reloaded;
  ASSERT_TRUE(LoadStoredIdentity(reloaded, error)) << error;
  EXPECT_EQ(reloaded.deviceSecret, std::string(64, 'f'));
}

TEST_F(ConfigTest, TamperedSecretDoesNotOpen) {
  WriteRegisteredConfig();
  Json doc = ReadConfigJson();
  auto blob = *Base64Decode(doc["secret_dpapi"].get<std::string>());
  // Flipping one bit in the middle of the decoded blob must make opening fail.
  blob[blob.size() / 2] ^= 0x01;
  doc["secret_dpapi"] = Base64Encode(blob);
  WriteConfig(doc.dump(2));
  ConfigStore store;
  std::string error;
  // With no registration callback, a secret that fails to open leaves the load failed and the
  // store without a secret.
  EXPECT_FALSE(LoadIdentity(store, nullptr, error));
  EXPECT_TRUE(store.deviceSecret.empty());
}

// The app loaded the file before the viewer changed view_mode; its later SaveConfig must take
// view_mode from the file, not from its own earlier state.
TEST_F(ConfigTest, ViewModeChosenByViewerSurvivesAppSave) {
  WriteRegisteredConfig();
  ConfigStore app;
  std::string error;
  ASSERT_TRUE(LoadStoredIdentity(app, error));
  // The viewer switches while the app runs, then the app saves on exit.
  ASSERT_TRUE(SaveViewMode(true));
  EXPECT_EQ(ReadConfigJson()["ui"]["view_mode"], "actual");
  app.ui.darkTheme = false;
  ASSERT_TRUE(SaveConfig(app));
  Json doc = ReadConfigJson();
  EXPECT_EQ(doc["ui"]["view_mode"], "actual");
  EXPECT_EQ(doc["ui"]["theme"], "light");
  ASSERT_TRUE(SaveViewMode(false));
  EXPECT_EQ(ReadConfigJson()["ui"]["view_mode"], "fit");
  // Every other member stays as it was.
  doc["ui"]["view_mode"] = "fit";
  EXPECT_EQ(ReadConfigJson(), doc);
}

TEST_F(ConfigTest, SaveViewModeOnlyTouchesAnObjectFile) {
  // No file: nothing is created.
  EXPECT_FALSE(SaveViewMode(true));
  EXPECT_FALSE(std::filesystem::exists(home_.configFile()));
  // Not an object: left alone.
  WriteConfig("[1,2]");
  EXPECT_FALSE(SaveViewMode(true));
  EXPECT_EQ(ReadConfig(), "[1,2]");
  // `ui` of another type becomes an object with the view mode.
  WriteConfig(R"({"ui": "odd", "keep": true})");
  EXPECT_TRUE(SaveViewMode(true));
  EXPECT_EQ(ReadConfigJson(), Json::parse(R"({"ui": {"view_mode": "actual"}, "keep": true})"));
  // No temporary files stay behind.
  for (const auto& entry : std::filesystem::directory_iterator(home_.configFile().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.json");
  }
}

// An unparsable file does not stop SaveConfig: view_mode falls back to "fit" and the theme to the
// default dark.
TEST_F(ConfigTest, SaveConfigReadsViewModeFitFromUnusableFile) {
  WriteConfig("{broken");
  ConfigStore store;
  ASSERT_TRUE(SaveConfig(store));
  Json doc = ReadConfigJson();
  EXPECT_EQ(doc["ui"]["view_mode"], "fit");
  EXPECT_EQ(doc["ui"]["theme"], "dark");
}

}  // namespace
}  // namespace morvanta

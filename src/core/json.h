#pragma once
// JSON helpers around nlohmann::json: parse without exceptions, read members
// with defaults. A member of the wrong JSON type reads as the default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvanta {

using Json = nlohmann::json;

// Parses `text`; std::nullopt when it is not JSON.
std::optional<Json> ParseJson(std::string_view text);

// Parses `text`; std::nullopt unless it is a JSON object.
std::optional<Json> ParseJsonObject(std::string_view text);

bool HasString(const Json& obj, const char* key);
std::string GetString(const Json& obj, const char* key, std::string_view def = {});
bool GetBool(const Json& obj, const char* key, bool def);
// Integers (signed or unsigned JSON numbers without fraction) that fit int64.
int64_t GetInt64(const Json& obj, const char* key, int64_t def);
// Same, limited to the int32 range; values outside read as the default.
int32_t GetInt32(const Json& obj, const char* key, int32_t def);
// The member when it is an object, else an empty object.
Json GetObject(const Json& obj, const char* key);

// Compact text (keys in ascending byte order, as nlohmann's default object keeps them).
std::string DumpCompact(const Json& j);
// Indented by 2, as config.json is written.
std::string DumpIndented(const Json& j);

}  // namespace morvanta

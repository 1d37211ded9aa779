/*
 * Parses JSON text without exceptions and reads typed members with a fallback. The getters go
 * through Member, which returns null for a non-object or a missing key; a member of the wrong
 * type, or out of range for the requested integer width, yields the caller's default instead of
 * throwing. The dump helpers serialise compactly or indented by two.
 */
#include "core/json.h"

#include <limits>

namespace morvanta {

std::optional<Json> ParseJson(std::string_view text) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Json> ParseJsonObject(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

namespace {
const Json* Member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}
}  // namespace

bool HasString(const Json& obj, const char* key) {
  const Json* m = Member(obj, key);
  return m && m->is_string();
}

std::string GetString(const Json& obj, const char* key, std::string_view def) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_string()) return std::string(def);
  return m->get_ref<const std::string&>();
}

bool GetBool(const Json& obj, const char* key, bool def) {
  const Json* m = Member(obj, key);
  if (!m || !m->is_boolean()) return def;
  return m->get<bool>();
}

int64_t GetInt64(const Json& obj, const char* key, int64_t def) {
  const Json* m = Member(obj, key);
  if (!m) return def;
  // Integers stored as signed are returned directly; unsigned ones need the range check below.
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    // Example: 18446744073709551615 exceeds the int64_t maximum, so the default is returned.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return def;
    return static_cast<int64_t>(u);
  }
  return def;
}

int32_t GetInt32(const Json& obj, const char* key, int32_t def) {
  const Json* m = Member(obj, key);
  // Floating-point numbers are refused here, before the range check; 3.0 gives the default.
  if (!m || !m->is_number_integer()) return def;
  int64_t v = GetInt64(obj, key, static_cast<int64_t>(def));
  // Example: 3000000000 fits int64_t but not int32_t, so the default is returned.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(v);
}

Json GetObject(const Json& obj, const char* key) {
  const Json* m = Member(obj, key);
  // A missing or non-object member gives an empty object, so lookups on the result fall back to
  // their defaults.
  if (!m || !m->is_object()) return Json::object();
  return *m;
}

std::string DumpCompact(const Json& j) {
  // Invalid UTF-8 in strings is replaced instead of throwing; indent -1 puts everything on one
  // line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpIndented(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morvanta

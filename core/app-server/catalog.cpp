/*
 * Turns a ModelCatalog into the JSON object that describes its presets and providers.
 * CatalogToJson walks both lists, builds one object per row and hands nested plan models and
 * bundled servers to their own helpers. The Put helpers leave out a key whose value is empty,
 * while the Serialize functions always write theirs, so the choice of helper decides whether a
 * reader sees a missing key or an explicit value.
 */
#include "core/app-server/catalog.h"

namespace kyv::core::app_server {
namespace {

void PutText(Json& obj, const char* name, const std::string& v) {
    if (!v.empty()) obj[name] = v;
}
void PutList(Json& obj, const char* name, const std::vector<std::string>& v) {
    if (!v.empty()) obj[name] = v;
}
// Tests for emptiness itself because SerializeStringMapField would write an empty map as {}.
void PutMap(Json& obj, const std::string& name, const std::map<std::string, std::string>& m) {
    if (!m.empty()) SerializeStringMapField(obj, name, m);
}

// The name, type and enabled keys are always present; the rest appear only when filled in, so
// readers must cope with their absence.
Json McpServerToJson(const BundledMcpServer& t) {
    Json j = Json::object();
    j["name"] = t.name;
    j["type"] = t.type;
    SerializeBoolField(j, "enabled", t.enabled);
    PutText(j, "approval_mode", t.approval_mode);
    PutList(j, "args", t.args);
    // With auth set, the object always carries its type, even if token and both header maps are
    // empty. Without it there is no "auth" key at all.
    if (t.auth) {
        Json a = Json::object();
        a["type"] = t.auth->type;
        PutText(a, "token", t.auth->token);
        PutMap(a, "headers", t.auth->headers);
        PutMap(a, "headers_env", t.auth->headers_env);
        j["auth"] = std::move(a);
    }
    PutText(j, "base_url", t.base_url);
    PutText(j, "command", t.command);
    PutMap(j, "envs", t.envs);
    PutText(j, "target", t.target);
    PutMap(j, "tool_approval_override", t.tool_approval_override);
    PutText(j, "transport", t.transport);
    return j;
}

Json PlanModelToJson(const PlanModel& p) {
    Json j = Json::object();
    SerializeContextWindowField(j, p.context_window);
    j["label"] = p.label;
    j["model_id"] = p.model_id;
    // These flags have three states: unset leaves the key out, while a set flag is written even
    // when false. The dereference passes the flag's value rather than whether it is set.
    if (p.supports_reasoning_effort) SerializeBoolField(j, "supports_reasoning_effort", *p.supports_reasoning_effort);
    if (p.supports_tools) SerializeBoolField(j, "supports_tools", *p.supports_tools);
    if (p.supports_vision) SerializeBoolField(j, "supports_vision", *p.supports_vision);
    // A list that is set but empty is written as [], unlike the preset's own reasoning_levels,
    // which PutList drops when empty.
    if (p.reasoning_levels) j["reasoning_levels"] = *p.reasoning_levels;
    return j;
}

}  // namespace

void SerializeFormatField(Json& obj, EndpointFormat format) {
    // Indexed by the enum's integer value, so the names must stay in the order of EndpointFormat's
    // values, counted from 0. A value of 3 or more would read past the array, so a new format
    // needs its name added here.
    static constexpr const char* kNames[] = {"openai_chat", "openai_responses", "anthropic"};
    obj["format"] = kNames[static_cast<int>(format)];
}

void SerializeContextWindowField(Json& obj, int64_t context_window) { obj["context_window"] = context_window; }

void SerializeBoolField(Json& obj, const std::string& name, bool value) { obj[name] = value; }

void SerializeStringMapField(Json& obj, const std::string& name, const std::map<std::string, std::string>& map) {
    // Starts from an explicit object so that an empty map gives {} and not null.
    Json m = Json::object();
    for (const auto& [k, v] : map) m[k] = v;
    obj[name] = std::move(m);
}

Json CatalogToJson(const ModelCatalog& catalog) {
    Json out = Json::object();
    out["allow_custom_model"] = catalog.allow_custom_model;
    out["allow_custom_provider"] = catalog.allow_custom_provider;
    Json preset_rows = Json::array();
    for (const auto& p : catalog.presets) {
        Json j = Json::object();
        j["id"] = p.id;
        j["plan"] = p.plan;
        SerializeFormatField(j, p.format);
        SerializeContextWindowField(j, p.context_window);
        // A preset's flags are plain values and always written, so false appears as false, unlike
        // the optional flags of a plan model.
        SerializeBoolField(j, "supports_reasoning_effort", p.supports_reasoning_effort);
        SerializeBoolField(j, "supports_vision", p.supports_vision);
        SerializeBoolField(j, "supports_image_generation", p.supports_image_generation);
        SerializeBoolField(j, "supports_video_generation", p.supports_video_generation);
        SerializeBoolField(j, "supports_speech_synthesis", p.supports_speech_synthesis);
        SerializeBoolField(j, "supports_tools", p.supports_tools);
        PutText(j, "name", p.name);
        PutText(j, "provider_id", p.provider_id);
        PutText(j, "model_name", p.model_name);
        PutText(j, "description", p.description);
        PutList(j, "tags", p.tags);
        PutList(j, "reasoning_levels", p.reasoning_levels);
        // The array is built only when there are rows, so an empty list yields no key instead of
        // [].
        if (!p.plan_models.empty()) {
            Json rows = Json::array();
            for (const auto& m : p.plan_models) rows.push_back(PlanModelToJson(m));
            j["plan_models"] = std::move(rows);
        }
        if (!p.bundled_mcp.empty()) {
            Json rows = Json::array();
            for (const auto& t : p.bundled_mcp) rows.push_back(McpServerToJson(t));
            j["bundled_mcp"] = std::move(rows);
        }
        // The row is moved, not copied, so j must be complete by this point.
        preset_rows.push_back(std::move(j));
    }
    Json provider_rows = Json::array();
    for (const auto& p : catalog.providers) {
        Json j = Json::object();
        j["id"] = p.id;
        PutText(j, "name", p.name);
        PutText(j, "website", p.website);
        PutText(j, "api_key_env", p.api_key_env);
        if (!p.endpoints.empty()) {
            Json rows = Json::array();
            for (const auto& e : p.endpoints) {
                // All three endpoint keys are written whatever their values, so an empty api_base
                // still shows up as "".
                Json ej = Json::object();
                ej["api_base"] = e.api_base;
                SerializeFormatField(ej, e.format);
                ej["plan"] = e.plan;
                rows.push_back(std::move(ej));
            }
            j["endpoints"] = std::move(rows);
        }
        PutList(j, "default_models", p.default_models);
        provider_rows.push_back(std::move(j));
    }
    // A catalog with no presets and no providers therefore gives just the two allow_custom flags.
    if (!preset_rows.empty()) out["presets"] = std::move(preset_rows);
    if (!provider_rows.empty()) out["providers"] = std::move(provider_rows);
    return out;
}

}  // namespace kyv::core::app_server

#pragma once
// The catalogue's constant tables, as plain aggregate data. Only the columns given per row are
// here; reasoning levels, tool servers and default models are derived when the rows are made.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/tools/formats.h"

namespace kyv::core::tools {

// Capabilities of a preset or plan model.
enum Caps : uint8_t {
    kNoCaps = 0,
    R = 1,  // supports_reasoning_effort
    V = 2,  // supports_vision
    T = 4,  // supports_tools
    // A plan's automatic routing entry: none of the three is stated.
    kRouting = 0x80,
};

// Reasoning levels a plan fixes for one of its models.
enum class PlanLevels : uint8_t { kUnset, kLowHighMax, kOffLowHighMax };

struct PlanModelRow {
    std::string_view model_id, label;
    int64_t context_window;
    uint8_t caps;
    PlanLevels levels = PlanLevels::kUnset;
};

struct PresetRow {
    std::string_view provider_id, id;
    std::string_view model_name;  // empty: the id
    std::string_view plan;
    EndpointFormat format;
    int64_t context_window;
    uint8_t caps;
    std::string_view name;
    std::array<std::string_view, 7> tags;  // the first empty one ends the list
    std::string_view description;
    std::span<const PlanModelRow> plan_models;
};

// Which of a provider's two addresses an endpoint's base URL starts with.
enum Host : uint8_t { kApiHost, kPlanHost };

struct EndpointRow {
    std::string_view plan;
    EndpointFormat format;
    Host host;
    std::string_view path;  // empty: the host alone
};

struct ProviderRow {
    std::string_view id, name, api_key_env;
    // The vendor's addresses: its web site, the scheme and host of its API and, for a plan
    // served from a host of its own, of that plan's API.
    std::string_view website, api_host, plan_host;
    std::array<EndpointRow, 5> endpoints;  // the first with an empty plan ends the list
};

std::span<const ProviderRow> ProviderRows();
std::span<const PresetRow> PresetRows();
// The row of a provider id; every id the catalogue names has one.
const ProviderRow& ProviderRowOf(std::string_view id);

}  // namespace kyv::core::tools

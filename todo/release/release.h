#pragma once
// Build identity and the one rule that derives every channel-dependent name.
#include <string>
#include <string_view>

#include "common/error.h"

namespace kyv::todo::release {

struct BuildIdentity {
    std::string version;
    std::string channel;
    std::string build_id;
    std::string environment;  // "production" or "sandbox"
    std::string api_origin_production;
    std::string api_origin_sandbox;
};

// The identity this program was built with.
const BuildIdentity& Build();

// Hosts of the maker's services fixed by the release, beside the account origins.
struct ReleaseHosts {
    std::string account_portal_host;     // the account centre's web portal
    std::string main_domain;             // the maker's main web domain
    std::string catalogue_second_origin;  // asked after a temporary failure of the first
    std::string installer_download_host;  // where installers are published
    std::string mirror_host;              // the release mirror's main host
    std::string mirror_asset_hosts[2];    // the mirror's two asset download hosts
};
const ReleaseHosts& Hosts();

// "linux-amd64": this build's platform text.
inline constexpr std::string_view kPlatform = "linux-amd64";

// Names derived from a release channel; any channel other than stable, beta and dev fails
// with "unsupported release channel: <channel>".
struct ChannelNames {
    std::string data_folder;        // kyv-taskdeck[-channel]
    std::string credential_service; // kyv-taskdeck[-channel]
    std::string app_key;            // kyv-todo[-channel]
    std::string url_scheme;         // dazivar[-channel]
    std::string bundle_id;          // com.tarvelo.kyv-todo[.channel]
    std::string app_id;             // com.tarvelo.todo[.channel]
    std::string app_name;           // KYV Zido[ Beta| Dev]
    std::string storage_scope_suffix;  // "" or ".channel"
};
Result<ChannelNames> NamesFor(std::string_view channel);

// Names for the built channel. The channel is checked at build time, so this cannot fail.
const ChannelNames& Names();

// The origin of the account service for the build environment.
std::string ApiOrigin(const BuildIdentity& id);

// Webview profile folder: empty on stable, else <config>/<data folder>/webview.
Result<std::string> WebviewDataPathFor(std::string_view channel, std::string_view user_config_dir);
std::string WebviewDataPath(std::string_view user_config_dir);

// The "--build-info" line (without the line end), keys sorted.
Result<std::string> BuildInfoJson(const BuildIdentity& id);

// The PNG application icon, 1024x1024 with alpha.
std::string_view AppIconPng();

}  // namespace kyv::todo::release

/*
 * Derives the program's channel-dependent names, webview folder, service origin and build-info
 * text from a release channel or build identity. NamesFor holds the list of accepted channels, and
 * the folder and JSON functions call it first, so an unknown channel stops them before they
 * produce output. Names and WebviewDataPath apply the same rules to the channel of Build().
 */
#include "todo/release/release.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/embed.h"
#include "common/json.h"

namespace kyv::embed {
const std::vector<File>& app_icon_files();
}

namespace kyv::todo::release {

Result<ChannelNames> NamesFor(std::string_view channel) {
    std::string dash, dot, name_suffix;
    if (channel == "stable") {
    } else if (channel == "beta") {
        name_suffix = " Beta";
    } else if (channel == "dev") {
        name_suffix = " Dev";
    } else {
        return fail("unsupported release channel: " + std::string(channel));
    }
    // Stable leaves both separators' strings empty, so its names are the bare prefixes; "beta"
    // gives "-beta" and ".beta".
    if (channel != "stable") {
        dash = "-" + std::string(channel);
        dot = "." + std::string(channel);
    }
    return ChannelNames{
        .data_folder = "kyv-taskdeck" + dash,
        .credential_service = "kyv-taskdeck" + dash,
        .app_key = "kyv-todo" + dash,
        .url_scheme = "dazivar" + dash,
        .bundle_id = "com.tarvelo.kyv-todo" + dot,
        .app_id = "com.tarvelo.todo" + dot,
        .app_name = "KYV Zido" + name_suffix,
        .storage_scope_suffix = dot,
    };
}

const ChannelNames& Names() {
    // Computed on the first call and kept until exit, so the returned reference stays valid; an
    // unsupported channel ends the process with status 1.
    static const ChannelNames names = [] {
        auto n = NamesFor(Build().channel);
        if (!n) {
            std::fprintf(stderr, "%s\n", n.error().message.c_str());
            std::exit(1);
        }
        return *n;
    }();
    return names;
}

std::string ApiOrigin(const BuildIdentity& id) {
    // Only the exact text "production" selects the production origin; any other value, even an
    // empty one, selects the sandbox.
    return id.environment == "production" ? id.api_origin_production : id.api_origin_sandbox;
}

Result<std::string> WebviewDataPathFor(std::string_view channel, std::string_view user_config_dir) {
    auto n = NamesFor(channel);
    KYV_TRY(n);
    // Tested after NamesFor, so an empty result is a success that means stable, not an unknown
    // channel.
    if (channel == "stable") return std::string();
    return (std::filesystem::path(user_config_dir) / n->data_folder / "webview").string();
}

std::string WebviewDataPath(std::string_view user_config_dir) {
    return *WebviewDataPathFor(Build().channel, user_config_dir);
}

Result<std::string> BuildInfoJson(const BuildIdentity& id) {
    auto n = NamesFor(id.channel);
    KYV_TRY(n);
    Json o = {
        {"api_origin", ApiOrigin(id)},
        {"app_key", n->app_key},
        {"app_name", n->app_name},
        {"build_id", id.build_id},
        {"bundle_id", n->bundle_id},
        {"channel", id.channel},
        {"environment", id.environment},
        {"format", "kyv-todo-build-info/v1"},
        {"platform", std::string(kPlatform)},
        {"url_scheme", n->url_scheme},
        {"version", id.version},
    };
    return json::WriteSortedHtmlSafe(o);
}

std::string_view AppIconPng() { return embed::app_icon_files().at(0).data; }

}  // namespace kyv::todo::release

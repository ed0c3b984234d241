#pragma once
// The entry point's switches, the build identity check and the hand-over to start-up.
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/embed.h"
#include "common/error.h"
#include "todo/app/app.h"
#include "todo/release/release.h"

namespace kyv::todo::entry {

// Runs the program for the arguments after the program path, serving the embedded web UI `web`;
// returns the exit status.
int Main(const std::vector<std::string>& args, std::span<const embed::File> web);

// The extensions this build starts with, in start-up order.
std::vector<app::ExtensionFactory> Extensions();

// Which action the exact argument list asks for.
enum class Switch { None, VerifyPackage, BuildInfo };
Switch ParseSwitch(const std::vector<std::string>& args);

// Writes the build information line; fails when the stream cannot be written.
Status printBuildInfo(std::FILE* out, const release::BuildIdentity& id);
Status verifyPackage(std::FILE* out);
// The identity check: version "dev" on channel "dev" passes; otherwise the version must belong
// to the channel.
Status CheckIdentity(const release::BuildIdentity& id);

// Writes the fatal line to standard error.
void Fatal(std::string_view message);

}  // namespace kyv::todo::entry

#pragma once
// What kyv-todo and kyv-core-todo must agree on about their conversation: the core's name and
// file, its pairing target and contract, the methods each side calls, and the frame limits.
#include <cstddef>
#include <string_view>

namespace kyv::protocol {

// The fixed server name the core reports in its handshake (13 characters).
inline constexpr std::string_view kServerName = "kyv-core-todo";
inline constexpr std::string_view kProtocolVersion = "v1";
// The pairing target of this platform.
inline constexpr std::string_view kCoreTarget = "x86_64-unknown-linux-gnu";
// The core's executable, in the folder "core" beside kyv-todo.
inline constexpr std::string_view kCoreBinaryName = "kyv-core-todo";
inline constexpr std::string_view kCoreContract = "product-stdio/v2";
inline constexpr std::string_view kToolContract = "product-host-tools/v2";

// Methods the host calls.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kShutdown = "shutdown";
inline constexpr std::string_view kModelCatalog = "model/catalog";
inline constexpr std::string_view kSessionOpen = "session/open";
inline constexpr std::string_view kSessionClose = "session/close";
inline constexpr std::string_view kSessionCancel = "session/cancel";
inline constexpr std::string_view kTextComplete = "text/complete";
inline constexpr std::string_view kStructuredComplete = "structured/complete";
inline constexpr std::string_view kToolSession = "tool/session";
// The methods the core serves, in the order the handshake lists them.
inline constexpr std::string_view kMethods[] = {kInitialize,    kShutdown,     kModelCatalog,
                                                kSessionOpen,   kSessionClose, kSessionCancel,
                                                kTextComplete,  kStructuredComplete, kToolSession};

// Host requests the core makes.
inline constexpr std::string_view kTransportSend = "product/transport@send";
inline constexpr std::string_view kToolDispatch = "product/tool@dispatch";

// The largest frame body each side reads: the core ends on a larger one.
inline constexpr std::size_t kCoreMaxFrameBody = 16 * 1024 * 1024;
inline constexpr std::size_t kHostMaxFrameBody = 64 * 1024 * 1024;

}  // namespace kyv::protocol

// What the client's failures say, and what to do about them. No network.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qxcli::detail {

inline constexpr const char* kListenHint =
    "is orvex-sim running? it listens on 127.0.0.1:7373 unless started with --listen";

/// A duration as "2.5 s".
std::string Seconds(std::chrono::milliseconds d);

/// Why the server answered `status` (with `reason`) instead of the upgrade, and what to do about it.
std::string UpgradeRefused(unsigned status, std::string_view reason, bool tokenGiven);
/// What to say when the upgrade got no answer (`failure` says how it ended).
std::string UpgradeUnanswered(const std::string& failure, bool tokenGiven);

}  // namespace qxcli::detail

// What dsqx_net_bench's benchmarks share: the write they time, and the check of what each peer reads after
// it (PanelStages.cpp). The peers' benchmarks are in NetworkLatency.cpp, the raw TCP floors in
// NetworkFloors.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "WsPeer.h"

namespace net_bench {

inline constexpr const char* kEnabled = "/sim/DS_CONTROL/mode/enabled?";

// A peer's set of "enabled?" to `value` with `id`, as the writer sends it (and the echo floor its bytes).
std::string SetMessage(bool value, uint64_t id);

// Where a peer is in one sample: the broadcast of the write comes first, then the writer's ack (the
// writer only), then the refreshed panel, which may come in more than one update when the periodic flush
// takes part of it.
enum class Stage { kWrite, kAck, kPanel, kDone };

// Checks every message of one WebSocket message (a batch's, in order) of the sample that wrote `value`
// with `id`, advancing `stage`; what was wrong, or nothing.
std::string AdvanceAll(const std::string& text, bool value, uint64_t id, bool writer, Stage& stage);

// Connects a peer (bench_host::WsPeer) and checks that its snapshot has "enabled?"; returns what failed, or
// nothing.
std::string Connect(bench_host::WsPeer& peer, uint16_t port);

}  // namespace net_bench

#pragma once
// The simulated process list, seen from tests.
#include <cstdint>
#include <optional>
#include <set>

namespace tavrix::sim {

// While a set is given, terminateProcessById ends only those processes and refuses every other
// one as "Access is denied.", so code under test can never end a process the test did not start.
// nullopt lifts the limit.
void limitTerminationTo(std::optional<std::set<std::uint32_t>> pids);

}  // namespace tavrix::sim

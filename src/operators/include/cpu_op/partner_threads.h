// How the scheduler (RunSlices) starts its partner threads, replaceable so
// that tests can stand in for a thread limit.
#pragma once

namespace cpu_op {

// Starts a detached thread that runs loop(arg); false when none could be
// started (a thread limit). A stream whose partner cannot start runs its
// calls on the pools and asks again on a later call.
using PartnerThreadStarter = bool (*)(void (*loop)(void* arg), void* arg);

// Replaces the starter for the process (null restores the default) and
// returns the one it replaces.
PartnerThreadStarter SetPartnerThreadStarter(PartnerThreadStarter start);

}  // namespace cpu_op

// Register access to the mapped windows of the engine nodes, and the engine
// timer.
//
// Engine registers are 32-bit words inside a node mapping. Hardware: a single
// volatile 32-bit load or store, on aarch64 with a full barrier before every
// access and after every store, elsewhere as a sequentially consistent atomic
// access (ordered the same way among the register accesses). Emulated: the
// word is read and written atomically (the emulated firmware works on the
// same words from its own thread) and every store is handed to the emulated
// die, whose doorbell wakes the firmware.
//
// The engine timer is the processor's generic timer on aarch64 (virtual count
// and its frequency); elsewhere the monotonic clock counted in nanoseconds at
// 1 GHz. Tests replace it with a manual clock.
#ifndef ZN_PLATFORM_ENGINE_REGS_H_
#define ZN_PLATFORM_ENGINE_REGS_H_

#include <cstdint>
#include <functional>

namespace zn {
namespace platform {

uint32_t RegRead32(const volatile void* addr);
void RegWrite32(volatile void* addr, uint32_t value);

// The engine timer's count and its frequency in ticks per second.
uint64_t EngineTimerCount();
uint64_t EngineTimerFrequency();

// Replaces the engine timer of this process (for tests): count() is called
// for every read of the count. An empty function restores the real timer.
// Set it while no thread reads the timer.
void SetEngineTimer(std::function<uint64_t()> count, uint64_t frequency);

}  // namespace platform
}  // namespace zn

#endif  // ZN_PLATFORM_ENGINE_REGS_H_

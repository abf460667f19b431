// Internal pieces of the emulated engine nodes shared with the node table and
// the memory-manager driver.
#ifndef ZN_EMULATOR_SRC_ENGINE_INTERNAL_H_
#define ZN_EMULATOR_SRC_ENGINE_INTERNAL_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/emu.h"

namespace zn {
namespace emu {
namespace internal {

inline constexpr const char kSp1Node[] = "/dev/sp1";
inline constexpr const char kHmmNode[] = "/dev/halvix_memory_manage_userdev";

// Index 0..3 of an engine node path ("/dev/te0", "/dev/te1", "/dev/ve0",
// "/dev/ve1"), -1 for any other path.
int EngineIndex(const std::string& system_path);

// Engine node requests (_IOW('c', n, int): a pointer to one 32-bit value).
size_t EngineRecordSize(unsigned long request);
int EngineRequest(int engine, unsigned long request, void* arg);
int Sp1Request(unsigned long request, void* arg);
// The node mapping: the process's one view of the engine's memory.
void* EngineMmap(int engine, size_t length, int prot, int flags, off_t offset);
// True when [addr, addr + length) lies in an engine view (never unmapped).
bool IsEngineView(const void* addr, size_t length);
// A descriptor of an engine node is being closed: the last one stops the
// engine's firmware in this process.
void EngineClosed(int engine, int fd);
void EngineOpened(int engine, int fd);

// Banks and scratch pads at their physical addresses: a pointer to size bytes
// at phy when the whole range lies in one of them, else null. *keep holds the
// view alive while the pointer is used.
uint8_t* AliasedRange(uint64_t phy, uint64_t size, std::shared_ptr<void>* keep);
// Any range the die's DMA reaches: inside one allocated block, one bank or one
// scratch pad (znmem_driver.cc).
uint8_t* PhysRange(uint64_t phy, uint64_t size, std::shared_ptr<void>* keep);

// Memory-manager client requests that differ from "/dev/znmem": unmap by
// physical address (7) and flush everything (41 without a record).
int HmmUnmapByPhy(void* rec);

// Forgets the decoded firmware messages (with the request log).
void ClearEngineMessages();

// Appends to a node's request log (nodes.cc).
void LogRequest(const std::string& node, LoggedRequest r);

}  // namespace internal
}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_SRC_ENGINE_INTERNAL_H_

// Emulated engine nodes ("/dev/te0", "/dev/te1", "/dev/ve0", "/dev/ve1") and
// their firmware, "/dev/sp1", and what tests read of them. The nodes are
// opened, mapped and driven through libznplatform like every other node; the
// request log (emu.h) holds their requests, their register stores and the
// messages the firmware took. What the firmware does: src/emulator/README.md.
#ifndef ZN_EMULATOR_ENGINE_H_
#define ZN_EMULATOR_ENGINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "talvo_common/engine_records.h"

namespace zn {
namespace emu {

// Pseudo request numbers of the engine nodes' request log.
// A 32-bit register store into a node mapping: sent = offset in the mapping
// and value, two little-endian 32-bit words.
inline constexpr unsigned long kOpRegWrite = 0xFFFF0010UL;
// A mailbox message the firmware took: sent = channel, word 0 and word 1,
// then the message bytes; reply = reply words 0 and 1 (empty when silent).
inline constexpr unsigned long kOpMailbox = 0xFFFF0011UL;

// Called by libznplatform after every emulated register store; wakes the
// firmware when the word is a doorbell or mailbox-enable register of an
// engine mapping, and logs stores into engine mappings.
void EngineRegisterStored(uint32_t* word, uint32_t value);

// Bytes a descriptor reaches: [first, end). Rows of len_ bytes start every
// stride_ bytes (loop_ + 1 rows), planes every stride3d_ bytes (loop3d_ + 1
// planes), from offset_addr_ + addr_. ok is false when the sum overflows.
struct Extent {
  uint64_t first = 0;
  uint64_t end = 0;
  bool ok = false;
};
Extent DescriptorExtent(const zndriver::VORDADmaDesc& d);

// One block or copy record of a message, as the firmware decoded it.
struct EngineRecord {
  uint32_t layer = 0;
  uint32_t mask = 0;   // slot mask (copies: bit 0 input, bit 1 output)
  uint32_t flags = 0;  // tensor engine only
  uint32_t length = 0;
  std::vector<zndriver::VORDADmaDesc> descs;  // present descriptors in slot order
};

struct EngineMessage {
  enum Kind { kTensor, kVector, kMem2Mem, kCountersOn, kCountersOff, kUnknown };
  uint32_t channel = 0;
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  Kind kind = kUnknown;
  std::vector<EngineRecord> records;
  std::vector<std::string> refusals;  // one line per refused descriptor or record
  bool answered = false;
  uint32_t reply0 = 0;  // 0 done, otherwise the message was refused
  uint32_t reply1 = 0;  // records processed
};
// The messages the firmware of a node took in this process, oldest first (the
// most recent 1024 are kept). ClearRequestLog forgets them too.
std::vector<EngineMessage> EngineMessages(const std::string& node);

// Scripted firmware behaviour: after `skip` messages, the next `times`
// messages (-1: all) are answered only after delay_ms milliseconds, or never
// when silent; with refuse they are answered as refused (as a message with a
// descriptor outside memory would be).
struct FirmwareScript {
  int skip = 0;
  int times = 1;
  bool silent = false;
  uint32_t delay_ms = 0;
  bool refuse = false;
};
void ScriptFirmware(const std::string& node, const FirmwareScript& script);
void ClearFirmwareScripts();

// True while the firmware thread of the node runs in this process.
bool EngineCoreRunning(const std::string& node);

// Physical base of a node's memory: its banks are aliased at base + 0x10000
// and base + 0x18000. 0 for a path that is not an engine node.
uint64_t EnginePhysBase(const std::string& node);

}  // namespace emu
}  // namespace zn

#endif  // ZN_EMULATOR_ENGINE_H_

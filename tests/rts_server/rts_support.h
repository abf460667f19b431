// Test support of the local runtime service: a hardware op over a message in
// host or device memory, firmware message builders and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime_rts_server/local_call.h"

namespace rts_test {

// A hardware op whose message lies in host memory (words, so the bank copy
// reads whole 32-bit words), or in device memory when phy is set.
struct TestOp : rts_service::HwOpView {
  int32_t kind = 1;
  int32_t copy_engine = 1;
  std::vector<uint32_t> words;
  uint32_t bytes = 0;
  uint32_t records = 0;
  uint64_t phy = 0;
  const char* vir = nullptr;
  bool scratch = false;
  unsigned dev = 0;

  int32_t EngineKind() const override { return kind; }
  int32_t CopyEngine() const override { return copy_engine; }
  uint32_t MessageSize() const override { return bytes; }
  uint32_t RecordCount() const override { return records; }
  bool MessageInDeviceMemory() const override { return phy != 0; }
  const char* MessageHostAddr() const override { return reinterpret_cast<const char*>(words.data()); }
  uint64_t MessagePhyAddr() const override { return phy; }
  const char* MessageVirAddr() const override { return vir; }
  bool UsesScratchPad() const override { return scratch; }
  unsigned DeviceId() const override { return dev; }
};

// One record of a block message: its present (all-zero, so empty) descriptors
// and its flags (tensor engine: bit 1 chains it to the next record).
struct Rec {
  uint32_t descs = 0;
  uint16_t flags = 0;
};

// Tensor-engine (te) or vector-engine block message; the layer number of
// record i is i, so counter records name their record.
std::shared_ptr<TestOp> BlockOp(bool te, const std::vector<Rec>& recs);
// Records that total exactly `bytes` (as few as the slot limit allows).
std::vector<Rec> RecordsOfBytes(bool te, uint32_t bytes);
uint32_t RecordBytes(bool te, const Rec& r);

std::string ReadFile(const std::string& path);
void WriteBytes(const std::string& path, size_t n, char fill = '\x5a');
// ./rt_config.json with the members of rt_basic given as JSON text, read
// again by the configuration store (call before any reader runs).
void WriteRtBasic(const std::string& members);

// Names of parameterised cases from their index (the parameters hold
// pointers, whose printed form changes from build to build).
struct CaseName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return "case" + std::to_string(info.index);
  }
};

}  // namespace rts_test

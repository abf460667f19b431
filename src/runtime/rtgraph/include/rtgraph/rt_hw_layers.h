// The hardware layers of op type 270: tensor-engine (TE), vector-engine (VE)
// and memory-to-memory (M2M) ops. An attribute binds its node's descriptors
// to the memory of the runner that owns it and encodes the firmware message;
// the layer hands the message to the local runtime service and waits for it.
// The attribute is the service's view of the op (rts_service::HwOpView).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/logging.h"
#include "runtime_rts_server/local_call.h"
#include "rtgraph/rt_graph_impl.h"
#include "rtgraph/rt_hw_desc.h"
#include "rtgraph/rt_layer.h"
#include "rtgraph/rt_op_attr.h"

namespace rts_service {
class RtsLocalServiceInner;
}

namespace rt_graph {


class RtHwOpAttr : public RtOpAttr, public rts_service::HwOpView {
 public:
  RtHwOpAttr(std::shared_ptr<HXCommonAttr>& hw_attr, int engine_kind, RtGraph::RtGraphImpl* runner,
             bool dynamic_hw);
  ~RtHwOpAttr() override;

  // The service's view; fixed while a call is in flight.
  int32_t EngineKind() const override { return static_cast<int32_t>(device_node_type); }
  int32_t CopyEngine() const override { return m2m_engine; }
  uint32_t MessageSize() const override { return encode_msg_size; }
  uint32_t RecordCount() const override { return encode_block_count; }
  bool MessageInDeviceMemory() const override { return tcm_write_by_dma; }
  const char* MessageHostAddr() const override { return params_encode_buf.data(); }
  uint64_t MessagePhyAddr() const override { return params_encode_buf_phy; }
  const char* MessageVirAddr() const override { return params_encode_buf_vir; }
  bool UsesScratchPad() const override { return use_scpd; }
  unsigned DeviceId() const override;

  // Scratch-pad base of the op's device, kept in scpd_base_addr.
  uint64_t Init();
  // Static binding of every block's descriptors.
  virtual bool SetStaticHwParams() = 0;
  // Encodes the node's own blocks; the message size, 0 on failure.
  virtual uint32_t EncodeOwnBlocks() = 0;
  // Rewrites the run IO descriptors of the message for the current run.
  bool UpdateStaticHwParams();
  // Run-time compilation of a dynamic op (TE and VE).
  virtual bool SetDynamicHwParams() { return false; }
  // A dynamic op whose document gives a message size above the threshold
  // takes a device block of that size at set-up, reused by every run whose
  // message fits (the runner's TCM parameter memory, when it has one, is
  // used instead).
  void ReserveDynamicMessage();
  // Returns a message block taken for one call of a dynamic op (its message
  // did not fit the reserved block) once the call has ended.
  void ReleaseCallMessage();
  virtual size_t BlockCount() const = 0;
  // The block list's text for error reports.
  virtual std::string ParamsText() const = 0;
  // A fresh, unbound attribute of the same op for another runner, with the
  // common fields copied.
  virtual std::unique_ptr<RtHwOpAttr> CloneFor(RtGraph::RtGraphImpl* runner) const = 0;

  RtGraph::RtGraphImpl* parent_graph = nullptr;
  uint32_t encode_msg_size = 0;
  std::vector<char> params_encode_buf;
  bool tcm_write_by_dma = false;
  uint64_t params_encode_buf_phy = 0;
  char* params_encode_buf_vir = nullptr;
  uint32_t encode_block_count = 0;
  VORDADeviceNode device_node_;
  bool use_scpd = false;
  uint64_t scpd_base_addr = 0;
  std::unordered_set<uint64_t> sreg_ddr_addrs;
  std::shared_ptr<HXCommonAttr> hw_attr;
  bool dynamic_hw = false;
  int32_t m2m_engine = 0;
  std::unordered_map<uint32_t, std::string> layer_output_names;
  bool params_valid = true;
  EncodeList encode_update_list;
  BindList bind_update_list;

 protected:
  // One encoder for the three messages: content bytes of record i, and the
  // writer of record i at `at` (zeroed), which lists its run IO descriptors.
  template <typename Size, typename Write>
  uint32_t EncodeRecords(size_t count, Size record_bytes, Write write_record, const char* engine);
  // Copies the common fields into a fresh attribute made for runner.
  void CopyCommonInto(RtHwOpAttr& fresh, RtGraph::RtGraphImpl* runner) const;
  // The address map of the op over the runner's run tensors.
  std::unordered_map<std::string, unsigned long> AddressMap();

 private:
  uint8_t* PlaceMessage(uint32_t size, const char* engine);
  // Device memory this attribute took from the pool for its message, reused
  // by later encodings that fit.
  uint64_t own_msg_phy_ = 0;
  char* own_msg_vir_ = nullptr;
  uint32_t own_msg_bytes_ = 0;
  uint64_t call_msg_phy_ = 0;
};

class RtTeOpAttr : public RtHwOpAttr {
 public:
  RtTeOpAttr(std::shared_ptr<HXCommonAttr>& hw_attr, int engine_kind, RtGraph::RtGraphImpl* runner, bool dynamic_hw);
  bool SetStaticHwParams() override;
  uint32_t EncodeOwnBlocks() override { return EncodeMsg(device_node_.te_params_); }
  uint32_t EncodeMsg(std::vector<VORDATensorEngineParam>& blocks);
  bool SetDynamicHwParams() override;
  bool SetDynamicHwInAndOutParams(VORDADeviceNode& node);
  void HapsPrintTeParams(VORDADeviceNode& node);
  size_t BlockCount() const override { return device_node_.te_params_.size(); }
  std::string ParamsText() const override;
  std::unique_ptr<RtHwOpAttr> CloneFor(RtGraph::RtGraphImpl* runner) const override;
};

class RtVeOpAttr : public RtHwOpAttr {
 public:
  RtVeOpAttr(std::shared_ptr<HXCommonAttr>& hw_attr, int engine_kind, RtGraph::RtGraphImpl* runner, bool dynamic_hw);
  bool SetStaticHwParams() override;
  uint32_t EncodeOwnBlocks() override { return EncodeMsg(device_node_.ve_params_); }
  uint32_t EncodeMsg(std::vector<VORDAVectorEngineParam>& blocks);
  bool SetDynamicHwParams() override;
  bool SetDynamicHwInAndOutParams(VORDADeviceNode& node);
  void HapsPrintVeParams(VORDADeviceNode& node);
  size_t BlockCount() const override { return device_node_.ve_params_.size(); }
  std::string ParamsText() const override;
  std::unique_ptr<RtHwOpAttr> CloneFor(RtGraph::RtGraphImpl* runner) const override;
};

class RtM2MOpAttr : public RtHwOpAttr {
 public:
  RtM2MOpAttr(std::shared_ptr<HXCommonAttr>& hw_attr, int engine_kind, int m2m_engine, RtGraph::RtGraphImpl* runner,
              bool dynamic_hw);
  bool SetStaticHwParams() override;
  uint32_t EncodeOwnBlocks() override { return StaticEncodeMsg(); }
  uint32_t StaticEncodeMsg();
  // Encodes a copy list handed in by the caller (nothing is remembered).
  uint32_t DynEncodeMsg(VORDAMem2MemParams& copies);
  void HapsPrintMem2MemParams(VORDADeviceNode& node);
  size_t BlockCount() const override { return device_node_.m2m_param_.m2m_params_.size(); }
  std::string ParamsText() const override;
  std::unique_ptr<RtHwOpAttr> CloneFor(RtGraph::RtGraphImpl* runner) const override;
};

// What differs between the three layers' runs: names, messages and codes.
struct HwLayerKind {
  const char* engine;  // "CE", "PPE", "M2M" in messages
  HX_ErrorCode shape_error;
  HX_ErrorCode run_error;
  const char* shape_message;
  const char* run_message;
  const char* params_message;
  const char* size_message;
  const char* clone_message;
  const char* debug_message;
  bool copies;  // M2M: an empty copy list succeeds without a call
};

class RtHwOp : public RtLayer {
 public:
  RtHwOp(std::shared_ptr<RtHwOpAttr> attr, const HwLayerKind& kind) : attr_(std::move(attr)), kind_(kind) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_->input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_->output_names; }
  std::string ErrorMsg() override { return error_msg; }
  std::string DebugMsg() override { return kind_.debug_message; }
  bool InvalidFlushForOpOutput(RtIOMap& io);
  const std::shared_ptr<RtHwOpAttr>& attr() const { return attr_; }

 protected:
  HX_ErrorCode RunChecked(RtIOMap& io);
  HX_ErrorCode Report(const RtIOMap& io, HX_ErrorCode code, const char* message,
                      runtime::log::SourceLoc loc = runtime::log::SourceLoc::current());
  virtual std::shared_ptr<RtLayer> MakeLike(std::shared_ptr<RtHwOpAttr> attr) const = 0;

  std::shared_ptr<RtHwOpAttr> attr_;
  const HwLayerKind& kind_;
  std::string error_msg;
};

class RtTeOp : public RtHwOp {
 public:
  explicit RtTeOp(std::unique_ptr<RtOpAttr>&& attr);
  explicit RtTeOp(std::shared_ptr<RtHwOpAttr> attr);

 protected:
  std::shared_ptr<RtLayer> MakeLike(std::shared_ptr<RtHwOpAttr> attr) const override;
};

class RtVeOp : public RtHwOp {
 public:
  explicit RtVeOp(std::unique_ptr<RtOpAttr>&& attr);
  explicit RtVeOp(std::shared_ptr<RtHwOpAttr> attr);

 protected:
  std::shared_ptr<RtLayer> MakeLike(std::shared_ptr<RtHwOpAttr> attr) const override;
};

class RtM2MOp : public RtHwOp {
 public:
  explicit RtM2MOp(std::unique_ptr<RtOpAttr>&& attr);
  explicit RtM2MOp(std::shared_ptr<RtHwOpAttr> attr);

 protected:
  std::shared_ptr<RtLayer> MakeLike(std::shared_ptr<RtHwOpAttr> attr) const override;
};

// The factory of op type 270.
std::unique_ptr<RtOpAttr> CreateBackendOpAttr(int op_type, RtGraph::RtGraphImpl* runner, const json& layer);
std::shared_ptr<RtLayer> CreateBackendOp(std::unique_ptr<RtOpAttr>& attr);
// A memory-to-memory attribute (names and IO properties filled) with a copy
// whose output side is not one of the layer's own outputs (the constant
// data, a scratch area, a graph input or another layer's tensor) would change
// memory that others read; one with a copy whose source or destination
// descriptor is not valid would fail every run (the engines refuse such a
// copy); copies that do not write every byte of each of its outputs exactly
// once would leave output bytes as the caller's fill, or let one copy's bytes
// replace another's: false, with an error line naming `layer` and the copy,
// or the first range left unwritten, written twice or written past the
// output. The check takes its rows and progressions from `budget` (the
// model's, see kMaxCheckedCopyRows) and gives false with a line when they
// would exceed it. Other attributes give true.
bool CopiesWriteOutputsOnce(const RtOpAttr& attr, const std::string& layer, uint64_t& budget);
// True when `output` of a memory-to-memory layer may lie over its `input` in
// place: no copy reads a byte of the input that a copy into the output
// changes (a copy of input bytes to their own place changes none), so the
// copies give the same bytes in any order. False for any other layer.
bool CopiesInPlace(const RtOpAttr& attr, const std::string& input, const std::string& output);

// The process-wide local runtime service, made on first use.
rts_service::RtsLocalServiceInner& LocalService();
// Starts the engines of one device: 1040000, or 1041001 when the service
// could not start it. A device already started succeeds.
HX_ErrorCode StartUpDevice(int dev_id);
// True when a graph document holds a hardware layer (op 270) at any depth.
bool HasHardwareLayers(const json& document);

}  // namespace rt_graph

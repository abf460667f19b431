// The software layers: constant, reshape, reshape-like and CPU-operator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "opregister/registry.h"
#include "rtgraph/reflect_types.h"
#include "rtgraph/rt_layer.h"
#include "rtgraph/rt_op_attr.h"
#include "vesk/desc_types.h"

namespace rt_graph {

struct RtConstOpAttr : RtOpAttr {
  std::string name;
  std::string data;  // the constant's bytes
};

class RtConstOp : public RtLayer {
 public:
  static void ParseAttr(RtConstOpAttr& attr, const json& layer);
  explicit RtConstOp(RtConstOpAttr attr) : attr_(std::move(attr)) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator>) override {}
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return "RtConstOp::ErrorMsg()"; }
  std::string DebugMsg() override { return "RtConstOp::DebugMsg()"; }
  // Size of the constant's memory, which its outputs point into.
  size_t DataBytes() const { return attr_.data.size(); }

 private:
  RtConstOpAttr attr_;
};

struct RtReshapeOpAttr : RtOpAttr {
  std::vector<int64_t> target_shape;  // a dimension below 1 is a wildcard
  std::shared_ptr<HXCommonAttr> reshape_attr;
  RtLayerOwner* owner = nullptr;
};

class RtReshapeOp : public RtLayer {
 public:
  static void ParseAttr(RtReshapeOpAttr& attr, const json& layer);
  explicit RtReshapeOp(RtReshapeOpAttr attr) : attr_(std::move(attr)) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return "RtReshapeOp::DebugMsg()"; }
  const RtReshapeOpAttr& attr() const { return attr_; }

 private:
  HX_ErrorCode Fail(const RtIOMap& io, const std::string& message);
  RtReshapeOpAttr attr_;
  std::string last_error_;
};

struct RtReshapeLikeOpAttr : RtOpAttr {
  std::shared_ptr<HXCommonAttr> reshape_like_attr;
  RtLayerOwner* owner = nullptr;
};

class RtReshapeLikeOp : public RtLayer {
 public:
  static void ParseAttr(RtReshapeLikeOpAttr& attr, const json& layer);
  explicit RtReshapeLikeOp(RtReshapeLikeOpAttr attr) : attr_(std::move(attr)) {}
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return "RtReshapeLikeOp::DebugMsg()"; }
  const RtReshapeLikeOpAttr& attr() const { return attr_; }

 private:
  HX_ErrorCode Fail(const RtIOMap& io, const std::string& message);
  RtReshapeLikeOpAttr attr_;
  std::string last_error_;
};

struct RtRUDoAttr : RtOpAttr {
  std::string func_name;
  std::string lib_name;  // the operator's attribute string
  RtLayerOwner* owner = nullptr;
};

// The registry key of an operator name and element type; "" when the
// combination is not supported.
std::string GetOpRegisterName(std::string& name, zndriver::HXSimType type);
// HXSimType code to the element type the operators see (booleans as uint8).
HX_DataType SwOpDataType(int sim_type);

class RtRUDo : public RtLayer {
 public:
  static void ParseAttr(RtRUDoAttr& attr, const json& layer);
  explicit RtRUDo(RtRUDoAttr attr);
  ~RtRUDo() override;
  std::shared_ptr<RtLayer> Clone(void* owner) override;
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator> pool) override;
  HX_ErrorCode Run(RtIOMap& io) override;
  const std::vector<std::string>& GetInputNames() const override { return attr_.input_names; }
  const std::vector<std::string>& GetOutputNames() const override { return attr_.output_names; }
  std::string ErrorMsg() override { return last_error_; }
  std::string DebugMsg() override { return "RtRUDo::DebugMsg()"; }
  const RtRUDoAttr& attr() const { return attr_; }
  bool HasPlugin() const { return plugin_ != nullptr; }

 private:
  HX_ErrorCode Fail(const RtIOMap& io, HX_ErrorCode code, const std::string& message,
                    runtime::log::SourceLoc loc = runtime::log::SourceLoc::current());
  RtRUDoAttr attr_;
  std::shared_ptr<OpPlugin> plugin_;
  std::vector<HX_DataType> input_types_;
  std::string last_error_;
};

}  // namespace rt_graph

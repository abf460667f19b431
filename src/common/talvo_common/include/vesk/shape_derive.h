// Shape derivation by op code: the output layer types and tensors of one op
// from its type, attribute and input layers, and lookups over a graph's maps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vesk/desc_types.h"

namespace zndriver {

using LayerMap = std::unordered_map<std::string, std::shared_ptr<HXLayer>>;
using OpLayerMap = std::unordered_map<int32_t, std::shared_ptr<HXOpLayer>>;

// Context handed to every shape function.
class ShapeReasoner {
 public:
  ShapeReasoner(int opType, std::shared_ptr<HXCommonAttr> attr, std::vector<HXLayerInfo> inputInfos)
      : opType_(HXOpType(opType)), attr_(std::move(attr)), inputInfos_(std::move(inputInfos)) {}
  virtual ~ShapeReasoner() = default;
  virtual std::vector<HXLayerInfo> GetOutputInfo() const = 0;

  HXOpType opType_;
  std::shared_ptr<HXCommonAttr> attr_;
  std::vector<HXLayerInfo> inputInfos_;
};

class SimSDAdapter : public ShapeReasoner {
 public:
  SimSDAdapter(int opType, std::shared_ptr<HXCommonAttr> attr, std::vector<HXLayerInfo> inputInfos,
               std::vector<std::shared_ptr<HXLayer>> inputLayers)
      : ShapeReasoner(opType, std::move(attr), std::move(inputInfos)), inputLayers_(std::move(inputLayers)) {}
  ~SimSDAdapter() override = default;

  // One entry per op output. An op code without a shape function gives an
  // empty vector; an entry with an empty shape means the derivation failed.
  std::vector<HXLayerInfo> GetOutputInfo() const override;

  // Entry i is the layer described by inputInfos_ entry i.
  std::vector<std::shared_ptr<HXLayer>> inputLayers_;
};

using ShapeDeriveFunc = std::function<std::vector<HXLayerInfo>(const ShapeReasoner*)>;

// Op code to shape function, filled while the library loads: OP_CONST,
// OP_RESHAPE, OP_RESHAPE_LIKE and OP_RUN_VORDA. Read-only afterwards.
extern const std::unordered_map<int, ShapeDeriveFunc> shapeDerivedTable;

std::vector<HXLayerInfo> sd_const(const ShapeReasoner* reasoner);
std::vector<HXLayerInfo> sd_reshape_common(const ShapeReasoner* reasoner);
std::vector<HXLayerInfo> sd_reshape_like_common(const ShapeReasoner* reasoner);
std::vector<HXLayerInfo> sd_run_vorda(const ShapeReasoner* reasoner);

// Resolves a reshape target (special values 0, -1, -2, -3, -4) against the
// input shape. -10 marks a dimension not yet known and passes through.
std::vector<int> inferNewShape(std::vector<int> input, std::vector<int> target);

// Derives the op's outputs and stores them in the output layers of the map.
bool shapeDerivedFunc(OpLayerMap* opMap, LayerMap* layerMap, HXOpLayer* op);

HXLayer* getLayer(LayerMap* layerMap, std::string name);
std::shared_ptr<HXLayer> getLayerSmart(LayerMap* layerMap, std::string name);
HXTensor* getLayerTensor(LayerMap* layerMap, std::string name);
HXOpLayer* findOpLayerByOutputLayerName(OpLayerMap& opMap, LayerMap& layerMap, std::string name);
std::unordered_set<HXOpLayer*> findOpLayerByInputLayerName(OpLayerMap& opMap, LayerMap& layerMap,
                                                           std::string name);

}  // namespace zndriver

// The description graph: data layers by name, op nodes by index, the execution
// order, the graph's inputs and outputs, and the nested graphs of control-flow
// ops. Built and edited by the producer of a model description, stored by the
// model-description archive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/desc_types.h"

namespace zndriver {

class DAGraph {
 public:
  DAGraph();
  // Deep copy: layers, ops and sub-graphs are copied anew (attributes and data
  // buffers stay shared through the layer and op copies); counts and edge
  // relations start empty.
  DAGraph(const DAGraph& other);
  // The structural members only (see the header of each member); the maps'
  // objects become shared by both graphs. The source is not changed.
  DAGraph(DAGraph&& other);
  DAGraph& operator=(const DAGraph& other);
  DAGraph& operator=(DAGraph&& other);
  ~DAGraph();

  int GetGraphUsedCnt();
  void SetGraphUsedCnt(int cnt);
  void UsedCntIncreaseOne();
  void UsedCntDecreaseOne();
  // Appends a taken entry to the bitmap and returns the new entry count.
  int GenOpIdx();
  void UptOpIdx(unsigned int n);

  // The op is in the map and scheduled.
  bool IsOpLayerExist(int opIndex);
  bool IsDataLayerExist(std::string name);

  bool AddDataLayer(std::shared_ptr<HXLayer> datalayer);
  bool AddEdge(std::shared_ptr<HXLayer> datalayer);
  bool AddOpLayer(std::shared_ptr<HXOpLayer> oplayer);

  bool InsertVertex(std::shared_ptr<HXOpLayer> op, int a, int b);
  bool InsertHeadVertex(std::shared_ptr<HXOpLayer> op);
  bool InsertTailVertex(std::shared_ptr<HXOpLayer> op);
  // Inserts the index before position pos of the order; a position past the
  // end appends.
  void ExecOrderInsert(size_t pos, int opIndex);

  bool DelOpIndexFromOrderList(int opIndex);
  bool DelOpLayerFromMap(int opIndex);
  bool DelDataLayerFromMap(std::string name);
  void DelDataLayerFromInputs(std::string name);
  bool DelVertex(int opIndex);
  bool ClipDAGraph(int a, int b);

  bool ReplaceVertexInput(std::shared_ptr<HXOpLayer> op, std::string newName, std::string oldName);

  bool BuildEdgeOpRelation();
  void StatisUsedCnt();
  void ResetLayerUsedCnt();
  void IncreaseOneLayerConsumer(const std::string& name);
  void DecOneLayerConsumer(const std::string& name);
  int GetLayerConsumersNum(const std::string& name);

  void shapeDerivedForEachLayer();

  void DAGraphPrint();
  void PrintGraphInfo();
  void PrintGraphStruct(bool dumpHw);

  std::string graphName;
  // Entry k set: op index k + 1 is taken. A new graph has 1 to 10 taken.
  std::vector<bool> opIdxBitmap;
  uint64_t graphUsedCnt = 0;
  std::unordered_map<std::string, int32_t> layerUsedCntMap;
  std::unordered_map<std::string, int32_t> layerConsumerMap;  // guarded by graphMutex
  std::mutex graphMutex;
  // Structural members from here down to subGraphMap.
  bool isSubGraph = false;
  bool extFlag = false;
  std::vector<int32_t> execOrder;
  std::vector<std::string> graphInputNames;
  std::vector<std::string> graphOutputNames;
  std::unordered_map<std::string, std::shared_ptr<HXLayer>> hxNameToLayerMap;
  std::unordered_map<int32_t, std::shared_ptr<HXOpLayer>> hxIndexToOpLayerMap;
  std::unordered_map<std::string, std::vector<int32_t>> extIndexListMap;
  std::unordered_map<std::string, std::shared_ptr<DAGraph>> subGraphMap;
  std::vector<HXLib> libs;
  std::unordered_map<std::string, std::string> extStringMap;

 private:
  void AssignStructural(const DAGraph& other);
  // Removes the op's output layers and the op itself from the maps.
  void RemoveOpAndOutputs(int opIndex);
  // The layer of that name, or null.
  HXLayer* FindLayer(const std::string& name);
};

}  // namespace zndriver

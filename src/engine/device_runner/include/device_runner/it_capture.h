// Test-data capture: the DMA descriptors of every block, the buffers a run
// consumed and produced (read back from device memory) and the model bytes,
// written under ./ITData/. Every capture call does nothing while its class's
// switch is off (the default).
#ifndef DEVICE_RUNNER_IT_CAPTURE_H_
#define DEVICE_RUNNER_IT_CAPTURE_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device_runner/io_helper.h"
#include "talvo_common/engine_records.h"

namespace zndriver {

// One captured buffer: it lies at address + offset.
struct ITData {
  uint64_t length = 0;
  uint64_t address = 0;
  uint64_t offset = 0;
  std::string name;
};

class BlockDmaInfo {
 public:
  BlockDmaInfo() = default;
  BlockDmaInfo(uint32_t layer, uint32_t block) : layerNum(layer), blockNum(block) {}
  void setLayerNum(uint32_t v) { layerNum = v; }
  void setBlockNum(uint32_t v) { blockNum = v; }
  uint32_t getLayerNum() const { return layerNum; }
  uint32_t getBlockNum() const { return blockNum; }
  void addDmaInfoStr(std::string line) { lines.push_back(std::move(line)); }
  std::vector<std::string> getDmaInfoStr() const { return lines; }

 private:
  std::vector<std::string> lines;
  uint32_t layerNum = 0;
  uint32_t blockNum = 0;
};

// Appends "0x%x,0x%x,0x%llx,%d,%s" for a valid descriptor.
void genITFormatedDmaInfo(const VORDADmaDesc& d, const char* name, BlockDmaInfo& info);
ITData genITData(VORDADmaDesc& d);
void dumpITDataInfo(ITData item, const char* tag);

class ITHelper {
 public:
  ITHelper() = default;
  ~ITHelper();
  ITHelper(const ITHelper&) = delete;
  ITHelper& operator=(const ITHelper&) = delete;

  int init();
  int saveModel(const char* bytes, unsigned long length, unsigned long deviceAddress);
  void writeDmaInfo(const std::vector<BlockDmaInfo>& blocks);
  void saveDataInputInfo(const char* buffer, unsigned length, unsigned long deviceAddress, int layer);
  void saveDataOutputInfo(const char* buffer, unsigned length, unsigned long deviceAddress, int layer);
  void saveDataOutputInfo(const char* buffer, ITData& item, int layer);
  void saveDataElemInfo(const char* buffer, ITData& item, int layer);
  int creatAndSaveData(std::string name, const void* buffer, int length);
  std::string getLoopNameByName(std::string name);
  void finishDataCollect();
  void collectDataInfo() {}

  uint8_t enable = 0;  // capture switch

 private:
  void SaveData(const char* buffer, uint64_t length, uint64_t address, int layer, const char* kind);

  FILE* dmaInfoFile = nullptr;
  FILE* dataBinTxt = nullptr;
  int dataBinFd = -1;
  uint64_t writePos = 0;
  uint64_t secondCounter = 0;
  int32_t lastLayer = -1;
  std::map<std::string, uint16_t> nameCounts;
};

class ITDataHelper {
 public:
  void setIOHelper(IOHelper* h) { ioHelper = h; }
  void setITHelper(ITHelper* h) { itHelper = h; }
  void addInputITData(ITData item, unsigned layer, unsigned char which);
  void addOutputITData(ITData item, unsigned layer);
  void addElemITData(ITData item, unsigned layer);
  ITData findITDataByLayerNum(unsigned layer, std::map<unsigned, ITData>& map);
  ITData getInputITDataInfo(unsigned layer);
  ITData getOutputITDataInfo(unsigned layer);
  ITData getElemITDataInfo(unsigned layer);
  void getInputData(ITData item, unsigned layer);
  void getITDataByLayerRange(int first, int last);
  void getITDataBySet(std::set<int>& layers);
  void clearCache();

 private:
  enum class Kind { kInput, kElem, kOutput };
  void Capture(ITData item, unsigned layer, Kind kind);
  void CaptureLayer(unsigned layer);

  std::map<unsigned, ITData> firstInputs;
  std::map<unsigned, ITData> secondInputs;
  std::map<unsigned, ITData> outputs;
  std::map<unsigned, ITData> elems;
  ITHelper* itHelper = nullptr;
  IOHelper* ioHelper = nullptr;
};

class ITDmaHelper {
 public:
  void parseDmaInfo(std::vector<VORDATensorEngineParam>& blocks, ITDataHelper& data);
  void parseDmaInfo(std::vector<VORDAVectorEngineParam>& blocks, ITDataHelper& data);
  void parseDmaInfo(VORDAMem2MemParams& copies, ITDataHelper& data);
  std::vector<BlockDmaInfo> getBlockDmaInfo() const { return blocks; }

  uint8_t enable = 0;  // capture switch

 private:
  uint32_t NextBlock(uint32_t layer, bool first);

  uint32_t lastLayer = 0xFFFFFFFF;
  uint32_t blockCounter = 0;
  std::vector<BlockDmaInfo> blocks;
};

}  // namespace zndriver

#endif  // DEVICE_RUNNER_IT_CAPTURE_H_

// Test-data capture (see it_capture.h).
#include "device_runner/it_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "device_runner/capture_file.h"

namespace zndriver {

namespace {

constexpr const char kCaptureDir[] = "./ITData/";
constexpr const char kModelBin[] = "ITData/model.bin";
constexpr const char kDmaInfoTxt[] = "ITData/dma_info.txt";
constexpr const char kModelBinTxt[] = "./ITData/model_bin.txt";
constexpr const char kDataBinTxt[] = "./ITData/data_bin.txt";
constexpr const char kDataBin[] = "./ITData/data.bin";

bool WriteAll(int fd, const char* p, uint64_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return true;
}

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }

}  // namespace

void genITFormatedDmaInfo(const VORDADmaDesc& d, const char* name, BlockDmaInfo& info) {
  if (!d.valid_) return;
  char line[256];
  std::snprintf(line, sizeof line, "0x%x,0x%x,0x%llx,%d,%s", Lo(d.addr_), d.len_ * (1 + d.loop_),
                static_cast<unsigned long long>(d.addr_ + d.offset_addr_), static_cast<int>(d.sif_ch_), name);
  info.addDmaInfoStr(line);
}

ITData genITData(VORDADmaDesc& d) {
  ITData item;
  if (!d.valid_) return item;
  item.length = d.len_ * (d.loop_ + 1) * (d.loop3d_ + 1);  // 32-bit product
  item.address = d.addr_;
  item.offset = d.offset_addr_;
  return item;
}

void dumpITDataInfo(ITData item, const char* tag) {
  std::printf("[ITData Info %s] data addr: 0x%llx, data len: %d.\n", tag,
              static_cast<unsigned long long>(item.address), static_cast<int>(item.length));
}

// ---- ITHelper --------------------------------------------------------------

ITHelper::~ITHelper() {
  if (dmaInfoFile != nullptr) {
    std::fflush(dmaInfoFile);
    std::fclose(dmaInfoFile);
  }
  if (dataBinTxt != nullptr) std::fclose(dataBinTxt);
  if (dataBinFd >= 0) ::close(dataBinFd);
}

int ITHelper::init() {
  if (!enable) return 0;
  dmaInfoFile = OpenCaptureStream(kDmaInfoTxt);
  if (dmaInfoFile == nullptr) {
    std::printf("Error open file %s.\n", kDmaInfoTxt);
    return -1;
  }
  dataBinTxt = OpenCaptureStream(kDataBinTxt);
  if (dataBinTxt == nullptr) {
    std::printf("Error open file %s.\n", kDataBinTxt);
    return -1;
  }
  dataBinFd = OpenCaptureFd(kDataBin);
  if (dataBinFd < 0) {
    std::printf("Error creat/open file %s.\n", kDataBin);
    return -1;
  }
  if (::ftruncate(dataBinFd, 0) != 0) {
    std::printf("ftruncate file %s to size %lld error.\n", kDataBin, 0LL);
    ::close(dataBinFd);
    dataBinFd = -1;
    return -1;
  }
  return 0;
}

int ITHelper::saveModel(const char* bytes, unsigned long length, unsigned long deviceAddress) {
  if (!enable) return 0;
  if (WriteCaptureFile(kModelBin, bytes, length) != 0) {
    std::printf("Error creat/open file %s.\n", kModelBin);
    return -1;
  }
  FILE* txt = OpenCaptureStream(kModelBinTxt);
  if (txt == nullptr) {
    std::printf("Error open file %s.\n", kModelBinTxt);
    return -1;
  }
  std::fprintf(txt, "0x%x 0x%08x%08x\n", Lo(length), Hi(deviceAddress), Lo(deviceAddress));
  std::fflush(txt);
  std::fclose(txt);
  return 0;
}

void ITHelper::writeDmaInfo(const std::vector<BlockDmaInfo>& blocks) {
  if (!enable || dmaInfoFile == nullptr) return;
  for (const auto& b : blocks) {
    for (const auto& line : b.getDmaInfoStr()) {
      std::fprintf(dmaInfoFile, "layer%d block%d %s\n", b.getLayerNum(), b.getBlockNum(), line.c_str());
    }
  }
  std::fflush(dmaInfoFile);
}

void ITHelper::SaveData(const char* buffer, uint64_t length, uint64_t address, int layer, const char* kind) {
  if (!enable || dataBinFd < 0 || dataBinTxt == nullptr) return;
  std::fprintf(dataBinTxt, "layer%d 0x%x 0x%08x%08x 0x%08x%08x %s\n", layer, Lo(writePos), Hi(length), Lo(length),
               Hi(address), Lo(address), kind);
  if (WriteAll(dataBinFd, buffer, length)) writePos += length;
}

void ITHelper::saveDataInputInfo(const char* buffer, unsigned length, unsigned long deviceAddress, int layer) {
  SaveData(buffer, length, deviceAddress, layer, "input");
}

void ITHelper::saveDataOutputInfo(const char* buffer, unsigned length, unsigned long deviceAddress, int layer) {
  if (!enable || dataBinFd < 0) return;
  SaveData(buffer, length, deviceAddress, layer, "output");
  lastLayer = layer;
}

void ITHelper::saveDataOutputInfo(const char* buffer, ITData& item, int layer) {
  if (!enable || dataBinFd < 0) return;
  SaveData(buffer, item.length, item.address, layer, "output");
  lastLayer = layer;
  creatAndSaveData(getLoopNameByName(item.name), buffer, static_cast<int>(item.length));
}

void ITHelper::saveDataElemInfo(const char* buffer, ITData& item, int layer) {
  if (!enable || dataBinFd < 0) return;
  SaveData(buffer, item.length, item.address, layer, "elem");
  lastLayer = layer;
}

int ITHelper::creatAndSaveData(std::string name, const void* buffer, int length) {
  const std::string path = std::string(kCaptureDir) + name + ".bin";
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  if (WriteCaptureFile(path, buffer, size) != 0) {
    std::printf("Error creat/open file %s.\n", name.c_str());
    return -1;
  }
  return length;
}

std::string ITHelper::getLoopNameByName(std::string name) {
  uint16_t suffix = 0;
  auto it = nameCounts.find(name);
  if (it == nameCounts.end()) {
    nameCounts[name] = 1;
  } else {
    suffix = it->second;
    ++it->second;
  }
  std::string out = name;
  int slashes = 0;
  for (char& c : out) {
    if (c == '/' && ++slashes > 2) c = '_';
  }
  if (suffix == 0) return out;
  return out + "_loop_idx_" + std::to_string(suffix);
}

void ITHelper::finishDataCollect() {
  if (!enable) return;
  if (dataBinTxt != nullptr) {
    std::fflush(dataBinTxt);
    std::fclose(dataBinTxt);
    dataBinTxt = nullptr;
  }
  if (dataBinFd >= 0) ::close(dataBinFd);
  writePos = 0;
  secondCounter = 0;
  dataBinFd = -1;
}

// ---- ITDataHelper ----------------------------------------------------------

namespace {
void AddOrGrow(std::map<unsigned, ITData>& m, const ITData& item, unsigned layer) {
  auto it = m.find(layer);
  if (it == m.end()) {
    m[layer] = item;
  } else {
    it->second.length += item.length;
  }
}
}  // namespace

void ITDataHelper::addInputITData(ITData item, unsigned layer, unsigned char which) {
  if (which == 0) AddOrGrow(firstInputs, item, layer);
  if (which == 1) AddOrGrow(secondInputs, item, layer);
}
void ITDataHelper::addOutputITData(ITData item, unsigned layer) { AddOrGrow(outputs, item, layer); }
void ITDataHelper::addElemITData(ITData item, unsigned layer) { AddOrGrow(elems, item, layer); }

ITData ITDataHelper::findITDataByLayerNum(unsigned layer, std::map<unsigned, ITData>& map) {
  auto it = map.find(layer);
  return it == map.end() ? ITData{} : it->second;
}

void ITDataHelper::Capture(ITData item, unsigned layer, Kind kind) {
  if (itHelper == nullptr || !itHelper->enable || item.length == 0 || ioHelper == nullptr) return;
  std::vector<char> buffer(static_cast<size_t>(item.length));
  if (ioHelper->readData(buffer.data(), static_cast<int>(item.length), item.address + item.offset) != 0) {
    std::printf("%s\n", kind == Kind::kInput  ? "fatal error: get input data is error!"
                        : kind == Kind::kElem ? "fatal error: get elemen data is error!"
                                              : "fatal error: get output data is error!");
    return;
  }
  const int l = static_cast<int>(layer);
  switch (kind) {
    case Kind::kInput:
      itHelper->saveDataInputInfo(buffer.data(), static_cast<unsigned>(item.length), item.address, l);
      break;
    case Kind::kElem:
      itHelper->saveDataElemInfo(buffer.data(), item, l);
      break;
    case Kind::kOutput:
      itHelper->saveDataOutputInfo(buffer.data(), item, l);
      break;
  }
}

void ITDataHelper::getInputData(ITData item, unsigned layer) { Capture(item, layer, Kind::kInput); }

ITData ITDataHelper::getInputITDataInfo(unsigned layer) {
  ITData first = findITDataByLayerNum(layer, firstInputs);
  Capture(first, layer, Kind::kInput);
  Capture(findITDataByLayerNum(layer, secondInputs), layer, Kind::kInput);
  return first;
}

ITData ITDataHelper::getOutputITDataInfo(unsigned layer) {
  ITData item = findITDataByLayerNum(layer, outputs);
  Capture(item, layer, Kind::kOutput);
  return item;
}

ITData ITDataHelper::getElemITDataInfo(unsigned layer) {
  ITData item = findITDataByLayerNum(layer, elems);
  Capture(item, layer, Kind::kElem);
  return item;
}

void ITDataHelper::CaptureLayer(unsigned layer) {
  getInputITDataInfo(layer);
  getElemITDataInfo(layer);
  getOutputITDataInfo(layer);
}

void ITDataHelper::getITDataByLayerRange(int first, int last) {
  for (int l = first; l <= last; ++l) CaptureLayer(static_cast<unsigned>(l));
}

void ITDataHelper::getITDataBySet(std::set<int>& layers) {
  for (int l : layers) CaptureLayer(static_cast<unsigned>(l));
}

void ITDataHelper::clearCache() {
  firstInputs.clear();
  secondInputs.clear();
  outputs.clear();
  elems.clear();
}

// ---- ITDmaHelper -----------------------------------------------------------

uint32_t ITDmaHelper::NextBlock(uint32_t layer, bool first) {
  blockCounter = (first || layer != lastLayer) ? 0 : blockCounter + 1;
  lastLayer = layer;
  return blockCounter;
}

namespace {
// The output or element record of a block: named, and grown by the passes
// when the descriptor steps through them.
ITData NamedItem(VORDADmaDesc& d, const std::string& name, uint32_t passes, bool scaled) {
  ITData item = genITData(d);
  item.name = name;
  if (scaled && d.addr_step_ != 0) item.length *= passes;
  return item;
}

// An input record of a layer, when its descriptor is present and moves bytes.
void AddInput(VORDADmaDesc& d, unsigned layer, unsigned char which, ITDataHelper& data) {
  if (!d.valid_) return;
  ITData in = genITData(d);
  if (in.length != 0) data.addInputITData(in, layer, which);
}
}  // namespace

void ITDmaHelper::parseDmaInfo(std::vector<VORDATensorEngineParam>& list, ITDataHelper& data) {
  if (!enable) return;
  blocks.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    VORDATensorEngineParam& b = list[i];
    BlockDmaInfo info(b.layer_num_, NextBlock(b.layer_num_, i == 0));
    info.addDmaInfoStr(" ");
    const std::pair<const VORDADmaDesc*, const char*> lines[] = {
        {&b.sreg_info_, "sreg"},  {&b.output_info_, "output"},      {&b.lut_info_, "lut"},
        {&b.bias_info_, "bias"},  {&b.freg_info_, "freg"},          {&b.coeff_info_, "coef"},
        {&b.input_info_, "input"}, {&b.extra_input_info_, "input1"}, {&b.third_input_info_, "input2"},
        {&b.elmw_info_, "elew"}};
    for (const auto& [d, name] : lines) genITFormatedDmaInfo(*d, name, info);
    blocks.push_back(info);
    AddInput(b.input_info_, b.layer_num_, 0, data);
    if (b.output_info_.valid_) {
      ITData out = NamedItem(b.output_info_, "/TE/" + b.output_tensor_name_, b.pf_loop_cnt_, true);
      if (out.length != 0) data.addOutputITData(out, b.layer_num_);
    }
    if (b.elmw_info_.valid_) {
      ITData el = NamedItem(b.elmw_info_, "/TE/" + b.elmw_tensor_name_, b.pf_loop_cnt_, true);
      if (el.length != 0) data.addElemITData(el, b.layer_num_);
    }
  }
}

void ITDmaHelper::parseDmaInfo(std::vector<VORDAVectorEngineParam>& list, ITDataHelper& data) {
  if (!enable) return;
  blocks.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    VORDAVectorEngineParam& b = list[i];
    BlockDmaInfo info(b.layer_num_, NextBlock(b.layer_num_, i == 0));
    info.addDmaInfoStr(" ");
    const std::pair<const VORDADmaDesc*, const char*> lines[] = {
        {&b.sreg_info_, "sreg"},   {&b.output_info_, "output"}, {&b.coeff_info_, "coef"},
        {&b.extra_coeff_info_, "coef1"}, {&b.input_info_, "input"}, {&b.extra_input_info_, "input1"}};
    for (const auto& [d, name] : lines) genITFormatedDmaInfo(*d, name, info);
    blocks.push_back(info);
    AddInput(b.input_info_, b.layer_num_, 0, data);
    AddInput(b.extra_input_info_, b.layer_num_, 1, data);
    if (b.output_info_.valid_) {
      ITData out = NamedItem(b.output_info_, "/VE/" + b.output_tensor_name_, 1, false);
      if (out.length != 0) data.addOutputITData(out, b.layer_num_);
    }
  }
}

void ITDmaHelper::parseDmaInfo(VORDAMem2MemParams& copies, ITDataHelper& data) {
  if (!enable) return;
  blocks.clear();
  BlockDmaInfo info;
  info.setLayerNum(static_cast<uint32_t>(copies.layer_number_));
  info.addDmaInfoStr(" ");
  for (auto& c : copies.m2m_params_) {
    genITFormatedDmaInfo(c.input_info_, "input", info);
    genITFormatedDmaInfo(c.output_info_, "output", info);
    if (c.output_info_.valid_) {
      ITData out = NamedItem(c.output_info_, "/TE/" + c.output_tensor_name_, 1, false);
      if (out.length != 0) data.addOutputITData(out, static_cast<unsigned>(copies.layer_number_));
    }
  }
  blocks.push_back(info);
}

}  // namespace zndriver

// Model files and models: reading the records of a model file (plain or
// encrypted), checking a graph's configuration against its document, placing
// the constants in device memory and loading the graph runtime.
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/element_count.h"
#include "common/json_depth.h"
#include "common/logging.h"
#include "common/shape_text.h"
#include "hx_rt/hx_rt.h"
#include "internal.h"
#include "platform/files.h"
#include "rtgraph/rt_element_types.h"
#include "rtgraph/rt_io.h"
#include "rtgraph/rt_hw_layers.h"
#include "serialize/inline_container.h"

namespace hx_rt {

using runtime::log::cerror;
using runtime::log::cinfo;
using runtime::log::cwarn;
using json = nlohmann::json;

namespace {

// Graph records of a kbmap entry: the document, its configuration and its
// constants.
std::string ConfigRecordOf(const std::string& path) { return path + "_config"; }
std::string ConstRecordOf(const std::string& path) { return path + "_const"; }

void FreeDeviceBlock(const HX_DeviceMem& mem) {
  if (mem.phy_address == 0) return;
  void* phy = reinterpret_cast<void*>(static_cast<uintptr_t>(mem.phy_address));
  const auto dev = static_cast<unsigned int>(mem.dev_id);
  if (HXDevMemFree(phy, dev) != HX_DEVMEM_SUCCESS) {
    cerror("Free model const data block(0x%lx) on device %d failed!", static_cast<unsigned long>(mem.phy_address),
           mem.dev_id);
  }
}

// Copies bytes into a device block through a temporary mapping.
HX_ErrorCode CopyToDevice(const HX_DeviceMem& mem, std::string_view bytes) {
  if (bytes.empty()) return HX_SUCCESS;
  void* phy = reinterpret_cast<void*>(static_cast<uintptr_t>(mem.phy_address));
  const auto dev = static_cast<unsigned int>(mem.dev_id);
  void* vir = nullptr;
  if (HXDevAddrMap(phy, bytes.size(), &vir, 0, dev) != HX_DEVMEM_SUCCESS || vir == nullptr) {
    cerror("Map model const data block on device %d failed!", mem.dev_id);
    return HX_MODEL_DDR_CONST_DATA_MAP_ERROR;
  }
  std::memcpy(vir, bytes.data(), bytes.size());  // uncached view: nothing to flush
  if (HXDevAddrUnmap(phy, vir, bytes.size(), dev) != HX_DEVMEM_SUCCESS) {
    cerror("Unmap model const data block on device %d failed!", mem.dev_id);
    return HX_MODEL_DDR_CONST_DATA_UNMAP_ERROR;
  }
  return HX_SUCCESS;
}

bool DeviceResource(int device, HX_DeviceMem* mem) {
  void* handle = nullptr;
  if (device < 0 || HXGetResource(static_cast<unsigned int>(device), &handle) != HX_DEVMEM_SUCCESS ||
      handle == nullptr) {
    return false;
  }
  std::memset(mem, 0, sizeof *mem);
  mem->resource = *static_cast<znmem_resource_struct*>(handle);
  mem->dev_id = device;
  return true;
}

// What the graph document declares for a tensor: the property its writer
// gives it (a graph input: its input property), and whether a batch loop
// writes it (whose first dimension, without a static slot, is the passes').
struct Declared {
  const json* property = nullptr;
  bool pass_sized = false;
};

// The declared properties of the graph's tensors by name, from one walk of the
// layer list: graph inputs first, the first layer that writes a tensor after.
std::unordered_map<std::string, Declared> DeclaredTensors(const json& doc) {
  std::unordered_map<std::string, Declared> out;
  if (doc.contains("layer_list") && doc.at("layer_list").is_array()) {
    for (const json& layer : doc.at("layer_list")) {
      if (!layer.is_object() || !layer.contains("output_property") || !layer.at("output_property").is_object()) {
        continue;
      }
      const bool batch = layer.contains("op_type") && layer.at("op_type").is_number_integer() &&
                         layer.at("op_type").get<int64_t>() == 272;
      for (const auto& [name, prop] : layer.at("output_property").items()) out.emplace(name, Declared{&prop, batch});
    }
  }
  if (doc.contains("input_property") && doc.at("input_property").is_object()) {
    for (const auto& [name, prop] : doc.at("input_property").items()) out[name] = Declared{&prop, false};
  }
  return out;
}

// The document's element-type code of a tensor, or -1 when not given.
int32_t DocumentCode(const Declared& d) {
  if (d.property == nullptr || !d.property->is_object()) return -1;
  const json& t = *d.property;
  if (!t.contains("data_type") || !t.at("data_type").is_number_integer()) return -1;
  return t.at("data_type").get<int32_t>();
}

// The shape the document fixes for a tensor (every dimension known), with -1
// for a batch loop's first dimension; false when it fixes none.
bool DocumentShape(const Declared& d, std::vector<int64_t>* shape) {
  if (d.property == nullptr || !d.property->is_object() || !d.property->contains("static_shape")) return false;
  const json& s = d.property->at("static_shape");
  if (!s.is_array() || s.empty()) return false;
  shape->clear();
  for (const json& v : s) {
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return false;
    shape->push_back(v.get<int64_t>());
  }
  const json& p = *d.property;
  const bool slot =
      p.contains("is_static_data") && p.at("is_static_data").is_boolean() && p.at("is_static_data").get<bool>();
  if (d.pass_sized && !slot) shape->front() = -1;
  return true;
}

using zn::ShapeText;

// Checks the configuration against the document and fills the IO description.
HX_ErrorCode DescribeIO(const std::string& name, const json& doc, ModelImpl::State* s) {
  const auto& c = s->config;
  auto names_of = [&](const char* key, std::vector<std::string>* out) {
    if (!doc.contains(key)) return true;
    try {
      *out = doc.at(key).get<std::vector<std::string>>();
      return true;
    } catch (const json::exception& e) {
      cerror("%s graph document member %s is malformed: %s", name.c_str(), key, e.what());
      return false;
    }
  };
  std::vector<std::string> doc_inputs, doc_outputs;
  if (!names_of("input_names", &doc_inputs) || !names_of("output_names", &doc_outputs)) {
    return HX_MODEL_GRAPH_ATTR_ERROR;
  }
  if (doc_inputs != c.input_names || doc_outputs != c.output_names) {
    cerror("%s graph configuration names other inputs or outputs than the graph document!", name.c_str());
    return HX_MODEL_GRAPH_ATTR_ERROR;
  }
  if (doc.contains("const_data_len")) {
    const json& n = doc.at("const_data_len");
    if (!n.is_number_unsigned() && !n.is_number_integer()) return HX_MODEL_GRAPH_ATTR_ERROR;
    if (n.get<uint64_t>() != c.const_data_len) {
      cerror("%s graph configuration const_data_len(%lu) differs from the graph document(%lu)!", name.c_str(),
             static_cast<unsigned long>(c.const_data_len), static_cast<unsigned long>(n.get<uint64_t>()));
      return HX_MODEL_GRAPH_ATTR_ERROR;
    }
  }
  const std::unordered_map<std::string, Declared> declared = DeclaredTensors(doc);
  auto describe = [&](const std::vector<std::string>& names, const std::vector<int32_t>& codes,
                      const std::vector<std::vector<int64_t>>& shapes, const std::vector<int64_t>& bytes,
                      std::vector<HX_DataType>* types, std::vector<std::vector<int64_t>>* out_shapes,
                      std::vector<int64_t>* out_bytes, std::vector<int32_t>* out_codes, bool inputs) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (rt_graph::RtIOTensorHelper::GetElementSize(codes[i]) == 0) {
        cerror("%s tensor %s has the unsupported element type code %d!", name.c_str(), names[i].c_str(), codes[i]);
        return false;
      }
      // The caller's tensors are typed and sized by the configuration; the
      // layers read and write them as the document says.
      auto found = declared.find(names[i]);
      const Declared there = found == declared.end() ? Declared{} : found->second;
      const int32_t d = DocumentCode(there);
      if (d >= 0 && d != codes[i]) {
        cerror("%s %s %s: configuration type code %d (%s), graph document %d (%s)!", name.c_str(),
               inputs ? "input" : "output", names[i].c_str(), codes[i], rt_graph::ElementTypeName(codes[i]).c_str(),
               d, rt_graph::ElementTypeName(d).c_str());
        return false;
      }
      std::vector<int64_t> doc_shape;
      if (DocumentShape(there, &doc_shape)) {
        // A dimension left open by the configuration is the run's.
        bool agree = doc_shape.size() == shapes[i].size();
        for (size_t k = 0; agree && k < doc_shape.size(); ++k) {
          agree = doc_shape[k] < 0 || shapes[i][k] < 0 || doc_shape[k] == shapes[i][k];
        }
        if (!agree) {
          cerror("%s %s %s: configuration shape %s, graph document %s!", name.c_str(), inputs ? "input" : "output",
                 names[i].c_str(), ShapeText(shapes[i]).c_str(), ShapeText(doc_shape).c_str());
          return false;
        }
      }
      const HX_DataType t = rt_graph::ConvertDataType(codes[i]);
      bool dynamic = false;
      for (int64_t d : shapes[i]) dynamic = dynamic || d < 0;
      int64_t shape_bytes = 0;
      if (!dynamic && !zn::CheckedShapeBytes(shapes[i], rt_graph::RtIOTensorHelper::GetElementSize(codes[i]),
                                         &shape_bytes)) {
        cerror("%s tensor %s: its shape has more than 2^63 bytes!", name.c_str(), names[i].c_str());
        return false;
      }
      if (!dynamic && static_cast<uint64_t>(bytes[i]) != ComputeMemsize(shapes[i], t)) {
        cerror("%s tensor %s: %ld bytes do not match its shape!", name.c_str(), names[i].c_str(),
               static_cast<long>(bytes[i]));
        return false;
      }
      types->push_back(t);
      out_shapes->push_back(shapes[i]);
      out_bytes->push_back(bytes[i]);
      out_codes->push_back(codes[i]);
    }
    return true;
  };
  ModelIOInfo& io = s->io;
  io.input_names = c.input_names;
  io.output_names = c.output_names;
  if (!describe(c.input_names, c.input_data_types, c.input_shapes, c.input_bytes, &io.input_types,
                &io.input_shapes, &io.input_bytes, &s->input_codes, true) ||
      !describe(c.output_names, c.output_data_types, c.output_shapes, c.output_bytes, &io.output_types,
                &io.output_shapes, &io.output_bytes, &s->output_codes, false)) {
    return HX_MODEL_GRAPH_ATTR_ERROR;
  }
  return HX_SUCCESS;
}

}  // namespace

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

ModelImpl::State::~State() {
  UnregisterModel(this);
  if (owner.Inherited()) {
    // The parent's model, in a child made with fork(): its runners, pools
    // and device blocks are the parent's, left as they are.
    runtime::KeepForGood(graph.release());
    return;
  }
  graph.reset();
  if (owns_const_mem) FreeDeviceBlock(const_mem);
}

namespace {
// The process that loaded the first model (0: none yet).
std::atomic<pid_t> g_loading_process{0};
}  // namespace

HX_ErrorCode RefuseInForkedChild(const char* what) {
  const pid_t self = runtime::ThisProcess();
  pid_t first = 0;
  if (g_loading_process.compare_exchange_strong(first, self) || first == self) return HX_SUCCESS;
  cerror("cannot %s: this process was made with fork() by process %d, which had loaded models, and has none of "
         "the runtime's threads; start it with exec instead (multiprocessing's \"spawn\" or \"forkserver\")",
         what, static_cast<int>(first));
  return HX_DEVICE_START_ERROR;
}

HX_ErrorCode LoadModelState(const std::string& graph_config, std::string_view graph, std::string_view const_data,
                            int device, HX_DeviceMem* mem, const std::string& name, const std::string& path,
                            std::shared_ptr<ModelImpl::State>* out, std::size_t config_stored,
                            std::size_t graph_stored) {
  if (out == nullptr) return HX_INPUT_PARAMS_IS_EMPTY;
  const HX_ErrorCode forked = RefuseInForkedChild("load a model");
  if (forked != HX_SUCCESS) return forked;
  auto s = std::make_shared<ModelImpl::State>();
  s->name = name;
  s->path = path;
  s->dev_id = device;
  HX_DeviceMem resource{};
  if (!DeviceResource(device, &resource)) {
    cerror("%s load model failed: device %d has no device memory!", name.c_str(), device);
    return HX_CONTEXT_RUN_DEVICE_ID_ERROR;
  }
  if (graph.empty()) {
    cerror("%s load model failed: the graph document is empty!", name.c_str());
    return HX_MODEL_PARSER_GRAPH_ERROR;
  }
  if (graph_config.empty()) {
    cerror("%s load model failed: the graph configuration is empty!", name.c_str());
    return HX_CONFIG_IS_EMPTY;
  }
  if (!zn::serialize::DecodeGraphConfig(&s->config, graph_config, config_stored)) {
    cerror("%s load model failed: the graph configuration is not valid JSON of a graph configuration!",
           name.c_str());
    return HX_CONFIG_ERROR;
  }
  json doc;
  try {
    doc = zn::ParseMsgpackBounded(graph, true, zn::kMaxDocumentDepth, graph_stored);
  } catch (const std::exception& e) {
    cerror("%s load model failed: the graph document cannot be parsed: %s", name.c_str(), e.what());
    return HX_MODEL_PARSER_GRAPH_ERROR;
  }
  if (!doc.is_object()) {
    cerror("%s load model failed: the graph document is no map!", name.c_str());
    return HX_MODEL_GRAPH_ATTR_ERROR;
  }
  HX_ErrorCode rc = DescribeIO(name, doc, s.get());
  if (rc != HX_SUCCESS) return rc;
  if (const_data.size() != s->config.const_data_len) {
    cerror("%s load model failed: %lu bytes of constant data, the configuration says %lu!", name.c_str(),
           static_cast<unsigned long>(const_data.size()), static_cast<unsigned long>(s->config.const_data_len));
    return HX_MODEL_DDR_CONST_DATA_SIZE_ERROR;
  }

  // Constants: in the caller's block, or in a block of the device.
  if (mem != nullptr) {
    if (mem->dev_id != device || (const_data.size() > 0 && (mem->phy_address == 0 ||
                                                           mem->mem_size < const_data.size()))) {
      cerror("%s load model failed: the given const data block (device %d, %lu bytes) does not fit!",
             name.c_str(), mem->dev_id, static_cast<unsigned long>(mem->mem_size));
      return HX_MODEL_DDR_CONST_DATA_SIZE_ERROR;
    }
    s->const_mem = *mem;
  } else if (!const_data.empty()) {
    void* phy = nullptr;
    if (HXDevMemMalloc(&phy, const_data.size(), static_cast<unsigned int>(device)) != HX_DEVMEM_SUCCESS ||
        phy == nullptr) {
      cerror("%s load model failed: no device memory for %lu bytes of constants!", name.c_str(),
             static_cast<unsigned long>(const_data.size()));
      return HX_MODEL_DDR_CONST_DATA_IS_EMPTY;
    }
    s->const_mem = resource;
    s->const_mem.phy_address = reinterpret_cast<uintptr_t>(phy);
    s->const_mem.mem_size = const_data.size();
    s->owns_const_mem = true;
  } else {
    s->const_mem = resource;
  }
  if (!const_data.empty()) {
    rc = CopyToDevice(s->const_mem, const_data);
    if (rc != HX_SUCCESS) return rc;
  }

  // Hardware layers, at any depth, run on the device's engines: they are
  // started before the model's first run (once per process and device).
  // Models of CPU layers only start no engine.
  const bool hardware = rt_graph::HasHardwareLayers(doc);
  // The document is decoded once and handed to the graph runtime: the main
  // graph without its layer list, which follows as the one layer chunk (the
  // main graph's load does not read it), so that the constants' bytes move
  // from the decoded document into their layers.
  json chunk;
  const bool has_layers = doc.contains("layer_list");
  if (has_layers) {
    chunk["layer_list"] = std::move(doc.at("layer_list"));
    doc.erase("layer_list");
  }
  s->graph = std::make_unique<rt_graph::RtGraph>();
  rc = s->graph->LoadGraph(std::move(doc), s->const_mem, device, name);
  if (rc != HX_SUCCESS) {
    cerror("%s load model failed: the graph runtime refused the graph document (%d)!", name.c_str(), rc);
    return rc;
  }
  if (has_layers) {
    rc = s->graph->LoadGraphLayers(0, std::move(chunk));
    if (rc != HX_SUCCESS) {
      cerror("%s load model failed: the graph runtime refused the graph's layers (%d)!", name.c_str(), rc);
      return rc;
    }
  }
  rc = s->graph->LoadConstData(const_data.data(), const_data.size());
  if (rc != HX_SUCCESS) return rc;
  if (hardware) {
    rc = rt_graph::StartUpDevice(device);
    if (rc != HX_SUCCESS) {
      cerror("%s load model failed: the engines of device %d could not be started (%d)!", name.c_str(), device, rc);
      return rc;
    }
    DeviceEnginesStarted(device);
  }
  RegisterModel(s.get());
  *out = std::move(s);
  return HX_SUCCESS;
}

// ---- Model-file records ------------------------------------------------------------------

HX_ErrorCode ReadRecord(zn::serialize::StreamReader* reader, const std::string& name, bool optional,
                        std::string* out, std::size_t* stored) {
  out->clear();
  if (!reader->hasRecord(name)) {
    if (optional) return HX_SUCCESS;
    cerror("Model file has no record %s!", name.c_str());
    return HX_MODEL_GRAPH_FILE_OPEN_ERROR;
  }
  std::string body;
  if (stored != nullptr ? !reader->getDocumentRecord(name, &body, stored) : !reader->getRecord(name, &body)) {
    cerror("Model file record %s cannot be read!", name.c_str());
    return HX_MODEL_GRAPH_FILE_OPEN_ERROR;
  }
  if (name == "config" || !reader->hasRecord(kEncryptionRecord)) {
    *out = std::move(body);
    return HX_SUCCESS;
  }
  // An encrypted file: every record but "config" is encrypted.
  auto marker = reader->getRecord(kEncryptionRecord);
  std::string text(static_cast<const char*>(marker.first), marker.first ? marker.second : 0);
  std::free(marker.first);
  Iv iv{};
  if (!ParseEncryptionRecord(text, &iv)) {
    cerror("Encrypted model file: its encryption record is malformed!");
    return HX_ZNO_DECRYPT_ERROR;
  }
  if (!DecryptRecord(name, iv, body, out)) {
    cerror("Encrypted model file: record %s cannot be decrypted with this die's model key!", name.c_str());
    return HX_ZNO_DECRYPT_ERROR;
  }
  return HX_SUCCESS;
}

HX_ErrorCode ReadGraphRecords(zn::serialize::StreamReader* reader, const std::string& record_path,
                              GraphRecords* out) {
  HX_ErrorCode rc;
  if ((rc = ReadRecord(reader, record_path, false, &out->document, &out->document_stored)) != HX_SUCCESS ||
      (rc = ReadRecord(reader, ConfigRecordOf(record_path), false, &out->config_text, &out->config_stored)) !=
          HX_SUCCESS ||
      (rc = ReadRecord(reader, ConstRecordOf(record_path), true, &out->const_data)) != HX_SUCCESS) {
    return rc;
  }
  return HX_SUCCESS;
}

HX_ErrorCode ReadModelFile(zn::serialize::StreamReader* reader, const unsigned char* iv, ModelFile* out) {
  if (reader == nullptr || !reader->Status()) {
    cerror("Model file is not a readable model-file container!");
    return HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
  }
  out->encrypted = reader->hasRecord(kEncryptionRecord);
  if (out->encrypted) {
    std::string text;
    auto marker = reader->getRecord(kEncryptionRecord);
    text.assign(static_cast<const char*>(marker.first), marker.first ? marker.second : 0);
    std::free(marker.first);
    Iv file_iv{};
    if (!ParseEncryptionRecord(text, &file_iv)) {
      cerror("Encrypted model file: its encryption record is malformed!");
      return HX_ZNO_DECRYPT_ERROR;
    }
    if (iv != nullptr && std::memcmp(iv, file_iv.data(), kIvBytes) != 0) {
      cerror("Encrypted model file: the given IV is not the IV the file was encrypted with!");
      return HX_ZNO_DECRYPT_ERROR;
    }
  }
  std::string config_text;
  std::size_t config_stored = zn::kStoredAsIs;
  HX_ErrorCode rc = ReadRecord(reader, "config", false, &config_text, &config_stored);
  if (rc != HX_SUCCESS) return HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
  if (!zn::serialize::DecodeConfig(&out->config, config_text.data(), config_text.size(), config_stored)) {
    cerror("Model file configuration record is not a valid configuration!");
    return HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
  }
  // Entry points are not read by DecodeConfig.
  try {
    const json j = zn::ParseBounded(config_text, json::input_format_t::json, false, zn::kMaxDocumentDepth,
                                    config_stored);
    if (j.contains("entrypoints")) {
      out->config.entrypoints = j.at("entrypoints").get<std::vector<zn::serialize::EntryPoint>>();
    }
  } catch (const std::exception& e) {
    cerror("Model file configuration record: malformed entry points: %s", e.what());
    return HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
  }
  for (const auto& item : out->config.kbmap) {
    GraphRecords g;
    g.key = item.key;
    g.record_path = item.path;
    g.kind = item.kind;
    if (item.kind != zn::serialize::kGraphKindTorch) {
      // Hardware (vorda) models are run by the engines' own runtime, which
      // this library does not drive; they are listed but not read.
      cwarn("Model file graph %s is a hardware model; it is not loaded by this runtime.", item.key.c_str());
      out->graphs.push_back(std::move(g));
      continue;
    }
    if ((rc = ReadGraphRecords(reader, item.path, &g)) != HX_SUCCESS) {
      return rc == HX_ZNO_DECRYPT_ERROR ? rc : HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
    }
    if (!zn::serialize::DecodeGraphConfig(&g.config, g.config_text, g.config_stored)) {
      cerror("Model file graph %s: its configuration record %s is not a valid graph configuration!",
             item.key.c_str(), ConfigRecordOf(item.path).c_str());
      return HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
    }
    out->graphs.push_back(std::move(g));
  }
  return HX_SUCCESS;
}

HX_ErrorCode OpenModelFile(const std::string& path, std::unique_ptr<zn::serialize::StreamReader>* out) {
  if (path.empty()) {
    cerror("Model file path is empty!");
    return HX_MODEL_PATH_IS_EMPTY;
  }
  // Only a regular file: a FIFO or a device would hold the open, or the
  // reads, for ever.
  const int probe = zn::platform::OpenRegularFile(path);
  if (probe < 0) {
    const std::string why = zn::platform::RegularFileErrorText(errno);
    cerror("Model file %s cannot be opened: %s!", zn::platform::PrintableFileName(path).c_str(), why.c_str());
    return HX_MODEL_GRAPH_FILE_OPEN_ERROR;
  }
  ::close(probe);
  *out = std::make_unique<zn::serialize::StreamReader>(path);
  return HX_SUCCESS;
}

HX_ErrorCode ReadModelFile(const std::string& path, const unsigned char* iv, ModelFile* out) {
  std::unique_ptr<zn::serialize::StreamReader> reader;
  const HX_ErrorCode rc = OpenModelFile(path, &reader);
  if (rc != HX_SUCCESS) return rc;
  out->path = path;
  return ReadModelFile(reader.get(), iv, out);
}

HX_ErrorCode ReadModelFile(const void* data, unsigned long size, const unsigned char* iv, ModelFile* out) {
  if (data == nullptr || size == 0) {
    cerror("Model file buffer is empty!");
    return HX_MODEL_PATH_IS_EMPTY;
  }
  zn::serialize::StreamReader reader(data, size);
  return ReadModelFile(&reader, iv, out);
}

// ---- ModelImpl and the free loaders ------------------------------------------------------------

Model::~Model() = default;

ModelImpl::ModelImpl(std::shared_ptr<State> state) : state_(std::move(state)) {}
ModelImpl::~ModelImpl() = default;
bool ModelImpl::Init(bool) { return state_ && state_->graph; }
const ModelIOInfo& ModelImpl::GetIOInfo() {
  static const ModelIOInfo kEmpty;
  return state_ ? state_->io : kEmpty;
}
int ModelImpl::GetDeviceId() { return state_ ? state_->dev_id : -1; }

int LoadModel(std::string_view graph_config, std::string_view graph, std::string_view const_data, int device,
              Model** model, bool, HX_DeviceMem* mem) {
  if (model == nullptr) return HX_INPUT_PARAMS_IS_EMPTY;
  *model = nullptr;
  std::shared_ptr<ModelImpl::State> state;
  const HX_ErrorCode rc =
      LoadModelState(std::string(graph_config), graph, const_data, device, mem, "main_graph", "", &state);
  if (rc != HX_SUCCESS) return rc;
  *model = new ModelImpl(std::move(state));
  return 0;
}

int LoadModel(void* reader, int device, Model** model, bool, HX_DeviceMem* mem) {
  if (model == nullptr || reader == nullptr) return HX_INPUT_PARAMS_IS_EMPTY;
  *model = nullptr;
  auto* r = static_cast<zn::serialize::StreamReader*>(reader);
  if (!r->Status()) {
    cerror("Load model failed: the reader holds no readable model file!");
    return HX_ZNO_PARSE_ZNO_CONFIG_IS_ERROR;
  }
  // The main graph's records: named by the configuration when there is one.
  std::string key = "main_graph", path = "bins/main_graph";
  if (r->hasRecord("config")) {
    ModelFile file;
    std::string text;
    std::size_t stored = zn::kStoredAsIs;
    if (ReadRecord(r, "config", false, &text, &stored) == HX_SUCCESS &&
        zn::serialize::DecodeConfig(&file.config, text.data(), text.size(), stored)) {
      for (const auto& item : file.config.kbmap) {
        if (item.kind == zn::serialize::kGraphKindTorch) {
          key = item.key;
          path = item.path;
          if (item.key == "main_graph") break;
        }
      }
    }
  }
  GraphRecords records;
  HX_ErrorCode rc = ReadGraphRecords(r, path, &records);
  if (rc != HX_SUCCESS) return rc;
  std::shared_ptr<ModelImpl::State> state;
  rc = LoadModelState(records.config_text, records.document, records.const_data, device, mem, key, "", &state,
                      records.config_stored, records.document_stored);
  if (rc != HX_SUCCESS) return rc;
  *model = new ModelImpl(std::move(state));
  return 0;
}

int ReleaseModel(Model* model) {
  if (model == nullptr) return HX_MODEL_IS_EMPTY;
  auto* impl = dynamic_cast<ModelImpl*>(model);
  if (impl == nullptr) {
    cerror("Release model failed: the model was not loaded by this runtime!");
    return HX_MODEL_RELEASE_ERROR;
  }
  delete impl;
  return 0;
}

// ---- Graph ----------------------------------------------------------------------------

// A parsed model file as a Graph keeps it. Parsed from a path, it keeps the
// file open and not its graphs' records: each load reads its graph's records
// again, so that a loaded model's constants are held once (by the model)
// while the Graph lives, not a second time in a record that waits for the
// next load. The open file is the one that was parsed, whatever becomes of
// its path, and every record is read against the CRC-32 of the directory
// read at parsing, so bytes changed since then are refused, not loaded.
// Parsed from a caller buffer, which may be gone after the call, it keeps the
// records.
struct ParsedModelFile {
  ModelFile file;
  std::mutex reader_mu;  // the reader reads through one file position
  std::unique_ptr<zn::serialize::StreamReader> reader;  // null: the records are in file
};

struct Graph::Impl {
  std::mutex mu;
  std::shared_ptr<ParsedModelFile> parsed;
};

Graph::Graph() : impl_(new Impl) {}
Graph::~Graph() = default;

namespace {
// The digests by which Graph finds a graph again. Only this interface keeps
// a parsed model file and looks its graphs up, so only it pays for hashing
// their documents.
void DigestGraphs(ModelFile* file) {
  for (auto& g : file->graphs) {
    if (g.kind == zn::serialize::kGraphKindTorch) g.md5 = Md5Hex(g.document);
  }
}

}  // namespace

HX_ErrorCode Graph::ParserZnoConfig(const std::string& path, const std::string& iv_path, unsigned long src_len) {
  if (iv_path.empty()) return ParserZnoConfig(path, static_cast<const unsigned char*>(nullptr), src_len);
  Iv iv{};
  if (!ReadIvFile(iv_path, &iv)) return HX_ZNO_DECRYPT_ERROR;
  return ParserZnoConfig(path, iv.data(), src_len);
}

HX_ErrorCode Graph::ParserZnoConfig(const std::string& path, const unsigned char* iv, unsigned long) {
  // Refused before anything is read: the parent's threads may hold locks
  // that reading takes.
  if (const HX_ErrorCode forked = RefuseInForkedChild("parse a model file"); forked != HX_SUCCESS) return forked;
  auto parsed = std::make_shared<ParsedModelFile>();
  HX_ErrorCode rc = OpenModelFile(path, &parsed->reader);
  if (rc != HX_SUCCESS) return rc;
  parsed->file.path = path;
  rc = ReadModelFile(parsed->reader.get(), iv, &parsed->file);
  if (rc != HX_SUCCESS) return rc;
  DigestGraphs(&parsed->file);
  // Each load reads its records again from the open file.
  for (auto& g : parsed->file.graphs) {
    std::string().swap(g.document);
    std::string().swap(g.const_data);
    std::string().swap(g.config_text);
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->parsed = std::move(parsed);
  return HX_SUCCESS;
}

HX_ErrorCode Graph::ParserZnoConfig(const void* data, unsigned long size, const unsigned char* iv,
                                    unsigned long) {
  // Refused before anything is read: the parent's threads may hold locks
  // that reading takes.
  if (const HX_ErrorCode forked = RefuseInForkedChild("parse a model file"); forked != HX_SUCCESS) return forked;
  auto parsed = std::make_shared<ParsedModelFile>();
  const HX_ErrorCode rc = ReadModelFile(data, size, iv, &parsed->file);
  if (rc != HX_SUCCESS) return rc;
  DigestGraphs(&parsed->file);
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->parsed = std::move(parsed);
  return HX_SUCCESS;
}

ModelInfo Graph::GetModelInfo(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  ModelInfo info;
  if (!impl_->parsed) return info;
  const ModelFile& file = impl_->parsed->file;
  for (const auto& g : file.graphs) {
    if (g.key != name || g.kind != zn::serialize::kGraphKindTorch) continue;
    info.model_name = g.key;
    info.model_md5 = g.md5;
    info.model_path = file.path;
    info.mem_pool_size = g.config.static_mem_pool_size;
    info.const_data_size = g.config.const_data_len;
    break;
  }
  return info;
}

HX_ErrorCode Graph::LoadModel(const ModelInfo& info, int device, Model** model, bool, HX_DeviceMem* mem) {
  if (model == nullptr) return HX_INPUT_PARAMS_IS_EMPTY;
  *model = nullptr;
  // Refused before anything is read: the parent's threads may hold locks
  // that reading takes.
  if (const HX_ErrorCode forked = RefuseInForkedChild("load a model"); forked != HX_SUCCESS) return forked;
  std::shared_ptr<ParsedModelFile> parsed;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    parsed = impl_->parsed;
  }
  if (!parsed) {
    cerror("Load model failed: no model file has been parsed!");
    return HX_MODEL_IS_EMPTY;
  }
  const ModelFile* file = &parsed->file;
  // The graph by its key; a record whose name was changed by the caller is
  // still found by its digest.
  const GraphRecords* g = nullptr;
  for (const auto& x : file->graphs) {
    if (x.kind == zn::serialize::kGraphKindTorch && x.key == info.model_name) g = &x;
  }
  for (const auto& x : file->graphs) {
    if (g == nullptr && x.kind == zn::serialize::kGraphKindTorch && !info.model_md5.empty() &&
        x.md5 == info.model_md5) {
      g = &x;
    }
  }
  if (g == nullptr) {
    cerror("Load model failed: the model file has no graph %s!", info.model_name.c_str());
    return HX_MODEL_IS_EMPTY;
  }
  // This load's own copy of the records when the Graph reads them from its
  // file: dropped once the model holds what it needs of them.
  GraphRecords read;
  if (parsed->reader) {
    std::lock_guard<std::mutex> lock(parsed->reader_mu);
    const HX_ErrorCode rc = ReadGraphRecords(parsed->reader.get(), g->record_path, &read);
    if (rc != HX_SUCCESS) {
      cerror("Load model failed: the records of graph %s cannot be read again from %s!", g->key.c_str(),
             file->path.c_str());
      return rc;
    }
  }
  const GraphRecords& records = parsed->reader ? read : *g;
  std::shared_ptr<ModelImpl::State> state;
  const std::string name = info.model_name.empty() ? g->key : info.model_name;
  const HX_ErrorCode rc = LoadModelState(records.config_text, records.document, records.const_data, device, mem,
                                         name, file->path, &state, records.config_stored, records.document_stored);
  if (rc != HX_SUCCESS) return rc;
  *model = new ModelImpl(std::move(state));
  return HX_SUCCESS;
}

HX_ErrorCode Graph::ReleaseModel(Model* model) {
  const int rc = hx_rt::ReleaseModel(model);
  return rc == 0 ? HX_SUCCESS : static_cast<HX_ErrorCode>(rc);
}

}  // namespace hx_rt

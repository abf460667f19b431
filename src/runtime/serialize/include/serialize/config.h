// JSON records of a model file: the "config" record (ZNOConfig) and the
// per-graph "<path>_config" record (GraphConfig).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zn {
namespace serialize {

enum ExecMode : int32_t { kExecModeZnc = 0, kExecModeGraphOnly = 1 };
enum GraphKind : int32_t { kGraphKindTorch = 0, kGraphKindVorda = 1 };
enum LibKind : int32_t { kLibKindX86 = 0, kLibKindArm = 1 };

struct KBItem {
  std::string key;
  std::string path;
  GraphKind kind = kGraphKindTorch;
};

struct EntryPoint {
  std::string key;
  std::string symbol;
};

struct ZNOConfig {
  ExecMode mode = kExecModeZnc;
  std::vector<LibKind> libs;
  std::vector<KBItem> kbmap;
  std::vector<EntryPoint> entrypoints;
};

struct GraphConfig {
  uint64_t const_data_len = 0;
  uint64_t static_mem_pool_size = 0;
  uint64_t Size_DATA = 0;
  uint64_t hw_params_need_tcm_memory_size = 0;
  std::vector<uint64_t> main_graph_split_sizes;
  std::vector<std::string> input_names;
  std::vector<int32_t> input_data_types;
  std::vector<std::vector<int64_t>> input_shapes;
  std::vector<int64_t> input_bytes;
  std::vector<std::string> output_names;
  std::vector<int32_t> output_data_types;
  std::vector<std::vector<int64_t>> output_shapes;
  std::vector<int64_t> output_bytes;
};

// Text of an enumeration value (unlisted values give the text of value 0),
// and the value of a text (unlisted texts give 0).
const char* ExecModeText(ExecMode v);
const char* GraphKindText(GraphKind v);
const char* LibKindText(LibKind v);
// The record holding an embedded library: "libs/x86.so" for 0, else "libs/arm.so".
std::string LibRecordName(LibKind kind);

void to_json(nlohmann::json& j, const ExecMode& v);
void to_json(nlohmann::json& j, const GraphKind& v);
void to_json(nlohmann::json& j, const LibKind& v);
void from_json(const nlohmann::json& j, ExecMode& v);
void from_json(const nlohmann::json& j, GraphKind& v);
void to_json(nlohmann::json& j, const KBItem& v);
void from_json(const nlohmann::json& j, KBItem& v);
void to_json(nlohmann::json& j, const EntryPoint& v);
void from_json(const nlohmann::json& j, EntryPoint& v);
void to_json(nlohmann::json& j, const ZNOConfig& v);
void from_json(const nlohmann::json& j, ZNOConfig& v);
void from_json(const nlohmann::json& j, GraphConfig& v);

// Writes the "config" text (4-space indentation, keys in byte order).
// False only when out is null.
bool EncodeConfig(std::string* out, ZNOConfig config);
// Reads "mode" and "kbmap" of a "config" text; libs and entrypoints of *out
// are left as they were. False when out is null or the text is not a
// configuration (not JSON, a missing key, a value of the wrong type); the
// JSON library's message is written as an error line. stored: the bytes the
// text was kept in (a deflated record's, fewer than its size; its value
// budget follows them: zn::DocumentUnits). Never throws.
bool DecodeConfig(ZNOConfig* out, const void* data, size_t size, size_t stored = static_cast<size_t>(-1));
// Reads a graph configuration text, appending the per-tensor lists. False
// when out is null or the text is not a graph configuration (error line as
// above). Never throws.
bool DecodeGraphConfig(GraphConfig* out, std::string text, size_t stored = static_cast<size_t>(-1));

}  // namespace serialize
}  // namespace zn

// Tensor routines, data-set listing, scoring and the usage sampler (utils.h).
#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/ranges.h>

#include "common/logging.h"
#include "mmz_helper.h"
#include "os_info.h"
#include "platform/files.h"

namespace fs = std::filesystem;
using namespace runtime::log;

namespace {

// Seeds from the low 32 bits of the wall clock in nanoseconds, so sequences differ from call to
// call and a run cannot be repeated with the same data.
std::mt19937 SeededGenerator() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::mt19937(static_cast<uint32_t>(ns));
}

// A draw in [0, 1) in single precision.
float Draw(std::mt19937& gen) {
  // Scales a 32-bit draw by 2^-32. Single precision keeps only 24 significant bits, so a draw of
  // 4294967295 rounds up to 4294967296 and gives exactly 1.0; the next line pulls that back to the
  // largest float below 1, which keeps the range half open.
  float u = static_cast<float>(gen()) * (1.0f / 4294967296.0f);
  if (u >= 1.0f) u = 0.99999994f;
  return u;
}

// Bytes of a random pool block for a tensor: ten tensors' worth, so that a
// copy of Bytes() from a random offset below 9 * Bytes() stays inside.
// Bytes are drawn as bytes for 8-bit inputs and as floats in [0, 1) for every
// other type; blocks hold at least 10 floats per element.
uint64_t PoolBlockBytes(const hx_rt::Tensor& t) {
  if (t.Dtype() == HX_Uint8) return 10 * t.Size();
  // The larger of the two sizes counts. For 100 elements of a 2-byte type, Bytes() is 200 and four
  // bytes per element make 400, so the block gets 4000 bytes.
  return 10 * std::max<uint64_t>(t.Bytes(), 4 * t.Size());
}

// A pool block of the size the tensor needs, filled with random data; the
// record's phy_address is 0 when it could not be made.
HX_DeviceMem MakePoolBlock(int dev_id, const hx_rt::Tensor& t) {
  // An empty tensor yields 0 here, for which DeviceMemCreate makes no block. UpdateData skips such
  // tensors when it copies.
  const uint64_t bytes = PoolBlockBytes(t);
  HX_DeviceMem mem = DeviceMemCreate(dev_id, bytes);
  if (!DeviceMemMap(mem)) {
    // The free goes by phy_address, so it has to come before the address is cleared. It does
    // nothing when the allocation itself had failed.
    DeviceMemFree(mem);
    mem.phy_address = 0;
    return mem;
  }
  if (t.Dtype() == HX_Uint8) {
    RandomData(static_cast<uint8_t*>(mem.vir_address), bytes);
  } else {
    // The count is in floats, not bytes. Types other than 8-bit unsigned and 32-bit float
    // therefore receive the bit patterns of floats in [0, 1), read as their own type.
    RandomData(static_cast<float*>(mem.vir_address), bytes / sizeof(float));
  }
  DeviceMemUnmap(mem);
  return mem;
}

// Decides whether UpdateData may keep using a block for this tensor on this device. The size is
// compared with the full ten-tensor pool size, so a block that merely holds one tensor is refused.
bool PoolBlockFits(const HX_DeviceMem& block, const hx_rt::Tensor& t, int dev_id) {
  if (block.phy_address == 0 || block.mem_size < PoolBlockBytes(t)) return false;
  // A block shared from another device must be reachable by this device's copy.
  return block.dev_id == dev_id ||
         HXCheckPhyAddressIsInvalid(reinterpret_cast<void*>(block.phy_address), block.mem_size,
                                    static_cast<unsigned int>(dev_id)) == 1;
}

// Converts n elements for scoring. Integers beyond 24 bits lose their low digits: 16777217 becomes
// 16777216, so two large scores that lie close together can turn into a tie.
template <typename T>
void ToFloat(const void* src, uint64_t n, std::vector<float>& out) {
  const T* p = static_cast<const T*>(src);
  out.resize(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]);
}

}  // namespace

uint64_t EmptyTensorBlock(const std::vector<int64_t>& shape) {
  bool zero = false;
  for (int64_t d : shape) {
    // A negative dimension decides at once, even beside a zero: {0, -1} gives 0, while {0, 3}
    // gives 1. An empty shape is a scalar with one element and gives 0.
    if (d < 0) return 0;
    zero = zero || d == 0;
  }
  return zero ? 1 : 0;
}

// ---- Tensors ----------------------------------------------------------------------

TensorList CreateInputTensor(int dev_id, const hx_rt::ModelIOInfo& io) {
  TensorList out;
  const size_t n = io.input_bytes.size();
  for (size_t i = 0; i < n; ++i) {
    const int64_t bytes = io.input_bytes[i];
    std::vector<int64_t> shape = i < io.input_shapes.size() ? io.input_shapes[i] : std::vector<int64_t>{};
    // A size of 0 or less is replaced by one byte only if the shape really is empty. Otherwise 0
    // is requested and no block is made, which TensorsAllocated reports later.
    HX_DeviceMem mem = DeviceMemCreate(dev_id, bytes > 0 ? static_cast<uint64_t>(bytes) : EmptyTensorBlock(shape));
    out.emplace_back(mem, shape, i < io.input_types.size() ? io.input_types[i] : HX_Unknown);
  }
  return out;
}

TensorList CreateOutputTensor(int dev_id, const hx_rt::ModelIOInfo& io) {
  TensorList out;
  const size_t n = io.output_bytes.size();
  for (size_t i = 0; i < n; ++i) {
    std::vector<int64_t> shape = i < io.output_shapes.size() ? io.output_shapes[i] : std::vector<int64_t>{};
    const bool dynamic = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
    // Preset for dynamic shapes. It also stays in force when neither size branch below accepts the
    // model's byte count.
    uint64_t size = kDynamicOutputBytes;
    if (!dynamic) {
      if (io.output_bytes[i] > 0) {
        size = static_cast<uint64_t>(io.output_bytes[i]);
      } else if (io.output_bytes[i] == 0 && EmptyTensorBlock(shape) != 0) {
        size = EmptyTensorBlock(shape);
      } else {
        cerror("All dimensions are positive, but bytes is less than 0.!");
      }
    }
    HX_DeviceMem mem = DeviceMemCreate(dev_id, size);
    if (DeviceMemMap(mem)) {
      std::memset(mem.vir_address, 0, mem.mem_size);
      DeviceMemUnmap(mem);
    }
    // Done only after the block size is chosen, because the test for a dynamic shape needs the
    // negative values. An output of {-1, 1000} becomes {1, 1000} over a block of 20000000 bytes.
    for (auto& d : shape) {
      if (d < 0) d = 1;
    }
    out.emplace_back(mem, shape, i < io.output_types.size() ? io.output_types[i] : HX_Unknown);
  }
  return out;
}

TensorList NpyToTensor(int dev_id, std::vector<cnpy111::NpyArray>& arrays, const hx_rt::ModelIOInfo& io) {
  if (arrays.size() != io.input_types.size()) {
    throw std::runtime_error("a sample has " + std::to_string(arrays.size()) + " arrays but the model has " +
                             std::to_string(io.input_types.size()) + " inputs");
  }
  // All arrays are checked before the first allocation, so a refused sample leaves no device
  // memory behind.
  for (size_t i = 0; i < arrays.size(); ++i) {
    const std::string why = NpyInputMismatch(arrays[i], io, i);
    if (!why.empty()) throw std::runtime_error(why);
  }
  TensorList out;
  for (size_t i = 0; i < arrays.size(); ++i) {
    cnpy111::NpyArray& a = arrays[i];
    const uint64_t bytes = a.num_bytes();
    std::vector<int64_t> dims(a.shape.begin(), a.shape.end());
    // An array with a zero dimension has no bytes but still needs a device address, so it gets a
    // one-byte block; the copy of 0 bytes then only maps and unmaps it.
    HX_DeviceMem mem = DeviceMemCreate(dev_id, bytes > 0 ? bytes : EmptyTensorBlock(dims));
    if (mem.phy_address == 0 || !DeviceMemCopyFromHost(mem, a.data->data(), bytes)) {
      // The records made so far are lost with the exception, so their blocks must be freed here:
      // first the one that failed, then those already placed in out.
      DeviceMemFree(mem);
      for (auto& t : out) DeviceMemFree(t.DeviceMem());
      throw std::runtime_error("cannot copy input " + std::to_string(i) + " (" + std::to_string(bytes) +
                               " bytes) into device memory of device " + std::to_string(dev_id));
    }
    std::vector<int64_t> shape(a.shape.begin(), a.shape.end());
    out.emplace_back(mem, shape, io.input_types[i]);
  }
  return out;
}

void ReadInput(TensorList& tensors, const std::vector<std::string>& files, int dev_id,
               const hx_rt::ModelIOInfo& io) {
  std::vector<cnpy111::NpyArray> arrays;
  for (size_t i = 0; i < files.size(); ++i) {
    arrays.push_back(cnpy111::npy_load_named(files[i]));
    // The same check runs again in NpyToTensor; doing it here lets the message name the file.
    // Files beyond the last input are only loaded, and NpyToTensor then refuses the count.
    if (i < io.input_types.size()) {
      const std::string why = NpyInputMismatch(arrays.back(), io, i);
      if (!why.empty()) throw std::runtime_error(files[i] + ": " + why);
    }
  }
  // Assigned only after everything has succeeded, so a throw leaves the caller's tensors as they
  // were. The old blocks are not freed by this assignment; a caller that still needs to free them
  // must keep their records.
  tensors = NpyToTensor(dev_id, arrays, io);
}

// Works in two stages. Under the lock it finds, builds or repairs the device's list of pool blocks
// and copies the records out; after that it copies data into the tensors without the lock, so
// devices do not wait for each other's copies.
bool UpdateData(InputPoolMap& pools, std::mutex& pools_mtx, TensorList& tensors, int dev_id, bool fixed) {
  std::vector<HX_DeviceMem> blocks;
  {
    // Held while new blocks are allocated and filled too, so two threads of one device cannot both
    // build its pool. The price is that other devices wait during that time.
    std::lock_guard<std::mutex> lock(pools_mtx);
    auto it = pools.find(dev_id);
    if (it == pools.end()) {
      std::vector<HX_DeviceMem> list;
      // With fixed data every device copies from the same blocks when it can
      // reach them, so that all devices see the same inputs.
      if (fixed && !pools.empty()) {
        // The map is ordered by device id, so this is the pool of the lowest id present at the
        // moment, not necessarily the one created first.
        const auto& first = pools.begin()->second;
        for (size_t i = 0; i < tensors.size() && i < first.size(); ++i) {
          if (!PoolBlockFits(first[i], tensors[i], dev_id)) break;
          list.push_back(first[i]);
        }
        // Sharing is all or nothing: if one block is missing, too small or out of reach, the
        // partial list is dropped and the device gets a full set of its own.
        if (list.size() != tensors.size()) list.clear();
      }
      if (list.empty()) {
        // A block that could not be made is still stored, with phy_address 0, so that list index
        // and tensor index stay aligned. The next call finds that it does not fit and tries again.
        for (const auto& t : tensors) list.push_back(MakePoolBlock(dev_id, t));
      }
      it = pools.emplace(dev_id, std::move(list)).first;
    } else {
      auto& list = it->second;
      // A pool can meet larger or additional tensors than it was built for. Missing entries are
      // appended and unfit ones replaced, so one record per tensor is present afterwards.
      for (size_t i = 0; i < tensors.size(); ++i) {
        if (i >= list.size()) {
          list.push_back(MakePoolBlock(dev_id, tensors[i]));
        } else if (list[i].dev_id == dev_id && !PoolBlockFits(list[i], tensors[i], dev_id)) {
          HX_DeviceMem fresh = MakePoolBlock(dev_id, tensors[i]);
          // This device made the old block, so it is freed when replaced. For a record whose
          // allocation had failed, the free does nothing.
          DeviceMemFree(list[i]);
          list[i] = fresh;
        } else if (!PoolBlockFits(list[i], tensors[i], dev_id)) {
          // The old record refers to a block from another device's pool, so it is only replaced
          // here and not freed.
          list[i] = MakePoolBlock(dev_id, tensors[i]);
        }
      }
    }
    // Copies the records, not the data. The vector in the map may be changed by another thread
    // once the lock is released, so the loop below must not read it directly.
    blocks = it->second;
  }

  std::mt19937 gen = SeededGenerator();
  if (blocks.size() < tensors.size()) {
    cerror("Update input failed, input data is too small!");
    return false;
  }
  bool ok = true;
  for (size_t j = 0; j < tensors.size(); ++j) {
    const uint64_t bytes = tensors[j].Bytes();
    if (bytes == 0) continue;  // an empty input: nothing to copy
    uint64_t offset = 0;
    if (!fixed) {
      // Picks the start of the copy within the first nine tenths of the block. With 600 bytes the
      // span is 5400; a draw of 0.5 starts at 2700 and ends at 3300 of at least 6000 bytes.
      const float span = static_cast<float>(9 * bytes);
      offset = static_cast<uint64_t>(std::floor(Draw(gen) * span));
      // Bounds the offset whatever rounding does to span: 9 * 1864139 is 16777251, which single
      // precision holds as 16777252.
      if (offset > 9 * bytes) offset = 9 * bytes;
    }
    // The block's real size has the last word, and a missing block is caught here as well. One
    // failure does not end the loop: the other tensors are still filled, and the result is false.
    if (blocks[j].phy_address == 0 || offset + bytes > blocks[j].mem_size ||
        !DeviceMemCopyFromDevice(tensors[j].DeviceMem(), blocks[j].phy_address + offset, bytes)) {
      cerror("Update input data failed!");
      ok = false;
    }
  }
  return ok;
}

void RandomData(float* data, uint64_t count) {
  std::mt19937 gen = SeededGenerator();
  for (uint64_t i = 0; i < count; ++i) data[i] = Draw(gen);
}

void RandomData(uint8_t* data, uint64_t count) {
  std::mt19937 gen = SeededGenerator();
  // The largest draw, 0.99999994, gives 255.99998 and is cut to 255, so the cast stays within a
  // byte and each value gets an equal share of the range.
  for (uint64_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(Draw(gen) * 256.0f);
}

// The list comes by value, so the caller's own records keep their addresses after the blocks are
// gone. They must not be used or released again.
void ReleaseData(std::vector<TensorList> sets) {
  for (auto& list : sets) {
    for (auto& t : list) DeviceMemFree(t.DeviceMem());
  }
}

// A failed DeviceMemCreate still produces a tensor in the lists, so this is the place where a
// missing block shows up. Empty lists count as allocated.
bool TensorsAllocated(const std::vector<TensorList>& sets) {
  for (const auto& list : sets) {
    for (const auto& t : list) {
      if (t.DeviceMem().phy_address == 0) return false;
    }
  }
  return true;
}

// ---- Element types of .npy arrays ---------------------------------------------------

namespace {

// Each row pairs one type with one kind and size, and no pair occurs twice, so the table can be
// searched from either side.
struct ElementRow {
  HX_DataType type;
  NpyElement npy;
};

// The one table between the system's element types and .npy descriptors.
constexpr ElementRow kElementRows[] = {
    {HX_Bool, {'b', 1}},    {HX_Int8, {'i', 1}},    {HX_Int16, {'i', 2}},   {HX_Int32, {'i', 4}},
    {HX_Int64, {'i', 8}},   {HX_Uint8, {'u', 1}},   {HX_Uint16, {'u', 2}},  {HX_Uint32, {'u', 4}},
    {HX_Uint64, {'u', 8}},  {HX_Float16, {'f', 2}}, {HX_Float32, {'f', 4}}, {HX_Float64, {'f', 8}},
};

std::string TypeName(HX_DataType type) { return runtime::log::detail::get_enum_name(type, true); }

}  // namespace

NpyElement NpyElementOf(HX_DataType type) {
  for (const auto& row : kElementRows) {
    if (row.type == type) return row.npy;
  }
  return {};
}

HX_DataType ElementTypeOf(const cnpy111::NpyArray& array) {
  for (const auto& row : kElementRows) {
    // Byte order is not compared, so a big-endian array still gets its type here. NpyInputMismatch
    // refuses it in a separate step with its own message.
    if (row.npy.kind == array.kind && row.npy.word_size == array.word_size) return row.type;
  }
  return HX_Unknown;
}

// Checks in a fixed order and reports the first failure: the input exists, type and shape match,
// byte order, element order. Type and shape share one message, so a reader sees both at once.
std::string NpyInputMismatch(const cnpy111::NpyArray& array, const hx_rt::ModelIOInfo& io, size_t i,
                             uint64_t model_batch) {
  const std::string name = i < io.input_names.size() ? " '" + io.input_names[i] + "'" : std::string();
  const std::string what = "input " + std::to_string(i) + name;
  // Both lists are indexed below, so i must lie within each of them.
  if (i >= io.input_types.size() || i >= io.input_shapes.size()) {
    return what + ": the model has only " + std::to_string(io.input_types.size()) + " inputs";
  }
  const HX_DataType want_type = io.input_types[i];
  const std::vector<int64_t>& want_shape = io.input_shapes[i];
  const HX_DataType given_type = ElementTypeOf(array);
  // Dimensions come from a header that admits at most 2^31 - 1 each; the
  // stacked first dimension saturates rather than wraps.
  std::vector<int64_t> given_shape;
  for (uint64_t d : array.shape) given_shape.push_back(static_cast<int64_t>(std::min<uint64_t>(d, INT64_MAX)));
  // A sample of {1, 3, 224, 224} with model_batch 4 is compared as {4, 3, 224, 224}. A scalar has
  // no first dimension to multiply and is compared as it is.
  if (!given_shape.empty() && model_batch > 1) {
    int64_t first = 0;
    if (__builtin_mul_overflow(given_shape[0], static_cast<int64_t>(std::min<uint64_t>(model_batch, INT64_MAX)),
                               &first)) {
      first = INT64_MAX;
    }
    given_shape[0] = first;
  }
  // The number of dimensions must agree first, which also keeps the index into given_shape in
  // range. A model shape {-1, 3} then accepts {8, 3} but not {8, 3, 1}.
  bool same_shape = given_shape.size() == want_shape.size();
  for (size_t k = 0; same_shape && k < want_shape.size(); ++k) {
    same_shape = want_shape[k] < 0 || want_shape[k] == given_shape[k];
  }
  if (given_type != want_type || !same_shape) {
    const std::string given = given_type == HX_Unknown ? "elements '" + array.descr() + "' (no element type of the system)"
                                                       : TypeName(given_type) + " ('" + array.descr() + "')";
    std::string text = what + ": expected " + TypeName(want_type) + " " + fmt::format("{}", want_shape) + ", given " + given +
                       " " + fmt::format("{}", given_shape);
    if (model_batch > 1) text += " (" + std::to_string(model_batch) + " samples stacked)";
    return text;
  }
  // Single-byte elements have no byte order, so the marker matters only from two bytes up.
  if (array.byte_order == '>' && array.word_size > 1) {
    return what + ": the data are big-endian ('" + array.descr() + "'); the model reads little-endian data";
  }
  size_t spread = 0;  // dimensions longer than 1: with two or more, Fortran order differs from C order
  // {1, 1000} counts 1 and passes even when marked as Fortran order, because its bytes lie the
  // same way in both orders. {3, 224} counts 2 and is refused.
  for (uint64_t d : array.shape) spread += d > 1 ? 1 : 0;
  if (array.fortran_order && spread > 1) {
    return what + ": the data are in Fortran (column-major) order; the model reads C (row-major) order";
  }
  return {};
}

// ---- Data sets and scoring -----------------------------------------------------------

bool ReadIvBytes(const std::string& path, unsigned char iv[16], std::string* error) {
  size_t size = 0;
  switch (zn::platform::ReadIvFile(path, iv, &size)) {
    case zn::platform::IvFileStatus::kOk:
      return true;
    // The reason is still in errno from the failed read, so no other call that may change errno
    // belongs between ReadIvFile and this case.
    case zn::platform::IvFileStatus::kUnreadable:
      *error = zn::platform::UserFileError(path, errno);
      return false;
    case zn::platform::IvFileStatus::kTooLarge:
      *error = zn::platform::PrintableFileName(path) + ": larger than " +
               std::to_string(zn::platform::kMaxIvFileBytes) + " bytes";
      return false;
    case zn::platform::IvFileStatus::kTooShort:
      *error = zn::platform::PrintableFileName(path) + ": holds " + std::to_string(size) + " bytes; an IV is 16";
      return false;
  }
  return false;
}

std::vector<std::string> StringSplit(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // never end. The whole text is returned as one piece instead.
  if (sep.empty()) {
    if (!text.empty()) out.push_back(text);
    return out;
  }
  size_t start = 0;
  for (size_t pos = text.find(sep); pos != std::string::npos; pos = text.find(sep, start)) {
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
  // Adds what follows the last separator, if there is anything. "a,,b," split at "," gives "a", ""
  // and "b": the inner empty piece comes from the loop, the trailing one is left out here.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

static bool EndsWith(const std::string& s, const std::string& suffix) {
  // The length is compared first because the subtraction is unsigned and would wrap for a name
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// With one input, each matching directory entry is a sample of its own. With several, names are
// grouped by what stands before their last underscore. A missing directory, or several inputs
// without a suffix, adds nothing.
void GetFileList(const std::string& dir, std::vector<std::vector<std::string>>& groups, const std::string& suffix,
                 int input_count) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<std::vector<std::string>> found;
  if (input_count == 1) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (suffix.empty() || EndsWith(name, suffix)) found.push_back({dir + "/" + name});
    }
  } else if (input_count > 1 && !suffix.empty()) {
    // Each sample turns up once per input file, and the set reduces those hits to a single key.
    std::set<std::string> keys;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!EndsWith(name, suffix)) continue;
      const auto pieces = StringSplit(name, "_");
      std::string key;
      // Joins all pieces but the last: "data_s1_0.npy" gives the key "data_s1_".
      for (size_t i = 0; i + 1 < pieces.size(); ++i) key += pieces[i] + "_";
      keys.insert(key);
    }
    for (const auto& key : keys) {
      std::vector<std::string> group;
      // Paths are built from the key rather than taken from the listing: "s1_" with two inputs
      // gives s1_0.npy and s1_1.npy. Whether each one exists shows only when it is loaded.
      for (int k = 0; k < input_count; ++k) group.push_back(dir + "/" + key + std::to_string(k) + ".npy");
      found.push_back(std::move(group));
    }
  }
  // Directory iteration has no defined order, so sorting makes the sample order repeatable. The
  // order is by text, so 10.npy comes before 2.npy. Groups the caller already had stay in front,
  // unsorted.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::vector<std::string>& a, const std::vector<std::string>& b) { return a[0] < b[0]; });
  groups.insert(groups.end(), found.begin(), found.end());
}

// Finds the position of the maximum; no exponentials are computed. The data are taken as
// row-major, so neighbours along the axis lie inner elements apart, and the results run over the
// remaining dimensions in their original order.
std::vector<int> SoftMax(const float* scores, const std::vector<int64_t>& shape, float* /*unused*/, int axis) {
  const int rank = static_cast<int>(shape.size());
  if (scores == nullptr || axis < 0 || axis >= rank) return {-1};
  for (int64_t d : shape) {
    if (d < 0) return {-1};
  }
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= shape[i];
  for (int i = axis + 1; i < rank; ++i) inner *= shape[i];
  const int64_t n = shape[axis];
  const int64_t total = outer * inner;
  if (total <= 0) return {-1};
  std::vector<int> out;
  out.reserve(static_cast<size_t>(total));
  for (int64_t p = 0; p < total; ++p) {
    const int64_t o = p / inner, r = p % inner;
    int64_t best = 0;
    if (n > 0) {
      // For shape {2, 3, 4} and axis 1, inner is 4 and there are 8 results. Position 5 splits into
      // o = 1 and r = 1, so base is 13 and the scores compared are 13, 17 and 21.
      const int64_t base = o * n * inner + r;
      float best_score = scores[base];
      for (int64_t k = 1; k < n; ++k) {
        const float s = scores[base + k * inner];
        if (s > best_score) {
          best_score = s;
          best = k;
        }
      }
    }
    out.push_back(static_cast<int>(best));
  }
  return out;
}

std::vector<int> ClassifierResultProcess(const TensorList& outputs) {
  if (outputs.empty()) return {-1};
  const hx_rt::Tensor& t = outputs[0];
  const std::vector<int64_t>& shape = t.Shape();
  uint64_t count = 1;
  for (int64_t d : shape) {
    // The element count is built with overflow checks, since a wrapped product could look small
    // enough to pass the block size test below.
    if (d < 0 || __builtin_mul_overflow(count, static_cast<uint64_t>(d), &count)) return {-1};
  }
  const uint64_t elem = hx_rt::GetDataTypeSize(t.Dtype());
  uint64_t bytes = 0;
  if (elem == 0 || __builtin_mul_overflow(count, elem, &bytes)) return {-1};
  // A local copy of the record: the mapping is entered only here, and the tensor's own record does
  // not change. Each path after a successful map must therefore reach the unmap at the end.
  HX_DeviceMem mem = t.DeviceMem();
  if (bytes > mem.mem_size) return {-1};
  if (!DeviceMemMap(mem)) return {-1};
  std::vector<float> converted;
  const float* scores = nullptr;
  bool ok = true;
  // 32-bit floats are read in place from the mapping, the other listed types through a converted
  // copy. A type without a case, such as HX_Float16 or HX_Bool, leaves the result at {-1}.
  switch (t.Dtype()) {
    case HX_Float32: scores = static_cast<const float*>(mem.vir_address); break;
    case HX_Float64: ToFloat<double>(mem.vir_address, count, converted); break;
    case HX_Int8: ToFloat<int8_t>(mem.vir_address, count, converted); break;
    case HX_Uint8: ToFloat<uint8_t>(mem.vir_address, count, converted); break;
    case HX_Int16: ToFloat<int16_t>(mem.vir_address, count, converted); break;
    case HX_Uint16: ToFloat<uint16_t>(mem.vir_address, count, converted); break;
    case HX_Int32: ToFloat<int32_t>(mem.vir_address, count, converted); break;
    case HX_Uint32: ToFloat<uint32_t>(mem.vir_address, count, converted); break;
    case HX_Int64: ToFloat<int64_t>(mem.vir_address, count, converted); break;
    case HX_Uint64: ToFloat<uint64_t>(mem.vir_address, count, converted); break;
    default: ok = false; break;
  }
  std::vector<int> result = {-1};
  if (ok) {
    if (scores == nullptr) scores = converted.data();
    // Scores lie along axis 1, so {8, 1000} gives 8 classes and a one-dimensional output gives
    // {-1}. This must run before the unmap, because scores may point into the mapping.
    result = SoftMax(scores, shape, nullptr, 1);
  }
  DeviceMemUnmap(mem);
  return result;
}

std::string SafeStem(const std::string& path) {
  std::string stem = fs::path(path).stem().string();
  // Only the last extension goes: "dir/net.v1.bin" gives "net.v1". A path that ends in a slash has
  // an empty stem and becomes "model".
  if (stem.empty() || stem == "." || stem == ".." || stem.find('/') != std::string::npos) return "model";
  return stem;
}

// ---- Usage sampling ---------------------------------------------------------------------

namespace {
// One flag for the whole process, shared by all samplers. It starts as true, so a sampler waits
// until StartGetDeviceInfo is called.
std::atomic<bool> get_device_info_stop{true};

// Sleeps for d; a sleep cut short by a signal goes on for the rest.
void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Sleeps for d in steps of at most 20 ms and returns false as soon as
// sampling is to end (running reads false or the stop flag is set). The
// drivers join the sampler before they take the end of a run, so a sampler
// that slept out its whole second would add up to two seconds to the run
// time they report.
bool SleepWhileSampling(std::chrono::milliseconds d, const std::atomic<bool>& running) {
  constexpr std::chrono::milliseconds kStep(20);
  // The deadline uses the steady clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Tested before the deadline, so a stop that arrives in the last step still gives false and no
    // further sample is taken.
    if (!running.load(std::memory_order_acquire) || get_device_info_stop.load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, end - now));
  }
}
}  // namespace

void StartGetDeviceInfo() { get_device_info_stop.store(false); }
void StopGetDeviceInfo() { get_device_info_stop.store(true); }

uint64_t GetMemUsage(int dev_id) {
  hx_rt::Device* dev = hx_rt::GetDevice(dev_id);
  if (dev == nullptr) return 0;
  uint64_t total = 0, free_bytes = 0;
  dev->MemInfo(&total, &free_bytes);
  // The values are unsigned, so a free amount above the total would wrap to a huge usage; 0 is
  // returned instead. The same result follows if MemInfo leaves both at 0.
  return total >= free_bytes ? total - free_bytes : 0;
}

OsInfo get_os_info(int dev_id) { return QueryOsInfo(dev_id); }

// Appends zeroed records, waits for the start flag, lets one second pass, then samples until
// stopped. The kAvg fields hold running sums and become averages only at the end, and usage is
// written without a lock, so other threads should read or change it only after this one has been
// joined.
void GetDeviceUsage2(const std::vector<int>& device_ids, std::atomic<bool>& running,
                     std::vector<std::vector<float>>& usage, int print_interval) {
  const std::vector<int> ids = device_ids;
  std::vector<hx_rt::Device*> devices;
  // Records from earlier runs may already be present, so this run's records are found by offset.
  // Indexes stay valid when the vector grows, where references would not.
  const size_t first = usage.size();
  for (int id : ids) {
    devices.push_back(hx_rt::GetDevice(id));
    usage.emplace_back(kUsageFields, 0.0f);
  }
  while (running.load(std::memory_order_acquire) && get_device_info_stop.load()) {
    SleepFor(std::chrono::milliseconds(100));
  }
  // A run that never started (a model that did not load) measured nothing:
  // it has no usage to miss.
  const bool measured = !get_device_info_stop.load();
  // The result is not needed because the loop tests both flags again. With the loop's own wait,
  // the first sample comes about two seconds after the start.
  SleepWhileSampling(std::chrono::seconds(1), running);

  // Samples counted into the sums, per device: a device contributes to its
  // averages only from the first sample at which it has shown utilisation.
  std::vector<uint64_t> counted(ids.size(), 0);
  int c = 0;
  while (running.load(std::memory_order_acquire) && !get_device_info_stop.load()) {
    if (!SleepWhileSampling(std::chrono::seconds(1), running)) break;
    const bool print = print_interval > 0 && c == print_interval;
    // The counter runs from 1 to print_interval after its initial 0. With an interval of 3, the
    // fourth sample is the first that can print, then the seventh and the tenth.
    c = print_interval > 0 ? (c % print_interval) + 1 : c + 1;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::vector<float>& rec = usage[first + i];
      const OsInfo os = get_os_info(ids[i]);
      const float cpu = static_cast<float>(os.cpu_load);
      // A device that could not be obtained keeps rates of 0, so it is never counted and its
      // averages stay 0.
      std::pair<float, float> rate{0.0f, 0.0f};
      if (devices[i] != nullptr) rate = devices[i]->UtilizationRate();
      const float te = rate.first, ve = rate.second;
      rec[kMaxTe] = std::max(rec[kMaxTe], te);
      rec[kMaxVe] = std::max(rec[kMaxVe], ve);
      const float mem = static_cast<float>(GetMemUsage(ids[i]));
      rec[kMaxMem] = std::max(rec[kMaxMem], mem);
      // The maximum never falls, so idle samples before the first load are left out while later
      // idle ones count. Readings of 0, 0, 50 and 30 give two counted samples and an average of
      // 40.
      if (rec[kMaxTe] > 1e-6f) {
        ++counted[i];
        const float n = static_cast<float>(counted[i]);
        rec[kAvgTe] += te;
        rec[kAvgVe] += ve;
        rec[kMaxCpu] = std::max(rec[kMaxCpu], cpu);
        rec[kAvgCpu] += cpu;
        if (print) {
          std::printf(
              "++++ usage[%d]: cur te(%f), cur ve(%f), max te(%f), max ve(%f), avg te(%f), avg ve(%f), cur "
              "cpu(%f), max cpu(%f), avg cpu(%f), cur mem(%.3f) MB, max mem(%.3f) MB ++++\n",
              ids[i], te, ve, rec[kMaxTe], rec[kMaxVe], rec[kAvgTe] / n, rec[kAvgVe] / n, cpu, rec[kMaxCpu],
              rec[kAvgCpu] / n, mem / 1024 / 1024, rec[kMaxMem] / 1024 / 1024);
          std::fflush(stdout);
        }
      }
    }
    if (!running.load(std::memory_order_acquire)) break;
  }

  bool any = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Skips the division by zero for a device that never showed load. Its record keeps the memory
    // maximum, which is taken from every sample.
    if (counted[i] == 0) continue;
    any = true;
    std::vector<float>& rec = usage[first + i];
    const float n = static_cast<float>(counted[i]);
    rec[kAvgTe] /= n;
    rec[kAvgVe] /= n;
    rec[kAvgCpu] /= n;
  }
  if (!any && measured) std::cerr << "too short run time, cannot get the usage..." << std::endl;
}

namespace {
uint64_t g_model_loop_passes = 0;  // set once while the arguments are read, before any thread starts
}  // namespace

void SetModelLoopPasses(uint64_t passes) { g_model_loop_passes = passes; }

uint64_t ModelLoopPasses() { return g_model_loop_passes; }

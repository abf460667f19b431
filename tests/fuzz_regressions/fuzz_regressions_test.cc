// Every input a fuzz target once crashed on, read again by the same reader:
// each must now end in a clean error (a false status, a null record, an
// error code), with no allocation beyond what the input can justify.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serialize/config.h"
#include "serialize/inline_container.h"

namespace {

using zn::serialize::StreamReader;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kept inputs of one reader, sorted by name (at least one per folder).
std::vector<std::string> KeptInputs(const std::string& reader) {
  const std::string dir = std::string(ZN_FUZZ_REGRESSIONS_DIR) + "/" + reader;
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// ---- Model files ----

// Reads every record through the allocating form, recording the largest
// request; returns the number of records that came back.
size_t ReadAllRecords(StreamReader& reader, size_t* largest_alloc) {
  size_t read = 0;
  for (const std::string& name : reader.getAllRecords()) {
    auto alloc = [largest_alloc](size_t n) {
      *largest_alloc = std::max(*largest_alloc, n);
      return std::malloc(n ? n : 1);
    };
    auto deleter = [](void* p) {
      std::free(p);
      return true;
    };
    auto [data, size] = reader.getRecord(name, alloc, deleter);
    if (data != nullptr) {
      ++read;
      EXPECT_TRUE(reader.freeRecord(name));
    } else {
      EXPECT_EQ(size, 0u) << name;
    }
  }
  return read;
}

TEST(ZnoReaderRegressions, KeptInputsReadWithoutOversizedAllocation) {
  const auto inputs = KeptInputs("zno_reader");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    const std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty());
    // Deflate expands at most about 1032:1; stored data not at all.
    const size_t bound = bytes.size() * 1032;
    std::istringstream stream(bytes);
    StreamReader from_buffer(bytes.data(), bytes.size());
    StreamReader from_file(path);
    StreamReader from_stream(&stream);
    for (StreamReader* reader : {&from_buffer, &from_file, &from_stream}) {
      if (!reader->Status()) continue;
      size_t largest = 0;
      ReadAllRecords(*reader, &largest);
      EXPECT_LE(largest, bound);
    }
  }
}

// An entry of an unknown compression method declaring 2.5 GiB: the record
// read fails without asking for the declared size.
TEST(ZnoReaderRegressions, UnknownMethodRecordFailsBeforeAllocating) {
  const std::string bytes =
      ReadFile(std::string(ZN_FUZZ_REGRESSIONS_DIR) + "/zno_reader/unsupported_method_huge_size.zno");
  StreamReader reader(bytes.data(), bytes.size());
  ASSERT_TRUE(reader.Status());
  bool allocated = false;
  auto [data, size] = reader.getRecord(
      "bins/main_graph",
      [&allocated](size_t n) {
        allocated = true;
        return std::malloc(n ? n : 1);
      },
      [](void* p) {
        std::free(p);
        return true;
      });
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(allocated);
  EXPECT_TRUE(reader.hasRecord("bins/main_graph"));  // listed, only not readable
}

// Graph configurations whose numbers lie outside the integers they are read
// into: decoding saturates (fractions cut toward zero) instead of converting
// out of range.
TEST(ConfigDecodeRegressions, KeptInputsDecodeWithoutUndefinedConversions) {
  const auto inputs = KeptInputs("config_decode");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    zn::serialize::GraphConfig graph;
    zn::serialize::DecodeGraphConfig(&graph, ReadFile(path));
    zn::serialize::ZNOConfig config;
    const std::string text = ReadFile(path);
    zn::serialize::DecodeConfig(&config, text.data(), text.size());
  }
}

TEST(ConfigDecodeRegressions, OutOfRangeNumbersSaturate) {
  zn::serialize::GraphConfig graph;
  ASSERT_TRUE(zn::serialize::DecodeGraphConfig(&graph, R"({"const_data_len": 1e300,
    "static_mem_pool_size": -5.5, "Size_DATA": 7.9, "input_names": ["a"], "output_names": [],
    "graph_io": {"a": {"data_type": 2.5, "shape": [1e30, -1e30, 3.7], "bytes": 5.5e115}}})"));
  EXPECT_EQ(graph.const_data_len, UINT64_MAX);
  EXPECT_EQ(graph.static_mem_pool_size, 0u);
  EXPECT_EQ(graph.Size_DATA, 7u);
  ASSERT_EQ(graph.input_shapes.size(), 1u);
  EXPECT_EQ(graph.input_data_types[0], 2);
  EXPECT_EQ(graph.input_shapes[0], (std::vector<int64_t>{INT64_MAX, INT64_MIN, 3}));
  EXPECT_EQ(graph.input_bytes[0], INT64_MAX);
}

}  // namespace

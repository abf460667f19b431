// Configuration records: exact encoded text, decoding, and refusal of texts
// that are not configurations (false, never an exception).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serialize/config.h"

using namespace zn::serialize;

namespace {
// The exact text for Sample: keys in alphabetical order, four spaces per level, an empty list on
// one line and no newline at the end. A change in any of these breaks the comparison.
const char kGolden[] = R"({
    "entrypoints": [],
    "kbmap": [
        {
            "key": "m",
            "kind": "vorda",
            "path": "bins/main_graph"
        }
    ],
    "libs": [
        "arm"
    ],
    "mode": "graph_only"
})";

// Also serves as the filled-in output of the refusal test, where its one kbmap item and its mode
// must survive a failed decode.
ZNOConfig Sample() {
  ZNOConfig c;
  c.mode = kExecModeGraphOnly;
  c.libs = {kLibKindArm};
  c.kbmap = {KBItem{"m", "bins/main_graph", kGraphKindVorda}};
  return c;
}
}  // namespace

TEST(ConfigTest, EncodeGivesExactText) {
  std::string text;
  ASSERT_TRUE(EncodeConfig(&text, Sample()));
  EXPECT_EQ(text, kGolden);
  // A null output is refused with false.
  EXPECT_FALSE(EncodeConfig(nullptr, Sample()));
}

TEST(ConfigTest, EncodeEntryPointsUnlistedValuesAndUtf8) {
  ZNOConfig c;
  // Enum values without a text of their own are still encoded: mode 7 becomes "znc", library 5
  // becomes "x86" and graph kind 3 becomes "torch". Encoding succeeds, so the original number is
  // lost. The key in Chinese is written as plain UTF-8, not as escapes.
  c.mode = static_cast<ExecMode>(7);
  c.libs = {static_cast<LibKind>(5), kLibKindX86};
  c.kbmap = {KBItem{"模型", "bins/g", static_cast<GraphKind>(3)}};
  c.entrypoints = {EntryPoint{"main", "zn_main"}};
  std::string text;
  ASSERT_TRUE(EncodeConfig(&text, c));
  EXPECT_EQ(text, R"({
    "entrypoints": [
        {
            "key": "main",
            "symbol": "zn_main"
        }
    ],
    "kbmap": [
        {
            "key": "模型",
            "kind": "torch",
            "path": "bins/g"
        }
    ],
    "libs": [
        "x86",
        "x86"
    ],
    "mode": "znc"
})");
}

TEST(ConfigTest, DecodeReadsModeAndKbmapOnly) {
  ZNOConfig out;
  // Filled with values that differ from the golden text, which lists "arm" and no entry points, so
  // the checks below can tell fields left alone from fields decoded.
  out.libs = {kLibKindX86, kLibKindX86};
  out.entrypoints = {EntryPoint{"k", "s"}};
  // Two old items against one in the text: a final size of 1 shows that the list is replaced, not
  // appended to.
  out.kbmap = {KBItem{"old", "old", kGraphKindTorch}, KBItem{"old2", "old2", kGraphKindTorch}};
  // The size leaves out the zero that ends the literal.
  ASSERT_TRUE(DecodeConfig(&out, kGolden, sizeof(kGolden) - 1));
  EXPECT_EQ(out.mode, kExecModeGraphOnly);
  ASSERT_EQ(out.kbmap.size(), 1u);
  EXPECT_EQ(out.kbmap[0].key, "m");
  EXPECT_EQ(out.kbmap[0].path, "bins/main_graph");
  EXPECT_EQ(out.kbmap[0].kind, kGraphKindVorda);
  EXPECT_EQ(out.libs, (std::vector<LibKind>{kLibKindX86, kLibKindX86}));
  ASSERT_EQ(out.entrypoints.size(), 1u);
  EXPECT_EQ(out.entrypoints[0].symbol, "s");
}

TEST(ConfigTest, DecodeUnlistedTextsGiveZero) {
  // Unknown names, and numbers where names are expected, fall back without an error in mode and
  // kind. The second text also shows that characters after the closing brace are ignored.
  for (const std::string text : {R"({"mode": "fast", "kbmap": [{"key": "a", "path": "p", "kind": "onnx"}]})",
                                 R"({"mode": 1, "kbmap": [{"key": "a", "path": "p", "kind": 1}]} trailing)"}) {
    ZNOConfig out;
    // Starts from another mode, so finding kExecModeZnc proves that the field was written.
    out.mode = kExecModeGraphOnly;
    ASSERT_TRUE(DecodeConfig(&out, text.data(), text.size())) << text;
    EXPECT_EQ(out.mode, kExecModeZnc);
    ASSERT_EQ(out.kbmap.size(), 1u);
    EXPECT_EQ(out.kbmap[0].kind, kGraphKindTorch);
  }
}

TEST(ConfigTest, DecodeRefusesWhatIsNotAConfiguration) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case pairs a text with a piece of the error expected on stderr, so a text refused for the
  // wrong reason still fails the test. Unlike mode and kind, a key or path of the wrong type is an
  // error, and so is a missing field. The last case nests 100000 arrays, far over the limit of
  // 256, and must be refused like the others, not exhaust the stack.
  const std::vector<Case> cases = {
      {"", "parse error"},
      {"not json", "parse error"},
      {R"([1, 2])", "cannot use operator[] with a string argument with array"},
      {R"({"mode": "znc", "kbmap": {}})", "type must be array, but is object"},
      {R"({"mode": "znc"})", "key 'kbmap' not found"},
      {R"({"kbmap": []})", "key 'mode' not found"},
      {R"({"mode": "znc", "kbmap": [{"key": 1, "path": "p", "kind": "torch"}]})", "type must be string, but is number"},
      {R"({"mode": "znc", "kbmap": [{"key": "k", "kind": "torch"}]})", "key 'path' not found"},
      // Nesting is bounded while the text is read.
      {R"({"mode": "znc", "kbmap": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    ZNOConfig out = Sample();
    // Capturing starts again for each case, so an earlier case's message cannot satisfy a later
    // check.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DecodeConfig(&out, c.text.data(), c.text.size())) << c.text;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.error)) << c.text;
    // A failed decode leaves the output as it was.
    EXPECT_EQ(out.kbmap.size(), 1u);
    EXPECT_EQ(out.mode, kExecModeGraphOnly);
  }
  // The text is valid here; only the null output makes the call fail.
  EXPECT_FALSE(DecodeConfig(nullptr, kGolden, sizeof(kGolden) - 1));
}

TEST(GraphConfigTest, DecodeFull) {
  // The name lists decide which graph_io entries are read and in what order. "unused" is not an
  // object, but no list names it, so it does no harm. Loose types are converted: data_type true
  // becomes 1 and bytes 4.9 becomes 4.
  const std::string text = R"({
    "const_data_len": 4096, "static_mem_pool_size": 65536, "Size_DATA": 12,
    "hw_params_need_tcm_memory_size": 77, "main_graph_split_sizes": [1, 2, 3],
    "input_names": ["in0", "in1"], "output_names": ["out"],
    "graph_io": {
      "in0": {"data_type": 3, "shape": [1, 3, 224, 224], "bytes": 602112},
      "in1": {"data_type": true, "shape": [], "bytes": 4.9},
      "out": {"data_type": 9, "shape": [1, 1000], "bytes": 4000},
      "unused": 5
    },
    "other": "ignored"
  })";
  GraphConfig g;
  ASSERT_TRUE(DecodeGraphConfig(&g, text));
  EXPECT_EQ(g.const_data_len, 4096u);
  EXPECT_EQ(g.static_mem_pool_size, 65536u);
  EXPECT_EQ(g.Size_DATA, 12u);
  EXPECT_EQ(g.hw_params_need_tcm_memory_size, 77u);
  EXPECT_EQ(g.main_graph_split_sizes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(g.input_names, (std::vector<std::string>{"in0", "in1"}));
  // Types, shapes and byte counts run parallel to input_names: index 1 describes "in1" in each of
  // them. Its empty shape still takes a place, which keeps the indexes aligned.
  EXPECT_EQ(g.input_data_types, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(g.input_shapes, (std::vector<std::vector<int64_t>>{{1, 3, 224, 224}, {}}));
  EXPECT_EQ(g.input_bytes, (std::vector<int64_t>{602112, 4}));
  EXPECT_EQ(g.output_names, (std::vector<std::string>{"out"}));
  EXPECT_EQ(g.output_data_types, (std::vector<int32_t>{9}));
  EXPECT_EQ(g.output_shapes, (std::vector<std::vector<int64_t>>{{1, 1000}}));
  EXPECT_EQ(g.output_bytes, (std::vector<int64_t>{4000}));
}

TEST(GraphConfigTest, OptionalFieldsKeepTheirValues) {
  GraphConfig g;
  // Neither this field nor the split sizes is in the text below, so both must keep what they held
  // before the call.
  g.hw_params_need_tcm_memory_size = 5;
  g.main_graph_split_sizes = {9};
  // With no names listed nothing is looked up in graph_io, so null is accepted; leaving the key
  // out is refused in the next test.
  ASSERT_TRUE(DecodeGraphConfig(&g, R"({"const_data_len": 1, "static_mem_pool_size": 2, "Size_DATA": 3,
      "input_names": [], "output_names": [], "graph_io": null})"));
  EXPECT_EQ(g.hw_params_need_tcm_memory_size, 5u);
  EXPECT_EQ(g.main_graph_split_sizes, std::vector<uint64_t>{9});
}

TEST(GraphConfigTest, RefusesWhatIsNotAGraphConfiguration) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The three required numbers, without braces, so each case can add its own remaining fields and
  // fail on those.
  const std::string base = R"("const_data_len": 1, "static_mem_pool_size": 2, "Size_DATA": 3)";
  const std::vector<Case> cases = {
      {"{" + base + R"(, "input_names": [], "output_names": []})", "key 'graph_io' not found"},
      {"{" + base + R"(, "input_names": ["a"], "output_names": [], "graph_io": {}})", "key 'a' not found"},
      {"{" + base + R"(, "input_names": ["a"], "output_names": [], "graph_io": {"a": {"shape": [], "bytes": 1}}})",
       "key 'data_type' not found"},
      {"{" + base + R"(, "input_names": ["a"], "output_names": [], "graph_io": []})", "cannot use at() with array"},
      {R"({"const_data_len": "1", "static_mem_pool_size": 2, "Size_DATA": 3})", "type must be number, but is string"},
      {"{" + base + R"(, "output_names": [], "graph_io": {}})", "key 'input_names' not found"},
      {"[]", "cannot use at() with array"},
      {"{", "parse error"},
      {"{" + base + R"(, "input_names": [], "output_names": [], "graph_io": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    GraphConfig g;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(DecodeGraphConfig(&g, c.text)) << c.text;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr(c.error)) << c.text;
    // No byte count may be left behind, even when the failure comes while an input entry is being
    // read.
    EXPECT_TRUE(g.input_bytes.empty());
  }
  // The null output is refused before anything could be stored.
  EXPECT_FALSE(DecodeGraphConfig(nullptr, "{}"));
}

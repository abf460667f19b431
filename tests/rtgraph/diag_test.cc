// Graph runtime diagnostics without a runner: element-type names, the cost and
// counter tables byte for byte, the summary line, the table files, nested
// statistics, engine-call accounting from synthetic readings, tensor dumps and
// the console printers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "emulator/emu.h"
#include "rtgraph/rt_dump.h"
#include "rtgraph/rt_mem_pool.h"
#include "zn_test/other_user.h"

namespace {

using namespace rt_graph;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard output of the calls between construction and Text().
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = ::open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Text(); }
  std::string Text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
      text_ = ReadFile(kPath);
    }
    return text_;
  }

 private:
  static constexpr const char* kPath = "stdout.txt";
  int saved_ = -1;
  std::string text_;
};

// Sets the four switches for one test and restores them after.
class Switches {
 public:
  Switches(bool bit0, bool bit1, bool bit2, bool bit3)
      : old_{hw_perf_stat, g_print_op_layer_info_enable, g_dump_io_data_enable, g_dump_perf_info_enable} {
    Set(bit0, bit1, bit2, bit3);
  }
  ~Switches() { Set(old_[0], old_[1], old_[2], old_[3]); }
  static void Set(bool b0, bool b1, bool b2, bool b3) {
    hw_perf_stat = b0;
    g_print_op_layer_info_enable = b1;
    g_dump_io_data_enable = b2;
    g_dump_perf_info_enable = b3;
  }

 private:
  bool old_[4];
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

RtIOTensor HostTensor(int dtype, std::vector<int64_t> shape, void* data, int64_t bytes, uint64_t phy = 0) {
  RtIOTensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.bytes = bytes;
  if (data != nullptr || phy != 0) {
    t.data = std::make_shared<RtIOData>();
    t.data->vir_address = data;
    t.data->phy_address = phy;
  }
  return t;
}

// ---- Names ----

TEST(DiagNamesTest, ElementTypeNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "HX_Unknown"},       {1, "HX_Bool"},          {11, "HX_Float32"},       {14, "HX_Bytes"},
      {15, "(HX_DataType)15"}, {511, "(HX_DataType)511"}, {512, "HX_DataType::(512)"},
      {-1, "HX_DataType::(4294967295)"}, {INT32_MIN, "HX_DataType::(2147483648)"}};
  for (const auto& [value, text] : cases) {
    const auto type = static_cast<HX_DataType>(value);
    // Every helper that names element types gives the same text.
    EXPECT_EQ(HXDataTypeName(type), text) << value;
    EXPECT_EQ(runtime::log::detail::get_enum_name(type, true), text) << value;
    EXPECT_EQ(runtime::log::detail::to_string(type), text) << value;
  }
  EXPECT_EQ((runtime::log::detail::get_enum_name<HX_DataType, 0, 512>(HX_Int8, false)), "HX_Int8");
  EXPECT_EQ(HXOpTypeToStringName(270), "HXOpType::OP_RUN_VORDA");
  EXPECT_EQ(HXOpTypeToStringName(238), "HXOpType::CUSTOM_OPERATOR");
  EXPECT_EQ(HXOpTypeToStringName(1000), "");
  EXPECT_EQ(SimDataTypeToStringName(3), "HXSimType::SIM_FLOAT");
  EXPECT_EQ(SimDataTypeToStringName(5), "");
}

// ---- Per-op tables ----

TEST(DiagTablesTest, CostRows) {
  std::stringstream table;
  std::string name = "HXOpType::OP_RESHAPE";
  const float cost = 0.25f;
  RecordOpPerfCostTimeInfo(7, name, 1999999, 2250999, cost, table, {}, {"o"});
  RecordOpPerfCostTimeInfo(8, name, -1500, 0, cost, table, {"a", "b"}, {"o", "p"});
  EXPECT_EQ(table.str(),
            "op_index,op_type,input_layer_list,output_layer_list,start_time_point(us),end_time_point(us),cost_time(ms)\n"
            "7,HXOpType::OP_RESHAPE, , o;, 1999, 2250, 0.25\n"
            "8,HXOpType::OP_RESHAPE, a;b;, o;p;, -1, 0, 0.25\n");
  // Reading the table does not make it look empty.
  std::string first;
  std::getline(table, first);
  PerformanceStats stats;
  RecordOpPerfCostTimeInfo(1, name, 0, 1000000, cost, stats.op_cost_stream, {"x"}, {"y"});
  stats.Clear();
  RecordOpPerfCostTimeInfo(2, name, 0, 1000000, cost, stats.op_cost_stream, {"x"}, {"y"});
  EXPECT_EQ(stats.op_cost_stream.str().rfind(g_toRemoveOsCostTimeTitile, 0), 0u) << "a new header after Clear";
  EXPECT_EQ(Lines(stats.op_cost_stream.str()).size(), 2u);
}

TEST(DiagTablesTest, CounterRows) {
  float x[6] = {};
  RtIOMap io;
  io["x"] = HostTensor(3, {1, 3}, x, 12);
  io["k"] = HostTensor(5, {}, x, 4);
  std::unordered_map<unsigned int, std::string> names{{1, "conv1"}, {2, "relu1"}, {3, "pool"}};
  std::stringstream table;
  DumpOpLayersPerfStat(4, "HXOpType::OP_RUN_VORDA(CE)", {{{1, 100}, {2, 200}}, {{3, 300}, {1, 400}}}, names, table,
                       std::vector<std::string>{"x", "missing", "k"}, io);
  DumpOpLayersPerfStat(5, "HXOpType::OP_RUN_VORDA(PPE)", {}, names, table, std::vector<std::string>{}, io);
  DumpOpLayersPerfStat(6, "HXOpType::OP_RUN_VORDA(PPE)", {{}, {{2, 7}}, {}}, names, table,
                       std::vector<std::string>{"missing"}, io);
  EXPECT_EQ(table.str(),
            "model_name,input_data,op_index,op_type,input_layer,output_layer,layer_num,count\n"
            ",,4,HXOpType::OP_RUN_VORDA(CE),x ([ 1 3 ]; type: HXSimType::SIM_FLOAT) ;k ([ ]; type: ) ;,conv1,1,100\n"
            ",,,,,relu1,2,200\n"
            ",,,,,pool,3,300\n"
            ",,,,,conv1,1,400\n"
            ",,5,HXOpType::OP_RUN_VORDA(PPE),-,,\n"
            ",,6,HXOpType::OP_RUN_VORDA(PPE),-,,\n"
            ",,,,,relu1,2,7\n"
            ",,,,,,\n");
}

TEST(DiagTablesTest, FieldsWithCommasAreQuoted) {
  std::stringstream cost, counter;
  std::string name = "HXOpType::CUSTOM_OPERATOR (A,B)";
  const float c = 1.0f;
  RecordOpPerfCostTimeInfo(1, name, 0, 0, c, cost, {"in,1"}, {"out\"q"});
  EXPECT_EQ(Lines(cost.str()).at(1), "1,\"HXOpType::CUSTOM_OPERATOR (A,B)\", \"in,1;\", \"out\"\"q;\", 0, 0, 1");
  RtIOMap io;
  std::unordered_map<unsigned int, std::string> names{{9, "l,9"}};
  DumpOpLayersPerfStat(2, name, {{{9, 1}}}, names, counter, std::vector<std::string>{}, io);
  EXPECT_EQ(Lines(counter.str()).at(1), ",,2,\"HXOpType::CUSTOM_OPERATOR (A,B)\",-,\"l,9\",9,1");
}

// ---- Statistics ----

TEST(DiagStatsTest, SummaryShortFormAndReset) {
  PerformanceStats stats;
  EXPECT_EQ(stats.model_name, "unknown_model");
  auto fill = [&stats] {
    stats.ce_counter = 500000;
    stats.ppe_counter = 250000;
    stats.graph_sum = 1.0;
    stats.sw_cost = 0.25;
    stats.ce_cost = 3.0;
    stats.other_cost = 9.0;
  };
  {
    Switches s(false, false, false, false);
    fill();
    StdoutCapture out;
    stats.PrintHePerfStat();
    EXPECT_EQ(out.Text(), "") << "bit 0 clear prints nothing";
    EXPECT_EQ(stats.ce_counter.load(), 0u);
    EXPECT_EQ(stats.graph_sum, 0.0);
    EXPECT_EQ(stats.ce_cost, 0.0);
  }
  Switches s(true, false, false, false);
  fill();
  StdoutCapture out;
  stats.PrintHePerfStat();
  EXPECT_EQ(out.Text(),
            "**** [unknown_model] graph sum: 1.000000 ms, ce counter: 1.000000 ms, ppe counter: 0.500000 ms, sw cost: "
            "0.250000 ms, other: -0.750000 ms ****\n");
  EXPECT_EQ(stats.ppe_counter.load(), 0u);
  EXPECT_EQ(stats.sw_cost, 0.0);
}

// The long form is chosen by "rt_basic/perf_debug", read from ./rt_config.json
// when the configuration loads: each value runs in a child started in a
// directory whose configuration holds it.
TEST(DiagStatsTest, SummaryLongFormByConfiguration) {
  if (std::getenv("ZN_DIAG_PERF_CHILD") != nullptr) {
    PerformanceStats stats;
    stats.model_name = "m";
    stats.ce_counter = 1000000;
    stats.ce_engine_time = 2.5;
    stats.ce_cost = 3.0;
    stats.ppe_counter = 500000;
    stats.ppe_engine_time = 1.0;
    stats.ppe_cost = 1.5;
    stats.sw_cost = 0.5;
    stats.graph_sum = 8.0;
    stats.other_cost = 0.125;
    stats.PrintHePerfStat();
    return;
  }
  const std::string long_line =
      "**** [m] graph sum: 8.000000 ms, ce counter: 2.000000 ms, ce mailbox: 0.500000 ms, ce cost: 3.000000 ms, "
      "ppe counter: 1.000000 ms, ppe mailbox: 0.000000 ms, ppe cost: 1.500000 ms, sw cost: 0.500000 ms, other: "
      "0.125000 ms ****\n";
  const std::string short_line =
      "**** [m] graph sum: 8.000000 ms, ce counter: 2.000000 ms, ppe counter: 1.000000 ms, sw cost: 0.500000 ms, "
      "other: 4.500000 ms ****\n";
  const std::pair<const char*, std::string> cases[] = {
      {"true", long_line}, {"1", long_line}, {"2", short_line}, {"false", short_line}, {"\"x\"", short_line}};
  for (const auto& [value, want] : cases) {
    const std::string dir = std::string("perf_") + std::to_string(&value - &cases[0].first);
    fs::create_directory(dir);
    std::ofstream(dir + "/rt_config.json")
        << "{\"rt_basic\": {\"znrt_hw_perf_stat\": 1, \"perf_debug\": " << value << "}}";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      if (chdir(dir.c_str()) != 0) _exit(3);
      setenv("ZN_DIAG_PERF_CHILD", "1", 1);
      execl("/proc/self/exe", "diag_test", "--gtest_filter=DiagStatsTest.SummaryLongFormByConfiguration", nullptr);
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << value;
    EXPECT_NE(ReadFile(dir + "/out.txt").find(want), std::string::npos) << value << "\n" << ReadFile(dir + "/out.txt");
  }
}

TEST(DiagStatsTest, TableFiles) {
  const std::string saved = PerformanceStats::SaveCsvFilePath();
  std::string name = "HXOpType::OP_RESHAPE";
  const float c = 1.0f;
  {
    // Bit 3 without bit 0: only the cost file; the counter table is emptied.
    Switches s(false, false, false, true);
    PerformanceStats stats;
    RecordOpPerfCostTimeInfo(1, name, 0, 0, c, stats.op_cost_stream, {}, {});
    stats.op_counter_stream << g_toRemoveCounterTitle << ",,1,x,-,,\n";
    EXPECT_TRUE(stats.DumpStatData());
    EXPECT_EQ(ReadFile("./unknown_model_op_cost.csv"), g_toRemoveOsCostTimeTitile + "1,HXOpType::OP_RESHAPE, , , 0, 0, 1\n");
    EXPECT_FALSE(fs::exists("./unknown_model_op_counter.csv"));
    EXPECT_TRUE(stats.op_cost_stream.str().empty());
    EXPECT_TRUE(stats.op_counter_stream.str().empty());
  }
  // With bit 0 as well, in a directory made by SetSaveCsvPath; a model name
  // with a separator stays inside it.
  Switches s(true, false, false, true);
  PerformanceStats stats;
  stats.model_name = "../net/v1";
  stats.SetSaveCsvPath("csv/out");
  EXPECT_EQ(PerformanceStats::SaveCsvFilePath(), "csv/out/");
  EXPECT_TRUE(fs::is_directory("csv/out"));
  RecordOpPerfCostTimeInfo(3, name, 0, 0, c, stats.op_cost_stream, {}, {});
  std::unordered_map<unsigned int, std::string> names{{1, "l1"}};
  RtIOMap io;
  DumpOpLayersPerfStat(3, name, {{{1, 5}}}, names, stats.op_counter_stream, std::vector<std::string>{}, io);
  const std::string counter = stats.op_counter_stream.str();
  stats.DumpStatData();
  EXPECT_EQ(ReadFile("csv/out/.._net_v1_op_counter.csv"), counter);
  EXPECT_EQ(Lines(ReadFile("csv/out/.._net_v1_op_cost.csv")).size(), 2u);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator("csv/out")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files.size(), 2u) << "no temporary files are left";
  // An empty table still gives a (now empty) file.
  stats.DumpStatData();
  EXPECT_EQ(ReadFile("csv/out/.._net_v1_op_cost.csv"), "");
  PerformanceStats::SetSaveCsvFilePath(saved);
}

TEST(DiagStatsTest, SetDumpCsvFilePathSwitchesBitsOn) {
  const std::string saved = PerformanceStats::SaveCsvFilePath();
  Switches s(false, false, false, false);
  EXPECT_EQ(SetDumpCsvFilePath(""), HX_SUCCESS);
  EXPECT_TRUE(hw_perf_stat);
  EXPECT_FALSE(g_dump_perf_info_enable);
  EXPECT_EQ(PerformanceStats::SaveCsvFilePath(), saved);
  EXPECT_EQ(SetDumpCsvFilePath("tables/a"), HX_SUCCESS);
  EXPECT_TRUE(g_dump_perf_info_enable);
  EXPECT_EQ(PerformanceStats::SaveCsvFilePath(), "tables/a/");
  EXPECT_TRUE(fs::is_directory("tables/a"));
  PerformanceStats::SetSaveCsvFilePath(saved);
}

TEST(DiagStatsTest, NestedStatisticsMergeIntoTheParent) {
  PerformanceStats parent, child;
  std::string name = "HXOpType::OP_RESHAPE";
  const float c = 1.0f;
  parent.ce_counter = 1;
  parent.graph_sum = 5.0;
  child.ce_counter = 10;
  child.ppe_counter = 20;
  child.ce_cost = 1.0;
  child.ce_engine_time = 2.0;
  child.ppe_cost = 3.0;
  child.ppe_engine_time = 4.0;
  child.sw_cost = 5.0;
  child.graph_sum = 6.0;
  child.other_cost = 7.0;
  RecordOpPerfCostTimeInfo(1, name, 0, 0, c, child.op_cost_stream, {}, {});
  RecordOpPerfCostTimeInfo(2, name, 0, 0, c, child.op_cost_stream, {}, {});
  std::unordered_map<unsigned int, std::string> names;
  RtIOMap io;
  DumpOpLayersPerfStat(2, name, {}, names, child.op_counter_stream, std::vector<std::string>{}, io);
  RecordOpPerfCostTimeInfo(9, name, 0, 0, c, parent.op_cost_stream, {}, {});

  StatiscSubgraphPerfStat(parent, child);
  EXPECT_EQ(parent.ce_counter.load(), 11u);
  EXPECT_EQ(parent.ppe_counter.load(), 20u);
  EXPECT_EQ(parent.ce_cost, 1.0);
  EXPECT_EQ(parent.ce_engine_time, 2.0);
  EXPECT_EQ(parent.ppe_cost, 3.0);
  EXPECT_EQ(parent.ppe_engine_time, 4.0);
  EXPECT_EQ(parent.sw_cost, 5.0);
  EXPECT_EQ(parent.graph_sum, 5.0) << "not the walk time";
  EXPECT_EQ(parent.other_cost, 0.0);
  EXPECT_EQ(parent.op_cost_stream.str(), g_toRemoveOsCostTimeTitile +
                                             "9,HXOpType::OP_RESHAPE, , , 0, 0, 1\n"
                                             "1,HXOpType::OP_RESHAPE, , , 0, 0, 1\n"
                                             "2,HXOpType::OP_RESHAPE, , , 0, 0, 1\n");
  EXPECT_EQ(parent.op_counter_stream.str(), g_toRemoveCounterTitle + ",,2,HXOpType::OP_RESHAPE,-,,\n")
      << "the rows of an empty parent table keep one header on top";
  EXPECT_EQ(child.ce_counter.load(), 0u);
  EXPECT_EQ(child.graph_sum, 0.0);
  EXPECT_TRUE(child.op_cost_stream.str().empty());
  EXPECT_EQ(child.model_name, "unknown_model");
}

// ---- Engine calls with synthetic readings ----

class OwnerStub : public RtLayerOwner {
 public:
  int DeviceId() override { return 0; }
  void* DeviceResourceHandle() override { return nullptr; }
  const std::unordered_map<std::string, RtIOInfo>& LayersIOProperty() override { return props; }
  bool FindCallerOutput(const std::string&, uint64_t&, uint64_t&) override { return false; }
  bool IsCallerOutputAddress(uint64_t) override { return false; }
  void RecordMappedCallerAddress(uint64_t, void*, uint64_t) override {}
  void NoteRequestBlock(uint64_t, uint64_t) override {}
  bool TakeRequestBlock(uint64_t) override { return false; }
  PerformanceStats& Perf() override { return perf; }
  bool FindOpIndex(const RtLayer*, int& index) override {
    index = 12;
    return true;
  }
  std::unordered_map<std::string, RtIOInfo> props;
  PerformanceStats perf;
};

TEST(DiagEngineTest, EngineCallsAddReadingsTimesAndRows) {
  OwnerStub owner;
  EngineCallRecord record;
  record.perf_stats = {{{1, 250000}, {2, 250000}}, {{1, 100}}};
  record.engine_time_ms = {0.75, 0.25};
  std::unordered_map<unsigned int, std::string> names{{1, "conv"}, {2, "relu"}};
  float x[3] = {};
  RtIOMap io;
  io["x"] = HostTensor(3, {3}, x, 12);
  {
    Switches s(false, false, false, false);
    AddHwTiming(&owner, nullptr, PerfEngine::kTensorEngine, 0, 2000000, record, names, {"x"}, {"y"}, io);
    EXPECT_DOUBLE_EQ(owner.perf.ce_cost, 2.0);
    EXPECT_EQ(owner.perf.ce_counter.load(), 0u) << "counters only with bit 0";
    EXPECT_EQ(owner.perf.ce_engine_time, 0.0);
    EXPECT_TRUE(owner.perf.op_cost_stream.str().empty());
  }
  Switches s(true, false, false, true);
  AddHwTiming(&owner, nullptr, PerfEngine::kVectorEngine, 1000000, 1500000, record, names, {"x"}, {"y"}, io);
  EXPECT_EQ(owner.perf.ppe_counter.load(), 500100u);
  EXPECT_DOUBLE_EQ(owner.perf.ppe_engine_time, 1.0);
  EXPECT_DOUBLE_EQ(owner.perf.ppe_cost, 0.5);
  EXPECT_EQ(owner.perf.ce_counter.load(), 0u);
  EXPECT_EQ(Lines(owner.perf.op_cost_stream.str()).at(1), "12,HXOpType::OP_RUN_VORDA(PPE), x;, y;, 1000, 1500, 0.5");
  EXPECT_EQ(owner.perf.op_counter_stream.str(),
            g_toRemoveCounterTitle +
                ",,12,HXOpType::OP_RUN_VORDA(PPE),x ([ 3 ]; type: HXSimType::SIM_FLOAT) ;,conv,1,250000\n"
                ",,,,,relu,2,250000\n,,,,,conv,1,100\n");
}

// ---- Dumps ----

class DumpTest : public testing::Test {
 protected:
  void SetUp() override { SetDumpSaveDir("./sim/simdata_new/"); }
  void TearDown() override {
    SetDumpSaveDir("./sim/simdata_new/");
    zn::emu::ClearFaults();
  }
  static std::string Dir() { return "./sim/simdata_new//"; }
};

TEST_F(DumpTest, TensorFilesAndInfoRows) {
  const float a[3] = {1.5f, -2.0f, 3.25f};
  const int32_t k[4] = {7, 8, 9, 10};
  RtIOTensor ta = HostTensor(3, {3}, const_cast<float*>(a), 12);
  RtIOTensor tk = HostTensor(36, {2}, const_cast<int32_t*>(k), 8);
  tk.data_offset = 8;  // the last two elements
  DumpTensorToFile("net/a", ta, 4, true, "", "");
  DumpTensorToFile("k", tk, 5, true, "", "");
  DumpTensorToFile("empty", HostTensor(3, {0}, const_cast<float*>(a), 0), 6, true, "", "");
  DumpTensorToFile("nodata", HostTensor(3, {3}, nullptr, 12), 6, true, "", "");
  DumpTensorToFile("odd,type", HostTensor(5, {1}, const_cast<float*>(a), 4), 7, true, "", "");
  DumpTensorToFile("..", ta, 8, true, "", "");
  DumpTensorToFile("x", ta, 2, false, "subgraph_@", "_loop_idx_0");
  EXPECT_EQ(ReadFile(Dir() + "net_a.bin"), std::string(reinterpret_cast<const char*>(a), 12));
  EXPECT_EQ(ReadFile(Dir() + "k.bin"), std::string(reinterpret_cast<const char*>(k + 2), 8));
  EXPECT_EQ(ReadFile(Dir() + "_.bin"), std::string(reinterpret_cast<const char*>(a), 12));
  EXPECT_EQ(ReadFile(Dir() + "subgraph_@x_loop_idx_0.bin"), std::string(reinterpret_cast<const char*>(a), 12));
  EXPECT_FALSE(fs::exists(Dir() + "empty.bin"));
  EXPECT_FALSE(fs::exists(Dir() + "nodata.bin"));
  EXPECT_EQ(ReadFile(Dir() + "maingraph_layer_info.csv"),
            "4,net/a,12,HXSimType::SIM_FLOAT\n"
            "5,k,8,HXSimType::SIM_INT\n"
            "6,empty,0,HXSimType::SIM_FLOAT\n"
            "6,nodata,12,HXSimType::SIM_FLOAT\n"
            "7,\"odd,type\",4,\n"
            "8,..,12,HXSimType::SIM_FLOAT\n");
  EXPECT_EQ(ReadFile(Dir() + "subgraph_layer_info.csv"), "2,x,12,HXSimType::SIM_FLOAT\n");
  // Only the tensor files and the two tables: no temporary file is left and
  // nothing was written outside the directory.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(Dir())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 7u);
  EXPECT_TRUE(fs::exists(Dir() + "odd,type.bin"));
  EXPECT_FALSE(fs::exists("./sim/a.bin"));
}

TEST_F(DumpTest, GraphInputsShareOneIndexAndNewDirectory) {
  SetDumpSaveDir("dumps/deeper");
  const uint8_t a[2] = {1, 2}, b[1] = {3};
  RtIOMap io;
  io["a"] = HostTensor(1, {2}, const_cast<uint8_t*>(a), 2);
  io["b"] = HostTensor(1, {1}, const_cast<uint8_t*>(b), 1);
  DumpGraphInputToFile({"b", "a"}, io, 3, true, "", "");
  EXPECT_EQ(ReadFile("dumps/deeper/maingraph_layer_info.csv"),
            "3,b,1,HXSimType::SIM_UNSIGNED_CHAR\n3,a,2,HXSimType::SIM_UNSIGNED_CHAR\n");
  EXPECT_EQ(ReadFile("dumps/deeper/a.bin"), "\x01\x02");
}

// A table at a dump table's name that is not the program's own (another
// user's file, a second name of another file) is not appended to: the row
// is dropped with a line, and the file is left as it was.
TEST_F(DumpTest, ATableThatIsNotTheProgramsOwnIsNotAppendedTo) {
  const std::string why_not = zn_test::OtherUserUnavailable();
  const float a[1] = {1.0f};
  for (bool another_users : {false, true}) {
    if (another_users && !why_not.empty()) continue;
    SCOPED_TRACE(another_users ? "another user's file" : "a second name");
    const std::string dir = another_users ? "dump_o" : "dump_s";
    fs::create_directories(dir);
    SetDumpSaveDir(dir);
    const std::string table = dir + "/maingraph_layer_info.csv";
    const std::string kept = dir + "_kept.csv";
    { std::ofstream(kept) << "not the program's\n"; }
    ASSERT_EQ(::link(kept.c_str(), table.c_str()), 0);
    if (another_users) {
      ASSERT_EQ(::chown(table.c_str(), zn_test::kOtherUid, zn_test::kOtherUid), 0);
    }
    DumpTensorToFile("a", HostTensor(3, {1}, const_cast<float*>(a), 4), 1, true, "", "");
    EXPECT_EQ(ReadFile(kept), "not the program's\n");
    EXPECT_EQ(ReadFile(dir + "/a.bin"), std::string(reinterpret_cast<const char*>(a), 4));
  }
  if (!why_not.empty()) GTEST_SKIP() << "another user's file not tried: " << why_not;
}

TEST_F(DumpTest, DirectoryThatCannotBeMadeWritesNothing) {
  std::ofstream("plainfile") << "x";
  SetDumpSaveDir("plainfile/sub");
  const float a[1] = {1.0f};
  DumpTensorToFile("a", HostTensor(3, {1}, const_cast<float*>(a), 4), 1, true, "", "");
  EXPECT_EQ(ReadFile("plainfile"), "x");
}

// A layer with fixed names, for the layer-output dumps and the layer line.
class NamedLayer : public RtLayer {
 public:
  NamedLayer(std::vector<std::string> in, std::vector<std::string> out) : in_(std::move(in)), out_(std::move(out)) {}
  std::shared_ptr<RtLayer> Clone(void*) override { return nullptr; }
  void SetMemPool(std::shared_ptr<rts_server_front::HXDynamicMemAllocator>) override {}
  HX_ErrorCode Run(RtIOMap&) override { return HX_SUCCESS; }
  const std::vector<std::string>& GetInputNames() const override { return in_; }
  const std::vector<std::string>& GetOutputNames() const override { return out_; }
  std::string ErrorMsg() override { return ""; }
  std::string DebugMsg() override { return ""; }

 private:
  std::vector<std::string> in_, out_;
};

TEST_F(DumpTest, LayerOutputsOnTheDieAndInCallerMemory) {
  auto pool = CreateMemPool(0, 1 << 16);
  ASSERT_TRUE(pool);
  unsigned long own_phy = 0, caller_phy = 0;
  void* own_vir = nullptr;
  void* caller_vir = nullptr;
  ASSERT_EQ(pool->Malloc(256, own_phy, &own_vir), 1);
  ASSERT_EQ(pool->Malloc(256, caller_phy, &caller_vir), 1);
  for (int i = 0; i < 16; ++i) {
    static_cast<uint8_t*>(own_vir)[i] = static_cast<uint8_t>(i);
    static_cast<uint8_t*>(caller_vir)[i] = static_cast<uint8_t>(100 + i);
  }
  RtIOMap io;
  io["own"] = HostTensor(1, {16}, own_vir, 16, own_phy);
  // The caller's output: known by its physical address only.
  io["out"] = HostTensor(1, {8}, nullptr, 8, caller_phy);
  io["out"].data_offset = 4;
  NamedLayer layer({}, {"own", "out", "unknown"});
  void* handle = nullptr;
  ASSERT_EQ(HXGetResource(0u, &handle), 0);
  znmem_resource_struct resource = *static_cast<znmem_resource_struct*>(handle);

  const auto before = zn::emu::GetCounters().cache_invalidate;
  DumpLayerOutputCheck(pool->GetDevMemResourceHandle(), 238, &layer, io);
  EXPECT_EQ(zn::emu::GetCounters().cache_invalidate, before) << "software layers are not invalidated";
  DumpLayerOutputCheck(pool->GetDevMemResourceHandle(), 270, &layer, io);
  EXPECT_EQ(zn::emu::GetCounters().cache_invalidate, before + 1) << "the hardware layer's output with an address";

  DumpLayerOutputToFile({caller_phy}, resource, &layer, io, 9, true, "", "");
  std::string want_own, want_out;
  for (int i = 0; i < 16; ++i) want_own += static_cast<char>(i);
  for (int i = 4; i < 12; ++i) want_out += static_cast<char>(100 + i);
  EXPECT_EQ(ReadFile(Dir() + "own.bin"), want_own);
  EXPECT_EQ(ReadFile(Dir() + "out.bin"), want_out);
  EXPECT_EQ(io["out"].data->vir_address, nullptr) << "the mapping served the write only";
  EXPECT_EQ(ReadFile(Dir() + "maingraph_layer_info.csv"),
            "9,own,16,HXSimType::SIM_UNSIGNED_CHAR\n9,out,8,HXSimType::SIM_UNSIGNED_CHAR\n");

  // A caller buffer that cannot be mapped is skipped with no row.
  DumpLayerOutputToFile({0xdead0000}, resource, &layer,
                        RtIOMap{{"out", HostTensor(1, {8}, nullptr, 8, 0xdead0000)}}, 10, true, "", "");
  EXPECT_EQ(Lines(ReadFile(Dir() + "maingraph_layer_info.csv")).size(), 2u);
}

// ---- Printing ----

TEST(DiagPrintTest, IoDescriptionsAndPrinters) {
  RtIOMap io;
  io["x"] = HostTensor(3, {1, 3}, nullptr, 12);
  io["x"].data.reset();
  io["s"] = HostTensor(3, {}, nullptr, 4);
  io["s"].data.reset();
  io["m"] = HostTensor(36, {2}, reinterpret_cast<void*>(0x1000), 0x20, 0xab00);
  io["m"].data_offset = 0x10;
  EXPECT_EQ(GenerateOpIoPrintInfo({"x"}, io), "x([ 1,3 ], type: HXSimType::SIM_FLOAT)");
  EXPECT_EQ(GenerateOpIoPrintInfo({"s", "x"}, io),
            "s([  ], type: HXSimType::SIM_FLOAT),x([ 1,3 ], type: HXSimType::SIM_FLOAT)");
  EXPECT_EQ(GenerateOpIoPrintInfo({"m"}, io),
            "m([ 2 ], type: HXSimType::SIM_INT, PhyAddr: 0xab00, VirAddr: 0x1000, data_offset: 0x10, DataSize: 0x20)");
  EXPECT_EQ(GenerateOpIoPrintInfo({}, io), "");

  RtIOInfo info;
  info.data_type = 3;
  info.need_flush = true;
  info.reuse_tensor_name = "r";
  info.static_offset = 0x40;
  info.static_bytes = 0x18;
  info.static_shape = {2, 3};
  StdoutCapture out;
  PrintRtIOInfoProValue(info);
  DumpIoTensorInfo("m", io["m"]);
  std::shared_ptr<RtGraphConstProperty> none;
  PrintGraphConstPropertyValues(none);
  std::shared_ptr<RtGraph::RtGraphImpl> no_runner;
  PrintGraphProValues(no_runner);
  EXPECT_EQ(out.Text(),
            "    data_type: 3 \n    need_flush: true \n    need_invalid: false \n    has_mem_reuse: false \n"
            "    reuse_tensor_name: r \n    is_static_data: false \n    is_const_data: false \n"
            "    static_offset: 0x40 \n    static_bytes: 0x18 \n    static_shape: [  2 3 ] \n"
            "    is_graph_input_io: false \n    is_graph_output_io: false \n"
            "--------------- start -------------- \niotensor name: m \niotensor dtype: 36 \n"
            "iotensor bytes: 0x20 \niotensor shape: [ 2 ] \niotensor data.phy_address: 0xab00 \n"
            "iotensor data.vir_address: 0x1000 \niotensor data_offset: 0x10 \n--------------- end ---------------- \n");
}

TEST(DiagPrintTest, GraphPropertyPrinterOrder) {
  auto p = std::make_shared<RtGraphConstProperty>();
  p->dev_id = 1;
  p->order_list = {3, 4};
  p->graph_input_names = {"a"};
  p->graph_output_names = {"y", "z"};
  p->origin_layer_type_map = {{3, 238}};
  p->is_main_graph = true;
  p->static_mem_pool_size = 0x1000;
  StdoutCapture out;
  PrintGraphConstPropertyValues(p);
  EXPECT_EQ(out.Text(),
            "dev_id: 1 \nconst_data_dev_mem address: 0x0 \norder list: [ 3, 4,  ] \ngraph input names: [ a,  ] \n"
            "graph output names: [ y, z,  ] \nlayers_io_property: \norigin_layer_map: \norigin_layer_type_map: \n"
            "    op_index: 3, op_type: 238 \nis_main_graph: true \nstatic_mem_pool_size: 0x1000 \n"
            "hw_in_out_mem_size: 0x0 \n");
}

}  // namespace

// Runtime helpers: exception text, whole files, INI grammar, event, time
// totals, data-type tables, padding.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "common/InitConfig.h"
#include "common/RuntimeHelpers.h"

namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(RuntimeServerExTest, MessageWithErrorCode) {
  RuntimeServerEx plain("hello");
  EXPECT_STREQ(plain.what(), "hello");
  RuntimeServerEx coded("open", ENOENT);
  EXPECT_EQ(std::string(coded.what()), "open: " + std::generic_category().message(ENOENT));
  EXPECT_THROW(ThrowRuntimeServerEx("x", 2), RuntimeServerEx);
  EXPECT_THROW(ThrowRuntimeServerEx(std::string("x")), RuntimeServerEx);
}

TEST(FileHelperTest, WriteThenReadBack) {
  const char data[] = {'a', '\0', 'b', 'c'};
  FileHelper::WriteToFile("f.bin", data, sizeof data);
  EXPECT_EQ(FileHelper::ReadFileToString("f.bin"), std::string(data, sizeof data));
  EXPECT_EQ(FileHelper::ReadFileToString2("f.bin"), std::string(data, sizeof data));
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  FileHelper::ReadToMemory("f.bin", buf, sizeof buf);  // shorter file: rest unchanged
  EXPECT_EQ(0, std::memcmp(buf, data, sizeof data));
  EXPECT_EQ(buf[4], 'z');
}

TEST(FileHelperTest, MissingFileThrowsInsteadOfExiting) {
  EXPECT_THROW(FileHelper::ReadFileToString("missing"), RuntimeServerEx);
  EXPECT_THROW(FileHelper::ReadFileToString2("missing"), RuntimeServerEx);
  WriteText("empty", "");
  EXPECT_EQ(FileHelper::ReadFileToString("empty"), "");
  EXPECT_EQ(FileHelper::ReadFileToString2("empty"), "");
  char buf[4] = {'q', 'q', 'q', 'q'};
  FileHelper::ReadToMemory("missing", buf, sizeof buf);
  FileHelper::ReadToMemory(nullptr, buf, sizeof buf);
  EXPECT_EQ(buf[0], 'q');
}

struct IniCase {
  const char* name;
  const char* text;
  std::vector<std::tuple<std::string, std::string, std::string>> expect;  // section, key, value
  std::vector<std::string> order;
};

TEST(InitConfigTest, GrammarTable) {
  const IniCase cases[] = {
      {"blanks kept", "[A]\nk = v\n", {{"A", "k ", " v"}, {"A", "k", ""}}, {"A"}},
      {"pairs before first header join it", "\nx=1\n[A]\ny=2\n", {{"A", "x", "1"}, {"A", "y", "2"}}, {"A"}},
      {"item on first line lost", "x=1\n[A]\ny=2\n", {{"A", "x", ""}, {"A", "y", "2"}}, {"A"}},
      {"repeated section keeps first", "[A]\nk=1\n[A]\nk=2\n", {{"A", "k", "1"}}, {"A", "A"}},
      {"equals in value", "[S]\na=b=c\n", {{"S", "a", "b=c"}}, {"S"}},
      {"comment after value", "[S]\na=1 # words\n", {{"S", "a", "1 "}}, {"S"}},
      {"comment line", "[S]\n#b=2\nc=3\n", {{"S", "b", ""}, {"S", "c", "3"}}, {"S"}},
      {"CRLF and last line without newline", "[S]\r\na=1\r\nb=2", {{"S", "a", "1"}, {"S", "b", "2"}}, {"S"}},
      {"first value of a key wins", "[S]\na=1\na=2\n", {{"S", "a", "1"}}, {"S"}},
      {"bracket in header starts another", "[A[B]\nk=1\n", {{"B", "k", "1"}, {"A", "k", ""}}, {"A", "B"}},
      {"two sections", "[A]\na=1\n[B]\nb=2\n", {{"A", "a", "1"}, {"B", "b", "2"}, {"A", "b", ""}}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    WriteText("t.ini", c.text);
    InitConfig cfg;
    ASSERT_TRUE(cfg.loadFile("t.ini")) << c.name;
    for (const auto& e : c.expect)
      EXPECT_EQ(cfg.getValue(std::get<0>(e), std::get<1>(e)), std::get<2>(e))
          << c.name << ": " << std::get<0>(e) << "/" << std::get<1>(e);
    EXPECT_EQ(std::vector<std::string>(cfg.sectionOrder().begin(), cfg.sectionOrder().end()), c.order)
        << c.name;
  }
}

TEST(InitConfigTest, IntValuesAndMissingFile) {
  WriteText("t.ini", "[S]\nn=12ab\nw=abc\nneg= -7\n");
  InitConfig cfg;
  EXPECT_FALSE(cfg.loadFile("missing.ini"));
  ASSERT_TRUE(cfg.loadFile("t.ini"));
  EXPECT_EQ(cfg.getIntValue("S", "n"), 12);
  EXPECT_EQ(cfg.getIntValue("S", "w"), 0);
  EXPECT_EQ(cfg.getIntValue("S", "neg"), -7);
  EXPECT_EQ(cfg.getIntValue("S", "none"), -1);
  EXPECT_EQ(cfg.getIntValue("T", "n"), -1);
}

TEST(InitSectionTest, InsertKeepsFirst) {
  InitSection s;
  EXPECT_TRUE(s.empty());
  s.insertItem("k", "1");
  s.insertItem("k", "2");
  EXPECT_EQ(s.getValue("k"), "1");
  EXPECT_EQ(s.getValue("x"), "");
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(ManualResetEventTest, SignalResetWait) {
  ManualResetEvent ev;
  EXPECT_FALSE(ev.IsSignaled());
  EXPECT_FALSE(ev.Wait(0));
  ev.Signal();
  EXPECT_TRUE(ev.Wait(0));
  ManualResetEvent copy = ev;  // copies share the state
  copy.Reset();
  EXPECT_FALSE(ev.IsSignaled());
}

// A Signal releases a waiter even when a Reset follows at once: signalling
// and resetting in a loop must end the wait.
TEST(ManualResetEventTest, SignalThenResetStillReleasesWaiter) {
  ManualResetEvent ev;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    ev.Wait();
    done = true;
  });
  while (!done) {
    ev.Signal();
    ev.Reset();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(ev.IsSignaled());
  // A timed wait that sees a Signal and Reset pair in between also ends true.
  std::atomic<bool> timed{false};
  std::atomic<bool> finished{false};
  std::thread timed_waiter([&] {
    timed = ev.Wait(60000);
    finished = true;
  });
  while (!finished) {
    ev.Signal();
    ev.Reset();
    std::this_thread::yield();
  }
  timed_waiter.join();
  EXPECT_TRUE(timed);
}

TEST(TimeCounterTest, PrintsTotalsInMilliseconds) {
  ResetTimeCounter();
  testing::internal::CaptureStdout();
  PrintTimeCounter();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  AddToTimeCounter("a", 1500);
  AddToTimeCounter("a", 1500);
  AddToTimeCounter("b", 4294967295u);
  AddToTimeCounter("b", 2);  // wraps modulo 2^32
  testing::internal::CaptureStdout();
  PrintTimeCounter();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "++++++++++++++++ Total time cost ++++++++++++++++\n[a]: 3 ms.\n[b]: 0.001 ms.\n");
  ResetTimeCounter();
}

TEST(DataTypeTest, SizeAndConversionTables) {
  struct Row { int type; size_t size; int sim; };
  const Row rows[] = {{0, 0, 100},  {1, 1, 0},   {2, 1, 33},  {3, 2, 34},  {4, 4, 36},
                      {5, 8, 40},   {6, 1, 1},   {7, 2, 2},   {8, 4, 4},   {9, 8, 8},
                      {10, 2, 100}, {11, 4, 3},  {12, 8, 35}, {13, 0, 100}, {14, 0, 100}};
  for (const auto& r : rows) {
    EXPECT_EQ(GetHXDataTypeSize(static_cast<HXDataType>(r.type)), r.size) << r.type;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ConvertHXDataTypeToHXSimType(static_cast<HXDataType>(r.type)), r.sim) << r.type;
    std::string out = testing::internal::GetCapturedStdout();
    if (r.sim == 100)
      EXPECT_NE(out.find("Data type: " + std::to_string(r.type) + " is error!"), std::string::npos);
    else
      EXPECT_EQ(out, "");
  }
}

TEST(DataTypeTest, DataSizeChecksShape) {
  std::vector<int> s23 = {2, 3}, empty = {}, zero = {4, 0}, neg = {2, -1};
  EXPECT_EQ(GetDataSize(s23, HX_Float32), 24u);
  EXPECT_EQ(GetDataSize(empty, HX_Int64), 8u);
  EXPECT_EQ(GetDataSize(zero, HX_Int8), 0u);
  EXPECT_THROW(GetDataSize(neg, HX_Int8), RuntimeServerEx);
  std::vector<int> huge = {2147483647, 2147483647, 2147483647, 4};
  EXPECT_THROW(GetDataSize(huge, HX_Int8), RuntimeServerEx);
  std::vector<int> big = {2147483647, 2147483647, 4};  // ~2^63: fits, times 8 does not
  EXPECT_THROW(GetDataSize(big, HX_Float64), RuntimeServerEx);
}

TEST(PaddingTest, NextMultipleOf16) {
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 15}, {16, 0}, {17, 15}, {31, 1}};
  for (auto c : cases) EXPECT_EQ(CalculatePadding(c.first), c.second) << c.first;
}

}  // namespace

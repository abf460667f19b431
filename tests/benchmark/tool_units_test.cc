// Routines of the benchmark tool: the command-line parser, .npy files (golden
// header bytes, NumPy-written headers, malformed files), text splitting,
// data-set listing, scoring, digests, and device-memory tensors on the
// emulated die.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "benchmark_executor.h"
#include "benchmark_stability.h"
#include "cmdline/cmdline.h"
#include "cnpy.h"
#include "mmz_helper.h"
#include "npy_bytes.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

using bench_test::Npy;
using bench_test::NpyDict;
using bench_test::WriteFile;

// ---- Command-line parser ------------------------------------------------------------

struct ParseCase {
  const char* name;
  // These leave out the program name, which Parser::Parse puts in front before it calls the
  // parser.
  std::vector<std::string> args;
  std::vector<std::string> errors;  // exactly these, in order
};

// A parser with one option of each sort the cases need: free text, a required choice, a number, a
// bool, and options without a short letter. The tests build a new one for each command line, so
// errors and values of one parse cannot reach the next.
class Parser {
 public:
  Parser() {
    p.add<std::string>("zno", 'r', "Path of zno file.", false, "");
    // The required option of the set. Its default "perf" does not satisfy the requirement: an
    // empty command line still gives "need option: --mode". That is why the cases about other
    // options begin with -m acc, which keeps this error out of their lists.
    p.add<std::string>("mode", 'm', "Testing mode.", true, "perf",
                       cmdline::oneof<std::string>({"acc", "perf", "info"}));
    p.add<std::string>("device", 'd', "Devices.", false, "0");
    p.add<int>("stream", 's', "Streams.", false, 1);
    // A short name of 0 means the option has a long form alone; the usage text then leaves the
    // short column blank.
    p.add<bool>("acc_debug", 0, "Debug.", false, false);
    p.add<std::string>("input_znos", 0, "List.", false, "");
  }
  // Takes its own copy of the arguments and inserts the program name before any c_str() pointer is
  // taken, since the insertion moves the strings. The pointers in argv are valid just until this
  // call returns.
  bool Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    return p.parse(static_cast<int>(argv.size()), argv.data());
  }
  cmdline::parser p;
};

TEST(CommandLine, ErrorsAreCollectedNotThrown) {
  // A rejected value leaves its option unset, so --mode=foo gives two errors: the bad value, then
  // the missing required option. Errors use the long name even when the short one was typed (-s
  // 0x10 is reported as --stream=0x10). In a group such as -rd, an option that takes a value must
  // be the last letter: r fails there, while d takes the "0".
  const std::vector<ParseCase> cases = {
      {"empty value for text", {"-m", "acc", "--zno="}, {}},
      {"trailing letters", {"-m", "acc", "--stream=4x"}, {"option value is invalid: --stream=4x"}},
      {"trailing space", {"-m", "acc", "--stream=4 "}, {"option value is invalid: --stream=4 "}},
      {"empty number", {"-m", "acc", "--stream="}, {"option value is invalid: --stream="}},
      {"hex number", {"-m", "acc", "-s", "0x10"}, {"option value is invalid: --stream=0x10"}},
      {"bool word", {"-m", "acc", "--acc_debug=true"}, {"option value is invalid: --acc_debug=true"}},
      {"one of", {"--mode=foo"}, {"option value is invalid: --mode=foo", "need option: --mode"}},
      {"missing value at end", {"-m", "acc", "--input_znos"}, {"option needs value: --input_znos"}},
      {"short missing value", {"-m"}, {"option needs value: --mode", "need option: --mode"}},
      {"grouped valued short", {"-m", "acc", "-rd", "0"}, {"option needs value: --zno"}},
      {"bare double dash", {"-m", "acc", "--"}, {"undefined option: --"}},
      {"unknown short", {"-m", "acc", "-x"}, {"undefined short option: -x"}},
      {"unknown long", {"-m", "acc", "--nope=1"}, {"undefined option: --nope"}},
      {"flag with value", {"-m", "acc", "--zz"}, {"undefined option: --zz"}},
      {"required missing", {}, {"need option: --mode"}},
      {"lone dash and positionals", {"-", "pos1", "-m", "perf", "pos2"}, {}},
  };
  for (const auto& c : cases) {
    Parser p;
    const bool ok = p.Parse(c.args);
    // Ties the return value to the list: parse returns true exactly when errors() is empty, so a
    // caller may test either one.
    EXPECT_EQ(ok, c.errors.empty()) << c.name;
    EXPECT_EQ(p.p.errors(), c.errors) << c.name;
  }
}

TEST(CommandLine, ValuesConvertAndLastOneWins) {
  Parser p;
  // The number has a leading blank, which is accepted, while the trailing blank of "4 " is an
  // error in the cases above. The device is given first by its short and then by its long name;
  // both set the same option, so "0,1" replaces "1". The lone dash is dropped and does not appear
  // in rest().
  ASSERT_TRUE(p.Parse({"-m", "info", "-s", " 4", "--acc_debug=1", "--zno=", "-d", "1", "--device", "0,1", "a", "-", "b"}));
  EXPECT_EQ(p.p.get<int>("stream"), 4);
  EXPECT_TRUE(p.p.get<bool>("acc_debug"));
  EXPECT_EQ(p.p.get<std::string>("zno"), "");
  // The value is empty, the same as the default, so get() cannot tell whether the option was
  // given; exist() can.
  EXPECT_TRUE(p.p.exist("zno"));
  EXPECT_EQ(p.p.get<std::string>("device"), "0,1");
  EXPECT_EQ(p.p.rest(), (std::vector<std::string>{"a", "b"}));
  // Misuse by the calling code throws, unlike bad user input, which is collected in errors():
  // reading a text option as a number, reading a name that was not declared, and declaring a long
  // name a second time.
  EXPECT_THROW(p.p.get<int>("zno"), cmdline::cmdline_error);
  EXPECT_THROW(p.p.get<int>("nothing"), cmdline::cmdline_error);
  EXPECT_THROW(p.p.add<int>("stream", 'q', "again", false, 1), cmdline::cmdline_error);
}

TEST(CommandLine, AmbiguousShortNamesFailEveryParse) {
  cmdline::parser p;
  p.add<int>("alpha", 'a', "", false, 0);
  // Adding a second option with a taken short letter does not throw, as a repeated long name
  // would. The clash is found by parse, even with no arguments, and is reported once for the
  // letter rather than once for each option.
  p.add<int>("another", 'a', "", false, 0);
  const char* argv[] = {"prog"};
  EXPECT_FALSE(p.parse(1, argv));
  EXPECT_EQ(p.errors(), (std::vector<std::string>{"short option 'a' is ambiguous"}));
}

TEST(CommandLine, UsageLayout) {
  cmdline::parser p;
  p.add<std::string>("zno", 'r', "Path of zno file.", false, "");
  p.add<std::string>("mode", 'm', "Testing mode.", true, "perf");
  p.add<int>("input-number", 0, "Input number of model.", false, 1);
  p.add<bool>("infer_sync", 0, "Sync.", false, true);
  p.add<int>("print_interval", 'p', "Interval.", false, 1);
  p.set_footer("examples:\n");
  // There is no list of permitted values for the mode here, so "x" parses. The parse has to come
  // first because the usage line takes the program name from argv[0].
  const char* argv[] = {"./tool", "-m", "x"};
  ASSERT_TRUE(p.parse(3, argv));
  // The option column is the longest name (print_interval, 14) plus 4 wide.
  const std::string expected = "usage: ./tool --mode=string [options] ... \n"
                               "options:\n"
                               "  -r, --zno" + std::string(15, ' ') + "Path of zno file. (string [=])\n" +
                               "  -m, --mode" + std::string(14, ' ') + "Testing mode. (string)\n" +
                               "      --input-number" + std::string(6, ' ') + "Input number of model. (int [=1])\n" +
                               "      --infer_sync" + std::string(8, ' ') + "Sync. (bool [=1])\n" +
                               "  -p, --print_interval" + std::string(4, ' ') + "Interval. (int [=1])\n" +
                               "examples:\n";
  // With a column of 14 + 4 = 18, "zno" gets 15 blanks and "input-number" (12 letters) gets 6. The
  // required option stands in the first line and shows its type without a default; an empty text
  // default prints as [=], and a bool default of true prints as 1.
  EXPECT_EQ(p.usage(), expected);
}

TEST(CommandLine, ParseCheckWithoutArgumentsAndRequiredOptionsGoesOn) {
  cmdline::parser p;
  p.add<int>("n", 'n', "", false, 0);
  char prog[] = "prog";
  char* argv[] = {prog};
  // With argc 1 and nothing required the call returns false to its caller and does not end the
  // process; otherwise the test program would stop here.
  EXPECT_FALSE(p.parse_check(1, argv));
}

// ---- NPY files ------------------------------------------------------------------------

TEST(Npy, WriterHeaderGoldenBytes) {
  // The sizes add up as 10 preamble bytes + 62 of dictionary = 72, then 7 blanks and a newline to
  // reach 80, a multiple of 16.
  const std::vector<char> h = cnpy111::create_npy_header<float>({1, 1000});
  const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1000), }";
  ASSERT_EQ(dict.size(), 62u);
  ASSERT_EQ(h.size(), 80u);
  // Magic text, version 1.0, then the length of what follows the preamble, low byte first: 62 + 8
  // = 70, so the bytes are 70 and 0. The padding and the newline count as header text.
  const unsigned char pre[] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 70, 0};
  EXPECT_EQ(std::memcmp(h.data(), pre, sizeof pre), 0);
  EXPECT_EQ(std::string(h.data() + 10, 62), dict);
  EXPECT_EQ(std::string(h.data() + 72, 8), std::string(7, ' ') + "\n");

  // A tuple of one element keeps its comma, (3,), because in Python (3) is a plain number. No
  // dimensions at all gives (), tested below with the one-byte type.
  const std::vector<char> one = cnpy111::create_npy_header<int64_t>({3});
  EXPECT_NE(std::string(one.begin(), one.end()).find("{'descr': '<i8', 'fortran_order': False, 'shape': (3,), }"),
            std::string::npos);
  EXPECT_EQ(one.size() % 16, 0u);
  const std::vector<char> scalar = cnpy111::create_npy_header<uint8_t>({});
  EXPECT_NE(std::string(scalar.begin(), scalar.end()).find("'<u1'"), std::string::npos);
  EXPECT_NE(std::string(scalar.begin(), scalar.end()).find("'shape': (), }"), std::string::npos);
}

TEST(Npy, RoundTripOfTheFourWrittenTypes) {
  const std::vector<int64_t> i64 = {-1, 2, std::numeric_limits<int64_t>::max()};
  const std::vector<int32_t> i32 = {-7, 8};
  const std::vector<float> f = {1.5f, -0.25f, 3.0f, 4.0f};
  const std::vector<uint8_t> u8 = {0, 255, 7};
  cnpy111::npy_save("i64.npy", i64.data(), {3});
  cnpy111::npy_save("i32.npy", i32.data(), {1, 2});
  cnpy111::npy_save("f.npy", f.data(), {2, 2});
  cnpy111::npy_save("u8.npy", u8.data(), {3, 1});
  // The same variable takes the result of each load in turn, so the checks for a file must stand
  // before the next load.
  auto a = cnpy111::npy_load("i64.npy");
  EXPECT_EQ(a.word_size, 8u);
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{3}));
  EXPECT_EQ(std::memcmp(a.data->data(), i64.data(), 24), 0);
  a = cnpy111::npy_load("i32.npy");
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(std::memcmp(a.data->data(), i32.data(), 8), 0);
  a = cnpy111::npy_load("f.npy");
  EXPECT_EQ(a.value_count, 4u);
  EXPECT_EQ(std::memcmp(a.data->data(), f.data(), 16), 0);
  a = cnpy111::npy_load("u8.npy");
  EXPECT_EQ(a.word_size, 1u);
  EXPECT_EQ(std::memcmp(a.data->data(), u8.data(), 3), 0);
  // Saving does not create missing folders; it throws instead.
  EXPECT_THROW(cnpy111::npy_save("no/such/dir/x.npy", f.data(), {4}), std::runtime_error);
}

// Every element type of the system is written with its own descriptor and
// read back with the same descriptor, shape and bytes.
TEST(Npy, EveryElementTypeRoundTrips) {
  const std::vector<std::pair<HX_DataType, const char*>> cases = {
      {HX_Bool, "<b1"},    {HX_Int8, "<i1"},    {HX_Int16, "<i2"},   {HX_Int32, "<i4"},
      {HX_Int64, "<i8"},   {HX_Uint8, "<u1"},   {HX_Uint16, "<u2"},  {HX_Uint32, "<u4"},
      {HX_Uint64, "<u8"},  {HX_Float16, "<f2"}, {HX_Float32, "<f4"}, {HX_Float64, "<f8"}};
  for (const auto& [type, descr] : cases) {
    // A kind of 0 says that the type has no .npy form. The assertion stops the test there, as the
    // size and the calls below would make no sense with such an element.
    const NpyElement e = NpyElementOf(type);
    ASSERT_NE(e.kind, 0) << descr;
    std::string data(6 * e.word_size, '\0');
    // The bytes run 1, 38, 75 and so on. As 37 is odd, no value repeats within 256 bytes, and the
    // longest array here has 6 * 8 = 48, so a swapped or shifted byte shows up. They are compared
    // as raw bytes, so it does not matter that they are odd values for a bool or a float.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37 + 1);
    cnpy111::npy_save("t.npy", data.data(), {2, 3}, e.kind, e.word_size);
    const cnpy111::NpyArray a = cnpy111::npy_load("t.npy");
    EXPECT_EQ(a.descr(), descr);
    EXPECT_EQ(ElementTypeOf(a), type) << descr;
    EXPECT_EQ(a.shape, (std::vector<uint64_t>{2, 3})) << descr;
    EXPECT_EQ(std::string(a.data->data(), a.num_bytes()), data) << descr;
  }
  // Types with no fixed-size element, and a number outside the enumeration, must give kind 0
  // rather than some usable descriptor.
  for (HX_DataType none : {HX_Unknown, HX_String, HX_Bytes, static_cast<HX_DataType>(-1)}) {
    EXPECT_EQ(NpyElementOf(none).kind, 0) << static_cast<int>(none);
  }
}

TEST(Npy, NumpyWrittenHeadersLoad) {
  // NumPy pads the header to a multiple of 64 bytes; the keys in its order.
  std::string dict = "{'descr': '<f4', 'fortran_order': True, 'shape': (5,), }";
  // The dictionary has 56 characters, so 128 - 10 - 56 - 1 = 61 blanks and a newline bring
  // preamble and text to 128 bytes, the next multiple of 64.
  dict += std::string(128 - 10 - dict.size() - 1, ' ') + "\n";
  float data[5] = {1, 2, 3, 4, 5};
  // Extra bytes after the array are ignored: a file has to hold at least the data its header
  // promises, not exactly that much.
  WriteFile("np.npy", Npy(dict, std::string(reinterpret_cast<char*>(data), sizeof data) + "trailing"));
  auto a = cnpy111::npy_load("np.npy");
  // Loading accepts column-major files and just records the order. Whether such an array fits a
  // model is decided later, by NpyInputMismatch.
  EXPECT_TRUE(a.fortran_order);
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{5}));
  EXPECT_EQ(std::memcmp(a.data->data(), data, sizeof data), 0);

  // A zero-dimensional array holds one value; a header longer than 255 bytes
  // is read by its stored length.
  std::string scalar = "{'descr': '<i4', 'fortran_order': False, 'shape': (), }" + std::string(300, ' ') + "\n";
  const int32_t v = 42;
  // The text is 55 + 300 + 1 = 356 characters, stored as low byte 100 and high byte 1. A reader
  // that used the low byte alone would look for the value inside the padding.
  WriteFile("scalar.npy", Npy(scalar, std::string(reinterpret_cast<const char*>(&v), 4)));
  a = cnpy111::npy_load("scalar.npy");
  EXPECT_TRUE(a.shape.empty());
  EXPECT_EQ(a.value_count, 1u);
  EXPECT_EQ(*reinterpret_cast<const int32_t*>(a.data->data()), 42);
}

TEST(Npy, MalformedFilesFailWithTheirMessage) {
  // A valid header; most rows below change one thing in it, so that the expected message can have
  // one cause.
  const std::string ok_dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }\n";
  const std::string two_floats(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Some rows depend on the order of the checks. The unterminated descriptor is reported as a
  // missing 'fortran_order', because that key is looked for first. The texts with zero bytes are
  // built with an explicit length, since a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {"empty file", "", "parse_npy_header: failed fread"},
      {"short preamble", std::string("\x93NUMP", 5), "parse_npy_header: failed fread"},
      {"bad magic", std::string("XXNUMPY\x01\x00\x00", 10), "parse_npy_header: not an npy file"},
      {"version 2", Npy(ok_dict, two_floats, 2), "parse_npy_header: unsupported format version 2.0"},
      {"header shorter than its length", Npy(ok_dict, "").substr(0, 30), "parse_npy_header: failed fread"},
      {"no fortran_order", Npy("{'descr': '<f4', 'shape': (2,), }\n", two_floats),
       "parse_npy_header: failed to find header keyword: 'fortran_order'"},
      {"bad fortran_order", Npy("{'descr': '<f4', 'fortran_order': 1, 'shape': (2,), }\n", two_floats),
       "parse_npy_header: bad value of header keyword: 'fortran_order'"},
      {"no parentheses", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': [2], }\n", two_floats),
       "parse_npy_header: failed to find header keyword: '(' or ')'"},
      {"no descr", Npy("{'fortran_order': False, 'shape': (2,), }\n", two_floats),
       "parse_npy_header: failed to find header keyword: 'descr'"},
      {"descr without quotes", Npy("{'descr': f4, 'fortran_order': False, 'shape': (2,), }\n", two_floats),
       "parse_npy_header: bad value of header keyword: 'descr'"},
      {"word size 0", Npy("{'descr': '<f0', 'fortran_order': False, 'shape': (2,), }\n", two_floats),
       "parse_npy_header: bad word size in header keyword: 'descr'"},
      {"unterminated descr", Npy("{'descr': '<f4", ""), "parse_npy_header: failed to find header keyword: 'fortran_order'"},
      {"data one byte short", Npy(ok_dict, two_floats.substr(1)), "load_the_npy_file: failed fread"},
      {"negative dimension", Npy(NpyDict("<f4", false, "-1, 2"), two_floats),
       "parse_npy_header: negative dimension in header keyword: 'shape'"},
      {"unknown byte order", Npy(NpyDict("!f4", false, "2,"), two_floats),
       "parse_npy_header: bad value of header keyword: 'descr'"},
      // Sizes are checked against the file before anything is allocated.
      {"huge dimensions", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (100000, 100000), }\n", two_floats),
       "load_the_npy_file: failed fread"},
      {"product overflows",
       Npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2147483647, 2147483647, 2147483647), }\n", two_floats),
       "load_the_npy_file: array size overflows"},
      {"too many dimensions",
       Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (" + [] {
         std::string s;
         // Forty dimensions of 1 hold a single value, which the data covers, so neither the size
         // nor the overflow check can refuse the file; the count of dimensions has to.
         for (int i = 0; i < 40; ++i) s += "1, ";
         return s;
       }() + "), }\n", two_floats),
       "parse_npy_header: too many dimensions"},
  };
  for (const auto& c : cases) {
    // Opening the file for writing empties it, so a short case does not keep the tail of a longer
    // one before it.
    WriteFile("bad.npy", c.bytes);
    // The message is part of what is tested, so the exception is caught and compared. The failure
    // line after the call reports a file that loads without an exception.
    try {
      cnpy111::npy_load("bad.npy");
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // This dimension is 2^32, one more than 32 bits can hold. It is refused with a different
  // exception type than the rows above, and the type is what is checked here.
  WriteFile("big.npy", Npy("{'descr': '<f4', 'fortran_order': False, 'shape': (4294967296,), }\n", ""));
  EXPECT_THROW(cnpy111::npy_load("big.npy"), std::out_of_range);
  try {
    cnpy111::npy_load("missing.npy");
    ADD_FAILURE() << "missing file loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "npy_load: Unable to open file missing.npy: No such file or directory");
  }
}

// A sample is a regular file: what is not one is refused at once with the
// file's name and the reason (a FIFO is never waited on, a device never read),
// and an array larger than the bound is refused before anything is read.
TEST(Npy, WhatIsNotARegularFileIsRefusedAtOnce) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. mkfifo fails
  // if the name exists, so the test needs a working directory without fifo.npy; the save test
  // below uses the same name.
  ASSERT_EQ(mkfifo("fifo.npy", 0600), 0);
  fs::create_symlink("/dev/zero", "zero.npy");
  fs::create_directory("dir.npy");
  // A link may be made before its target exists, which allows the two links to point at each
  // other.
  fs::create_symlink("loop_b.npy", "loop_a.npy");
  fs::create_symlink("loop_a.npy", "loop_b.npy");
  struct Row {
    const char* path;
    const char* message;
  };
  const Row rows[] = {
      {"fifo.npy", "npy_load: Unable to open file fifo.npy: not a regular file"},
      {"zero.npy", "npy_load: Unable to open file zero.npy: not a regular file"},
      {"dir.npy", "npy_load: Unable to open file dir.npy: Is a directory"},
      {"loop_a.npy", "npy_load: Unable to open file loop_a.npy: Too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    try {
      // These messages already contain the path, so npy_load_named puts no second name in front.
      // The bound.npy message below comes from the reading step and does get the name as a prefix.
      cnpy111::npy_load_named(row.path);
      ADD_FAILURE() << row.path << ": loaded";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), row.message) << row.path;
    }
    // A correct message is not enough: the limit also catches a load that waits or reads for a
    // while before it gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << row.path;
  }
  // 2^28 + 1 floats: one element past the bound, in a sparse file that holds them.
  const std::string dict = bench_test::NpyDict("<f4", false, "268435457,");
  WriteFile("bound.npy", bench_test::Npy(dict, ""));
  // The header promises 268435457 * 4 = 1073741828 bytes, and the file grows by exactly that much
  // without data being written. If it stayed short, the load would end with "failed fread", as the
  // huge dimensions case above does, and the bound would not be tested.
  fs::resize_file("bound.npy", fs::file_size("bound.npy") + (uint64_t{1} << 30) + 4);
  try {
    cnpy111::npy_load_named("bound.npy");
    ADD_FAILURE() << "an array past the bound loaded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "bound.npy: load_the_npy_file: an array of 1073741828 bytes, more than the 1073741824 one array "
                 "may hold");
  }
}

// The writer's file goes to a new file renamed over the name: a link there is
// replaced and its target left as it was, a FIFO there replaced without a
// wait, a folder there refused with the name.
TEST(Npy, SaveReplacesWhatIsAtTheNameAndFollowsNoLink) {
  const float x[2] = {1, 2};
  WriteFile("victim.txt", "victim");
  fs::create_symlink("victim.txt", "link.npy");
  cnpy111::npy_save("link.npy", x, {2});
  // Checked before loading, because a load through a surviving link would succeed as well and hide
  // that the link was followed.
  EXPECT_FALSE(fs::is_symlink("link.npy"));
  EXPECT_EQ(cnpy111::npy_load("link.npy").value_count, 2u);
  std::ifstream victim("victim.txt");
  std::string text;
  std::getline(victim, text);
  EXPECT_EQ(text, "victim");
  ASSERT_EQ(mkfifo("fifo.npy", 0600), 0);
  cnpy111::npy_save("fifo.npy", x, {2});
  // symlink_status looks at the name itself and follows no link, so the result describes what the
  // save put there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("fifo.npy")));
  fs::create_directory("dir.npy");
  try {
    cnpy111::npy_save("dir.npy", x, {2});
    ADD_FAILURE() << "saved over a folder";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "npy_save: Unable to write file dir.npy: Is a directory");
  }
  // Nothing of the attempts is left beside the names.
  for (const auto& e : fs::directory_iterator(".")) {
    // The prefixes are a dot and the target name. rfind with position 0 matches at the start alone
    // and returns 0 for such a name. The loop covers the failed save over the folder too, which
    // must clean up after itself.
    const std::string name = e.path().filename().string();
    for (const char* hidden : {".link.npy", ".fifo.npy", ".dir.npy"}) EXPECT_NE(name.rfind(hidden, 0), 0u) << name;
  }
}

// ---- Text, data sets, scoring, digests ---------------------------------------------------

TEST(Text, StringSplit) {
  // One empty piece at the very end is dropped, while those at the start and in the middle are
  // kept: "a,b,," gives a, b and one empty piece, and an empty text gives no pieces.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a,b,,", {"a", "b", ""}}, {",a", {"", "a"}}, {"", {}}, {"abc", {"abc"}}, {"0,1", {"0", "1"}}, {"0,,1", {"0", "", "1"}}};
  for (const auto& [text, pieces] : cases) EXPECT_EQ(StringSplit(text, ","), pieces) << text;
  EXPECT_EQ(StringSplit("m.zno:iv.bin", ":"), (std::vector<std::string>{"m.zno", "iv.bin"}));
  // A separator of several characters is matched as a whole; splitting at single colons would
  // leave an empty piece in the middle.
  EXPECT_EQ(StringSplit("a::b", "::"), (std::vector<std::string>{"a", "b"}));
}

TEST(Text, SampleLabelsAndSafeStems) {
  struct Case {
    const char* stem;
    int eval;
    size_t files;
    const char* label;
  };
  // With eval 1 and one file per sample the label is what follows the last underscore, so
  // dog_cat_12 gives 12. With two files the part number is cut off instead, and img7_0 gives img7.
  // In the other rows, and when there is no underscore, the stem stays whole.
  const std::vector<Case> cases = {{"cat_3", 1, 1, "3"},         {"img7_0", 0, 2, "img7"},
                                   {"img7", 1, 1, "img7"},        {"img7", 0, 1, "img7"},
                                   {"dog_cat_12", 1, 1, "12"},   {"dog_cat_12", 0, 1, "dog_cat_12"},
                                   {"dog_cat_12", 2, 1, "dog_cat_12"}};
  for (const auto& c : cases) EXPECT_EQ(zno_executor::SampleLabel(c.stem, c.eval, c.files), c.label) << c.stem;
  EXPECT_EQ(SafeStem("/m/resnet50.zno"), "resnet50");
  EXPECT_EQ(SafeStem("a.b.zno"), "a.b");
  // Removing the extension leaves "." here and ".." in the next line, which name folders and
  // cannot serve as file names, so "model" takes their place. A name such as .zno has no extension
  // to remove and stays as it is.
  EXPECT_EQ(SafeStem("dir/..zno"), "model");
  EXPECT_EQ(SafeStem("dir/...zno"), "model");
  EXPECT_EQ(SafeStem(".zno"), ".zno");
}

TEST(DataSet, ListingGroupsSamples) {
  fs::create_directories("one");
  // Created out of order to show that the listing sorts. The suffix includes the dot, so a file
  // called just "npy" is left out. Empty files are enough because the listing goes by name.
  for (const char* n : {"b.npy", "a.npy", "notes.txt", "npy"}) WriteFile(std::string("one/") + n, "");
  std::vector<std::vector<std::string>> groups;
  GetFileList("one", groups, ".npy", 1);
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"one/a.npy"}, {"one/b.npy"}}));

  fs::create_directories("two");
  for (const char* n : {"b_1.npy", "a_0.npy", "b_0.npy", "a_1.npy", "c_0.npy"}) WriteFile(std::string("two/") + n, "");
  groups.clear();
  GetFileList("two/", groups, ".npy", 2);
  // c_1.npy was not created but is still listed: the names of a group are formed from the sample's
  // stem and the part number, so a missing part has to show up when the file is loaded. The
  // doubled slash comes from the folder being given with one.
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"two//a_0.npy", "two//a_1.npy"},
                                                            {"two//b_0.npy", "two//b_1.npy"},
                                                            {"two//c_0.npy", "two//c_1.npy"}}));
  groups.clear();
  GetFileList("missing", groups, ".npy", 1);
  // A missing folder and a path that is a file both leave the list empty, without an exception, so
  // a caller has to check for an empty result.
  GetFileList("one/a.npy", groups, ".npy", 1);
  EXPECT_TRUE(groups.empty());
}

TEST(Scoring, ArgMaxAlongAnAxis) {
  const float a[] = {0.1f, 0.7f, 0.7f, 0.2f};
  // Equal scores go to the lowest index: 0.7 stands at 1 and 2, and the answer is 1.
  EXPECT_EQ(SoftMax(a, {1, 4}, nullptr, 1), (std::vector<int>{1}));
  const float b[] = {3, 1, 2, 0, 5, 5};
  EXPECT_EQ(SoftMax(b, {2, 3}, nullptr, 1), (std::vector<int>{0, 1}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN neither wins nor blocks later values. Comparisons with NaN are false, so a search that
  // took it as its best value could not move on to the 2.
  const float c[] = {1, nan, 2};
  EXPECT_EQ(SoftMax(c, {1, 3}, nullptr, 1), (std::vector<int>{2}));
  // [1, 2, 2]: scores along axis 1 for each of the 2 inner positions.
  const float d[] = {0, 9, 1, 2};
  // Inner position 0 compares 0 with 1 and gives index 1; position 1 compares 9 with 2 and gives
  // index 0.
  EXPECT_EQ(SoftMax(d, {1, 2, 2}, nullptr, 1), (std::vector<int>{1, 0}));
  // With no samples, or no axis 1, the result is a single -1 rather than an empty list, so the
  // first element can be read in either case.
  EXPECT_EQ(SoftMax(a, {0, 10}, nullptr, 1), (std::vector<int>{-1}));
  EXPECT_EQ(SoftMax(a, {4}, nullptr, 1), (std::vector<int>{-1}));
}

TEST(Digest, Md5) {
  const std::string abc = "abc";
  EXPECT_EQ(MD5::toHex(MD5::hash(reinterpret_cast<const unsigned char*>(abc.data()), abc.size())),
            "900150983cd24fb0d6963f7d28e17f72");
  // Each byte gives two digits; without the leading zeros different digests could print as the
  // same text.
  EXPECT_EQ(MD5::toHex({0x00, 0x0f, 0xa0}), "000fa0");
}

// Sampling ends within a sampling step of the stop, not after the rest of
// its second: the drivers take the end of a run after joining the sampler.
TEST(Usage, SamplerEndsPromptlyWhenStopped) {
  // A stop right after the start and one in the middle of the sampler's second second; the time to
  // finish must not depend on where the stop falls.
  for (int wait_ms : {0, 1500}) {
    std::atomic<bool> running{true};
    std::vector<std::vector<float>> usage;
    StartGetDeviceInfo();
    // std::thread copies its arguments, so the flag and the result table go in by std::ref; the
    // sampler has to see the store below, and its rows have to arrive here. Both objects outlive
    // the thread because it is joined inside the loop body.
    std::thread sampler(GetDeviceUsage2, std::vector<int>{0}, std::ref(running), std::ref(usage), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    const auto stop = std::chrono::steady_clock::now();
    // The flag is cleared before the join, since the sampler runs until it sees that. The table is
    // read without a lock, which is valid only after the join.
    running.store(false, std::memory_order_release);
    StopGetDeviceInfo();
    sampler.join();
    const auto took = std::chrono::steady_clock::now() - stop;
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "after " << wait_ms << " ms";
    ASSERT_EQ(usage.size(), 1u);
    // Even a run stopped at once gives its one device a full row, so readers can index the fields
    // without checking the length.
    EXPECT_EQ(usage[0].size(), static_cast<size_t>(kUsageFields));
  }
}

// ---- Device memory on the emulated die ------------------------------------------------

TEST(DeviceMemory, BlocksMapCopyAndFree) {
  HX_DeviceMem m = DeviceMemCreate(0, 4096);
  ASSERT_NE(m.phy_address, 0u);
  // Unmapping a block that is not mapped succeeds and does nothing, so clean-up code may call it
  // without keeping track.
  EXPECT_TRUE(DeviceMemUnmap(m)) << "not mapped yet";
  ASSERT_TRUE(DeviceMemMap(m));
  void* vir = m.vir_address;
  // Mapping again returns the address already in use, so pointers taken from the first mapping
  // stay good.
  EXPECT_TRUE(DeviceMemMap(m));
  EXPECT_EQ(m.vir_address, vir);
  std::memset(vir, 0xab, 4096);
  ASSERT_TRUE(DeviceMemUnmap(m));
  EXPECT_EQ(m.vir_address, nullptr);

  const std::string data(100, 'x');
  // The host text has just 100 bytes, so the length must be compared with the block before
  // anything is read from the host.
  EXPECT_FALSE(DeviceMemCopyFromHost(m, data.data(), 4097)) << "longer than the block";
  EXPECT_TRUE(DeviceMemCopyFromHost(m, data.data(), data.size()));
  HX_DeviceMem dst = DeviceMemCreate(0, 64);
  EXPECT_FALSE(DeviceMemCopyFromDevice(dst, m.phy_address, 65)) << "longer than the destination";
  // Bytes 10 to 73 of the source lie within the 100 that were copied in. The rest of that block
  // still holds 0xab from the memset, so a wrong offset or length would bring other bytes into the
  // result.
  ASSERT_TRUE(DeviceMemCopyFromDevice(dst, m.phy_address + 10, 64));
  ASSERT_TRUE(DeviceMemMap(dst));
  EXPECT_EQ(std::string(static_cast<char*>(dst.vir_address), 64), std::string(64, 'x'));
  DeviceMemUnmap(dst);
  EXPECT_TRUE(DeviceMemFree(dst));
  EXPECT_TRUE(DeviceMemFree(m));

  // A failed creation is marked by a physical address of 0. Such a block can be passed on: mapping
  // and copying report failure, and freeing it counts as success.
  HX_DeviceMem none = DeviceMemCreate(9, 64);
  EXPECT_EQ(none.phy_address, 0u);
  EXPECT_FALSE(DeviceMemMap(none));
  EXPECT_TRUE(DeviceMemFree(none));
  EXPECT_FALSE(DeviceMemCopyFromDevice(none, 4096, 1));
}

// Describes a model by types and shapes alone, with the byte sizes computed from them. Each shape
// needs a type at the same index. The names stay empty, so mismatch messages for these models give
// the input number without a quoted name.
hx_rt::ModelIOInfo Io(std::vector<HX_DataType> in_types, std::vector<std::vector<int64_t>> in_shapes,
                      std::vector<HX_DataType> out_types, std::vector<std::vector<int64_t>> out_shapes) {
  hx_rt::ModelIOInfo io;
  io.input_types = in_types;
  io.input_shapes = in_shapes;
  for (size_t i = 0; i < in_shapes.size(); ++i) {
    io.input_bytes.push_back(static_cast<int64_t>(hx_rt::ComputeMemsize(in_shapes[i], in_types[i])));
  }
  io.output_types = out_types;
  io.output_shapes = out_shapes;
  for (size_t i = 0; i < out_shapes.size(); ++i) {
    io.output_bytes.push_back(static_cast<int64_t>(hx_rt::ComputeMemsize(out_shapes[i], out_types[i])));
  }
  return io;
}

TEST(DeviceMemory, OutputTensorsAreZeroedWithRoomForDynamicShapes) {
  const auto io = Io({}, {}, {HX_Float32, HX_Int32}, {{2, -1}, {3}});
  TensorList out = CreateOutputTensor(0, io);
  ASSERT_EQ(out.size(), 2u);
  // The size of the first output is unknown because of its -1, so it gets the fixed block for
  // dynamic outputs, and its shape starts as [2, 1]. The second is known: 3 values of 4 bytes, 12
  // in all.
  EXPECT_EQ(out[0].DeviceMem().mem_size, kDynamicOutputBytes);
  EXPECT_EQ(out[0].Shape(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(out[1].DeviceMem().mem_size, 12u);
  HX_DeviceMem m = out[0].DeviceMem();
  ASSERT_TRUE(DeviceMemMap(m));
  const auto* p = static_cast<const unsigned char*>(m.vir_address);
  // The whole block is checked, not just the 8 bytes of the starting shape, because the real
  // output may grow into the rest.
  EXPECT_TRUE(std::all_of(p, p + m.mem_size, [](unsigned char c) { return c == 0; }));
  DeviceMemUnmap(m);
  EXPECT_TRUE(CreateOutputTensor(0, Io({}, {}, {}, {})).empty());
  ReleaseData({out});
}

// Reads a tensor's own bytes, which may be fewer than its block holds. It maps and unmaps through
// a local copy of the descriptor. The check is an EXPECT because the ASSERT macros return without
// a value and do not compile in a function that returns one.
std::string Bytes(hx_rt::Tensor& t) {
  HX_DeviceMem m = t.DeviceMem();
  EXPECT_TRUE(DeviceMemMap(m));
  std::string s(static_cast<char*>(m.vir_address), t.Bytes());
  DeviceMemUnmap(m);
  return s;
}

TEST(DeviceMemory, GeneratedInputsStayInsideTheirPools) {
  // 8-byte elements need pool blocks of ten tensors' bytes, not ten floats per element.
  const auto io = Io({HX_Float32, HX_Int64, HX_Uint8}, {{1, 64}, {2, 32}, {3, 5}}, {}, {});
  InputPoolMap pools;
  std::mutex mtx;
  TensorList a = CreateInputTensor(0, io), b = CreateInputTensor(0, io);
  ASSERT_TRUE(TensorsAllocated({a, b}));
  ASSERT_TRUE(UpdateData(pools, mtx, a, 0, true));
  ASSERT_TRUE(UpdateData(pools, mtx, b, 0, true));
  // The pools are kept by device number, with one block for each model input, and are shared by
  // the tensor lists a and b.
  ASSERT_EQ(pools.at(0).size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // For the int64 input this is 10 * 2 * 32 * 8 = 5120 bytes; counting 4 bytes per element would
    // give 2560, half of what is needed.
    EXPECT_GE(pools.at(0)[i].mem_size, 10 * a[i].Bytes()) << i;
    EXPECT_EQ(Bytes(a[i]), Bytes(b[i])) << "fixed data is the same on every call, input " << i;
  }
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(UpdateData(pools, mtx, a, 0, false));

  // A pool made for smaller tensors is replaced, not overrun.
  const auto bigger = Io({HX_Float32}, {{1, 4096}}, {}, {});
  TensorList c = CreateInputTensor(0, bigger);
  InputPoolMap small;
  TensorList d = CreateInputTensor(0, Io({HX_Float32}, {{1, 4}}, {}, {}));
  ASSERT_TRUE(UpdateData(small, mtx, d, 0, false));
  // The pool was made for a tensor of 16 bytes, and c has 4096 * 4 = 16384, so the block has to
  // grow to at least 163840.
  ASSERT_TRUE(UpdateData(small, mtx, c, 0, false));
  EXPECT_GE(small.at(0)[0].mem_size, 10 * c[0].Bytes());
  ReleaseData({a, b, c, d});
  // ReleaseData takes the tensors alone; the pool blocks belong to whoever holds the map and are
  // freed here one by one.
  for (auto* m : {&pools, &small}) {
    for (auto& kv : *m) {
      for (auto& blk : kv.second) DeviceMemFree(blk);
    }
  }
}

// An array suits a model input only with the input's element type and shape,
// little-endian data in C order; the text names both sides.
TEST(NpyInputs, MismatchesAreNamed) {
  hx_rt::ModelIOInfo io;
  io.input_names = {"x", "img"};
  io.input_types = {HX_Float32, HX_Uint8};
  io.input_shapes = {{1, 4}, {-1, 2, 3}};
  io.input_bytes = {16, -1};
  // Builds an array from a descriptor such as "<f4": byte order, kind, and a size of one digit.
  // The constructor knows just the size, so order and kind are set afterwards.
  auto array = [](const char* descr, std::vector<uint64_t> shape, bool fortran = false) {
    cnpy111::NpyArray a(shape, static_cast<uint64_t>(descr[2] - '0'), fortran);
    a.byte_order = descr[0];
    a.kind = descr[1];
    return a;
  };
  struct Case {
    const char* name;
    cnpy111::NpyArray a;
    size_t input;
    // How many arrays of this shape are stacked into one model input; it multiplies the first
    // dimension before the shapes are compared, so [1, 4] with 2 counts as [2, 4].
    uint64_t model_batch;
    std::string why;  // empty: accepted
  };
  // A rule applies where it makes a difference. Column-major [1, 4] is accepted because one
  // dimension above 1 gives the same layout in both orders, while [1, 2, 3] is refused. Big-endian
  // single bytes pass, as one byte has no order. A -1 in the model shape matches any size there,
  // but the number of dimensions must still agree.
  const std::vector<Case> cases = {
      {"same", array("<f4", {1, 4}), 0, 1, ""},
      {"native order", array("=f4", {1, 4}), 0, 1, ""},
      {"float64 for float32", array("<f8", {1, 4}), 0, 1,
       "input 0 'x': expected HX_Float32 [1, 4], given HX_Float64 ('<f8') [1, 4]"},
      {"same bytes, other shape", array("<f4", {4, 1}), 0, 1,
       "input 0 'x': expected HX_Float32 [1, 4], given HX_Float32 ('<f4') [4, 1]"},
      {"missing dimension", array("<f4", {4}), 0, 1,
       "input 0 'x': expected HX_Float32 [1, 4], given HX_Float32 ('<f4') [4]"},
      {"int32 for float32", array("<i4", {1, 4}), 0, 1,
       "input 0 'x': expected HX_Float32 [1, 4], given HX_Int32 ('<i4') [1, 4]"},
      {"complex", array("<c8", {1, 4}), 0, 1,
       "input 0 'x': expected HX_Float32 [1, 4], given elements '<c8' (no element type of the system) [1, 4]"},
      {"big-endian", array(">f4", {1, 4}), 0, 1,
       "input 0 'x': the data are big-endian ('>f4'); the model reads little-endian data"},
      {"fortran, layouts equal", array("<f4", {1, 4}, true), 0, 1, ""},
      {"dynamic first dimension", array("|u1", {7, 2, 3}), 1, 1, ""},
      {"big-endian bytes", array(">u1", {1, 2, 3}), 1, 1, ""},
      {"fortran order", array("|u1", {1, 2, 3}, true), 1, 1,
       "input 1 'img': the data are in Fortran (column-major) order; the model reads C (row-major) order"},
      {"dynamic, other rank", array("|u1", {2, 3}), 1, 1,
       "input 1 'img': expected HX_Uint8 [-1, 2, 3], given HX_Uint8 ('|u1') [2, 3]"},
      {"stacked samples", array("<f4", {1, 4}), 0, 2,
       "input 0 'x': expected HX_Float32 [1, 4], given HX_Float32 ('<f4') [2, 4] (2 samples stacked)"},
      {"no such input", array("<f4", {1, 4}), 2, 1, "input 2: the model has only 2 inputs"},
  };
  for (const auto& c : cases) EXPECT_EQ(NpyInputMismatch(c.a, io, c.input, c.model_batch), c.why) << c.name;

  io.input_shapes[0] = {2, 2};
  EXPECT_EQ(NpyInputMismatch(array("<f4", {2, 2}, true), io, 0),
            "input 0 'x': the data are in Fortran (column-major) order; the model reads C (row-major) order");
  // Two stacked arrays of [1, 2] make the [2, 2] the model now expects, so a shape that would fail
  // alone is accepted.
  EXPECT_EQ(NpyInputMismatch(array("<f4", {1, 2}), io, 0, 2), "");
}

TEST(DeviceMemory, NpyInputsAndClassifierScores) {
  const auto io = Io({HX_Float32}, {{1, 4}}, {HX_Float32}, {{2, 3}});
  std::vector<cnpy111::NpyArray> arrays = {cnpy111::NpyArray({1, 4}, 4, false)};
  arrays[0].byte_order = '<';
  arrays[0].kind = 'f';
  const float x[] = {1, 2, 3, 4};
  std::memcpy(arrays[0].data->data(), x, sizeof x);
  TensorList in = NpyToTensor(0, arrays, io);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Bytes(in[0]), std::string(reinterpret_cast<const char*>(x), sizeof x));
  std::vector<cnpy111::NpyArray> too_many = {arrays[0], arrays[0]}, none;
  // The number of arrays must equal the number of model inputs; too many and none at all are both
  // refused.
  EXPECT_THROW(NpyToTensor(0, too_many, io), std::runtime_error);
  EXPECT_THROW(NpyToTensor(0, none, io), std::runtime_error);
  // Eight float64 bytes per element are not float32 data, whatever the sizes.
  std::vector<cnpy111::NpyArray> doubles = {cnpy111::NpyArray({1, 2}, 8, false)};
  doubles[0].byte_order = '<';
  doubles[0].kind = 'f';
  try {
    NpyToTensor(0, doubles, io);
    ADD_FAILURE() << "float64 array taken for a float32 input";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "input 0: expected HX_Float32 [1, 4], given HX_Float64 ('<f8') [1, 2]");
  }

  TensorList out = CreateOutputTensor(0, io);
  HX_DeviceMem m = out[0].DeviceMem();
  ASSERT_TRUE(DeviceMemMap(m));
  const float scores[] = {3, 1, 2, 0, 5, 6};
  std::memcpy(m.vir_address, scores, sizeof scores);
  DeviceMemUnmap(m);
  // One class per row: 3 is the largest of 3, 1, 2 at index 0, and 6 the largest of 0, 5, 6 at
  // index 2.
  EXPECT_EQ(ClassifierResultProcess(out), (std::vector<int>{0, 2}));

  // Integer scores are converted; a shape larger than the block is refused.
  const auto io32 = Io({}, {}, {HX_Int32}, {{1, 3}});
  TensorList out32 = CreateOutputTensor(0, io32);
  HX_DeviceMem m32 = out32[0].DeviceMem();
  ASSERT_TRUE(DeviceMemMap(m32));
  const int32_t iscores[] = {-5, 7, 2};
  std::memcpy(m32.vir_address, iscores, sizeof iscores);
  DeviceMemUnmap(m32);
  EXPECT_EQ(ClassifierResultProcess(out32), (std::vector<int>{1}));
  // This tensor claims 1000 values, 4000 bytes, over a block of 12, and gets -1 instead of a read
  // past the end. It borrows the block of out32, so it stays out of the ReleaseData call below,
  // where the block would be freed twice.
  TensorList lying = {hx_rt::Tensor(out32[0].DeviceMem(), {1, 1000}, HX_Int32)};
  EXPECT_EQ(ClassifierResultProcess(lying), (std::vector<int>{-1}));
  EXPECT_EQ(ClassifierResultProcess({}), (std::vector<int>{-1}));
  ReleaseData({in, out, out32});
}

}  // namespace

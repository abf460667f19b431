// zno_build: the description checks (a table of broken descriptions, each
// run through the program in its own process), and what a written model
// file holds when read back with the container reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model_desc.h"
#include "serialize/config.h"
#include "serialize/inline_container.h"
#include "zn_test/json_text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zn_test::ParseJson;

// Outcome of one run of the program. The defaults describe a run that could not be started or
// waited for: status -1 and signal 0. After a completed wait, a normal exit sets only status and a
// killing signal sets only signal, so a test can tell "exited with an error" from "was killed".
struct Result {
  int status = -1;  // exit status, -1 when the program did not exit
  int signal = 0;   // the signal that ended it, 0 when it exited
  // Whole text of tool.out and tool.err, read back after the child has ended.
  std::string out;
  std::string err;
};

// Reads the file in binary through stream-buffer iterators, so NUL bytes and line ends in a model
// file arrive unchanged. A file that cannot be opened gives an empty string, the same as an empty
// file, so a caller that needs the file to exist has to check for that.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs zno_build with args; its standard output and error go to files.
// before_exec (when given) runs in the child just before the program starts.
Result RunTool(const std::vector<std::string>& args, const std::function<void()>& before_exec = {}) {
  // The program gets its own process so that its exit status, or the signal that kills it, can be
  // observed without ending the test binary.
  const pid_t pid = fork();
  if (pid == 0) {
    // The hook runs before the two files are opened, so whatever it sets up, such as a resource
    // limit, also holds for tool.out and tool.err.
    if (before_exec) before_exec();
    // O_TRUNC drops the output of the previous run. Every run uses the same two names in the
    // working directory, so runs must follow one another and never overlap.
    const int out = open("tool.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("tool.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process, which would otherwise print pending test output twice.
    if (out < 0 || err < 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    // execv wants an array of non-const char pointers but does not write through them, hence the
    // casts. The pointers refer to strings owned by args, which stay alive until the exec replaces
    // the process image.
    argv.push_back(const_cast<char*>(ZNO_BUILD_PATH));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    execv(ZNO_BUILD_PATH, argv.data());
    // Reached only when execv fails. 127 differs from the statuses 0, 1 and 2 that the tests
    // expect, so a program that cannot be started is not mistaken for one that reported an error.
    _exit(127);
  }
  Result r;
  int status = 0;
  // The wait also orders the steps: the output files are read only after the child has ended and
  // can write no more.
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  }
  r.out = ReadFile("tool.out");
  r.err = ReadFile("tool.err");
  return r;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a child process opens it. An existing file is replaced, which lets the table tests reuse
// one name.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A valid description touching every feature: two inputs, a constant from
// values and one from a fill rule, broadcasting, a comparison, a reshape.
json Base() {
  // The shapes work out as follows: b [3] broadcasts against a [2,3], so s is [2,3]; k [1,3] keeps
  // m at [2,3]; z [1] keeps p at [2,3], with element type bool. The -1 of the reshape stands for 6
  // / 3 = 2, so r is [3,2]. Many table entries below rely on the positions of these entries, for
  // example constants[0] being k and layers[3] being the reshape.
  return ParseJson(R"({
    "name": "base",
    "inputs": [{"name": "a", "dtype": "float32", "shape": [2, 3]},
               {"name": "b", "dtype": "float32", "shape": [3]}],
    "constants": [{"name": "k", "dtype": "float32", "shape": [1, 3], "values": [1, 2, 3]},
                  {"name": "z", "dtype": "float32", "shape": [1], "fill": {"value": 0}}],
    "layers": [{"op": "Add", "inputs": ["a", "b"], "outputs": ["s"]},
               {"op": "Mul", "inputs": ["s", "k"], "outputs": ["m"]},
               {"op": "GT", "inputs": ["m", "z"], "outputs": ["p"]},
               {"op": "Reshape", "inputs": ["m"], "outputs": ["r"], "shape": [3, -1]}],
    "outputs": ["r", {"name": "p", "dtype": "bool", "shape": [2, 3]}]})");
}

// One row of a table of broken descriptions. The edit is applied to a fresh copy of a valid
// description, and the run must then fail with an error text that contains message.
struct BadCase {
  const char* what;
  std::function<void(json&)> edit;
  const char* message;  // part of the error line
};

// Foundation of the table test that follows: only because the unedited description passes can a
// failure there be put down to the edit. An empty error output is required as well, so a warning
// would also fail here.
TEST(ZnoBuildTool, BaseDescriptionIsValid) {
  WriteText("base.json", Base().dump());
  const Result r = RunTool({"--check", "base.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Each entry breaks one rule, with the rest of the description left valid up to the point where
// that rule is checked. The order of checks therefore matters: an edit that also breaks an earlier
// rule would bring up a different message. The messages quote layer indices, names and shapes, so
// a change to Base() has to be carried over to them.
TEST(ZnoBuildTool, InvalidDescriptionsFailWithAClearMessage) {
  const BadCase cases[] = {
      {"unknown op", [](json& d) { d["layers"][0]["op"] = "Conv"; }, "layer 0 (Conv): unknown op 'Conv'"},
      {"gather of float indices",
       [](json& d) { d["layers"][0]["op"] = "Gather"; }, "layer 0 (Gather): indices must be int32 or int64"},
      {"gather axis outside the rank",
       [](json& d) {
         d["layers"][0]["op"] = "Gather";
         // Integer indices get past the element type check of the entry above, so the axis check
         // is the one that fails. The data a has rank 2, which makes 2 the first axis too many.
         d["inputs"][1]["dtype"] = "int32";
         d["layers"][0]["inputs"][1] = "b";
         d["layers"][0]["attributes"] = {{"axis", 2}};
       },
       "layer 0 (Gather): axis 2 outside the data's rank"},
      {"transpose perm of another rank",
       [](json& d) {
         // One axis is given for an input of rank 2, so the list has the wrong length.
         d["layers"][0] = {{"op", "Transpose"}, {"inputs", {"a"}}, {"outputs", {"s"}}, {"attributes", {{"perm", {0}}}}};
       },
       "layer 0 (Transpose): \"perm\" must order the 2 axes of the input, each once"},
      {"transpose perm naming an axis twice",
       [](json& d) {
         // The length is right here, but axis 1 comes twice and axis 0 is left out, which a check
         // of length and range alone would let through.
         d["layers"][0] = {{"op", "Transpose"}, {"inputs", {"a"}}, {"outputs", {"s"}}, {"attributes", {{"perm", {1, 1}}}}};
       },
       "layer 0 (Transpose): \"perm\" must order the 2 axes of the input, each once"},
      {"concat of one input",
       [](json& d) { d["layers"][0] = {{"op", "Concat"}, {"inputs", {"a"}}, {"outputs", {"s"}}}; },
       "layer 0 (Concat): takes two inputs or more"},
      {"concat of inputs that differ off the axis",
       [](json& d) {
         // a is [2,3] and k is [1,3]. Joined along axis 1 they would have to agree on axis 0,
         // where 2 meets 1; the rule for Concat is equality, without the broadcasting that Mul
         // allows for the same pair.
         d["layers"][0] = {{"op", "Concat"}, {"inputs", {"a", "k"}}, {"outputs", {"s"}}, {"attributes", {{"axis", 1}}}};
       },
       "layer 0 (Concat): 'k' does not fit 'a' but along the axis"},
      {"concat axis outside the rank",
       [](json& d) {
         // For rank 2 an axis of -3 is outside even when counted back from the end, so this covers
         // the lower bound as the Gather entry covers the upper one.
         d["layers"][0] = {{"op", "Concat"}, {"inputs", {"a", "a"}}, {"outputs", {"s"}}, {"attributes", {{"axis", -3}}}};
       },
       "layer 0 (Concat): axis -3 outside the inputs' rank"},
      {"unknown tensor", [](json& d) { d["layers"][1]["inputs"][1] = "q"; }, "layer 1 (Mul): unknown tensor 'q'"},
      {"tensor used before it is made",
       [](json& d) { d["layers"][0]["inputs"][1] = "m"; }, "layer 0 (Add): unknown tensor 'm'"},
      {"unknown output", [](json& d) { d["outputs"][0] = "nowhere"; }, "output 'nowhere': unknown tensor 'nowhere'"},
      {"duplicate input", [](json& d) { d["inputs"][1]["name"] = "a"; }, "duplicate tensor name 'a'"},
      {"layer output over a constant",
       [](json& d) { d["layers"][0]["outputs"][0] = "k"; }, "layer 0 (Add): duplicate tensor name 'k'"},
      {"duplicate output", [](json& d) { d["outputs"][1] = "r"; }, "output 'r': listed twice"},
      {"values against shape",
       [](json& d) { d["constants"][0]["values"] = {1, 2}; }, "constant 'k': 2 values for shape [1,3] (3 elements)"},
      {"values and fill", [](json& d) { d["constants"][1]["values"] = {1}; }, "give exactly one of"},
      {"value out of range",
       [](json& d) {
         d["constants"][0]["dtype"] = "uint8";
         // uint8 ends at 255, so only the third value is wrong and the message must name that one.
         d["constants"][0]["values"] = {1, 2, 300};
       },
       "300 is out of range for uint8"},
      {"float beyond float32",
       [](json& d) { d["constants"][0]["values"] = {1, 1e39, 3}; }, "1e+39 is out of range for float32"},
      {"float for an integer",
       [](json& d) {
         d["constants"][0]["dtype"] = "int32";
         // 2.5 lies well within the range of int32 but has a fraction, so this is a different rule
         // from the range check above.
         d["constants"][0]["values"] = {1, 2.5, 3};
       },
       "2.5 is no int32 value"},
      {"no broadcast",
       [](json& d) { d["inputs"][1]["shape"] = {4}; }, "shapes [2,3] of 'a' and [4] of 'b' do not broadcast"},
      {"element types differ",
       [](json& d) { d["inputs"][1]["dtype"] = "int32"; }, "inputs 'a' (float32) and 'b' (int32) differ"},
      {"reshape element count",
       [](json& d) { d["layers"][3]["shape"] = {4, 2}; }, "cannot reshape [2,3] (6 elements) to [4,2] (8 elements)"},
      {"reshape wildcard that does not divide",
       [](json& d) { d["layers"][3]["shape"] = {4, -1}; }, "cannot reshape [2,3] to [4,-1]"},
      {"reshape of a constant",
       [](json& d) { d["layers"][3]["inputs"][0] = "k"; }, "input 'k' is a constant"},
      {"declared output shape",
       [](json& d) { d["outputs"][1]["shape"] = {3, 2}; }, "declared shape [3,2], the graph makes [2,3]"},
      {"declared output type",
       [](json& d) { d["outputs"][1]["dtype"] = "float32"; }, "declared \"float32\", the graph makes bool"},
      {"graph input as output", [](json& d) { d["outputs"][0] = "a"; }, "output 'a': a graph output must be made by a layer"},
      {"reshape of an input as output",
       [](json& d) {
         // Six elements match the [2,3] of a, so the reshape itself is valid. What is refused is
         // giving its result out as a graph output, since it stands for an input and not for a
         // computed tensor.
         d["layers"].push_back(ParseJson(R"({"op": "Reshape", "inputs": ["a"], "outputs": ["ra"], "shape": [6]})"));
         d["outputs"].push_back("ra");
       },
       "is a reshape of graph input 'a'"},
      {"two outputs on one memory", [](json& d) { d["outputs"][1] = "m"; }, "shares its memory with another graph output"},
      {"unknown element type", [](json& d) { d["inputs"][0]["dtype"] = "float16"; }, "unknown element type 'float16'"},
      {"zero dimension of a constant", [](json& d) { d["constants"][0]["shape"] = {1, 0}; },
       "constant 'k': dimensions must be integers of at least 1"},
      {"negative input dimension", [](json& d) { d["inputs"][0]["shape"] = {2, -1}; },
       "input 'a': dimensions must be integers of at least 0"},
      {"huge empty tensor",
       [](json& d) { d["inputs"][0]["shape"] = {0, 65536, 65536}; }, "tensor larger than 2147483648 bytes"},
      {"empty input that does not broadcast", [](json& d) { d["inputs"][0]["shape"] = {0, 2}; },
       "layer 0 (Add): shapes [0,2] of 'a' and [3] of 'b' do not broadcast"},
      {"huge tensor",
       [](json& d) { d["inputs"][0]["shape"] = {65536, 65536}; }, "tensor larger than 2147483648 bytes"},
      {"huge broadcast",
       [](json& d) {
         // Each input is small, 65536 floats or 256 KiB, and passes the size check on its own.
         // Together they broadcast to [65536,65536,1,1], which is 2^32 elements or 16 GiB, so the
         // limit has to be applied to layer outputs too.
         d["inputs"][0]["shape"] = {65536, 1, 1, 1};
         d["inputs"][1]["shape"] = {65536, 1, 1};
       },
       "layer 0 (Add): output larger than 2147483648 bytes"},
      {"misspelt key", [](json& d) { d["layer"] = d["layers"]; }, "description: unknown key 'layer'"},
      {"unknown attribute",
       [](json& d) { d["layers"][0]["attributes"] = {{"axis", 1}}; }, "layer 0 (Add): unknown attribute 'axis'"},
      {"wrong input count",
       [](json& d) { d["layers"][0]["inputs"] = {"a"}; }, "layer 0 (Add): takes exactly two inputs"},
      {"bool arithmetic",
       [](json& d) { d["layers"].push_back(ParseJson(R"({"op": "Add", "inputs": ["p", "p"], "outputs": ["q"]})")); },
       "does not take bool tensors"},
      {"no layers", [](json& d) { d["layers"] = json::array(); }, "\"layers\" must be a non-empty array"},
      {"not an object", [](json& d) { d = json::array(); }, "the description must be a JSON object"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the edits from adding up.
    json d = Base();
    c.edit(d);
    WriteText("bad.json", d.dump());
    const Result r = RunTool({"bad.json", "bad.zno"});
    // Status 1 is the program's own report of an error. A crash would leave status at -1 and fail
    // here. The case's name goes into each failure text because all cases share these lines.
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // rfind with start position 0 can match only at the beginning, so this checks the prefix:
    // program name, severity and the description's file name.
    EXPECT_EQ(r.err.rfind("zno_build: error: bad.json: ", 0), 0u) << c.what << ": " << r.err;
    // No case in the table may produce the output file, so its mere existence is a failure. The
    // file is not removed between cases, and once one appeared the later cases would report it as
    // well.
    EXPECT_NE(access("bad.zno", F_OK), 0) << c.what << ": nothing is written";
  }
}

// A loop whose body hands two controls on and a condition over its output.
json ControlFlow() {
  // The loop takes its bound n, the condition go, the start i0, the step di and the carried tensor
  // x, and its body takes and gives five tensors in the same order. The body returns m, s and t as
  // it got them, but computes c2 and v2 = v + 1. The condition passes y to both branches under
  // their own input names, and both give a float32 [2], as they must agree in type and shape.
  return ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [2]}, {"name": "f", "dtype": "bool", "shape": [1]}],
    "constants": [{"name": "n", "dtype": "int64", "shape": [1], "values": [3]},
                  {"name": "go", "dtype": "bool", "shape": [1], "values": [true]},
                  {"name": "i0", "dtype": "int64", "shape": [1], "values": [0]},
                  {"name": "di", "dtype": "int64", "shape": [1], "values": [1]}],
    "layers": [{"op": "Loop", "inputs": ["n", "go", "i0", "di", "x"], "outputs": ["on", "og", "oi", "od", "y"],
                "body": {"inputs": [{"name": "m", "dtype": "int64", "shape": [1]},
                                    {"name": "c", "dtype": "bool", "shape": [1]},
                                    {"name": "s", "dtype": "int64", "shape": [1]},
                                    {"name": "t", "dtype": "int64", "shape": [1]},
                                    {"name": "v", "dtype": "float32", "shape": [2]}],
                         "constants": [{"name": "one", "dtype": "float32", "shape": [1], "values": [1]}],
                         "layers": [{"op": "Add", "inputs": ["v", "one"], "outputs": ["v2"]},
                                    {"op": "GT", "inputs": ["v2", "one"], "outputs": ["c2"]}],
                         "outputs": ["m", "c2", "s", "t", "v2"]}},
               {"op": "Condition", "inputs": ["f", "y"], "outputs": ["z"],
                "then": {"inputs": [{"name": "a", "dtype": "float32", "shape": [2]}], "layers": [
                           {"op": "Add", "inputs": ["a", "a"], "outputs": ["r"]}], "outputs": ["r"]},
                "else": {"inputs": [{"name": "b", "dtype": "float32", "shape": [2]}], "layers": [
                           {"op": "Mul", "inputs": ["b", "b"], "outputs": ["r"]}], "outputs": ["r"]}}],
    "outputs": ["y", "z"]})");
}

// First shows that the unedited description is valid, then breaks one rule of Loop or Condition
// per case. An error within a nested graph must be reported with the path to it, such as "layer 0
// (Loop) body: layer 0 (Conv)". Changing the else branch to GT makes it give bool against the
// float32 of then, which is how the branches come to differ.
TEST(ZnoBuildTool, LoopAndConditionChecks) {
  WriteText("control.json", ControlFlow().dump());
  const Result ok = RunTool({"--check", "control.json"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  const BadCase cases[] = {
      {"loop of four inputs", [](json& d) { d["layers"][0]["inputs"].erase(4); }, "layer 0 (Loop): takes loop_max"},
      {"float bound", [](json& d) { d["layers"][0]["inputs"][0] = "x"; }, "control 'x' must be an integer tensor"},
      {"body of other arity", [](json& d) { d["layers"][0]["body"]["outputs"].erase(4); }, "takes and gives 5 tensors"},
      {"carried shape changes",
       [](json& d) { d["layers"][0]["body"]["inputs"][4]["shape"] = {1}; },
       "input 'v' differs in type or shape from 'x'"},
      {"error inside the body", [](json& d) { d["layers"][0]["body"]["layers"][0]["op"] = "Conv"; },
       "layer 0 (Loop) body: layer 0 (Conv): unknown op 'Conv'"},
      {"handed-on control read later",
       [](json& d) { d["layers"][1]["inputs"][1] = "on"; }, "'on' is an input its nested graph hands on"},
      {"reshape of a loop output",
       [](json& d) {
         // The shape is that of y, so the element count fits and the only thing left to object to
         // is that y comes from a control-flow layer.
         d["layers"].push_back(ParseJson(R"({"op": "Reshape", "inputs": ["y"], "outputs": ["ry"], "shape": [2]})"));
       },
       "is an output of a control-flow layer"},
      {"float flag", [](json& d) { d["layers"][1]["inputs"][0] = "y"; }, "flag must be an integer or bool tensor"},
      {"branches differ",
       [](json& d) { d["layers"][1]["else"]["layers"][0]["op"] = "GT"; }, "differs in type or shape between then and else"},
      {"branch without else", [](json& d) { d["layers"][1].erase("else"); }, "layer 1 (Condition): missing 'else'"},
      {"name inside a body", [](json& d) { d["layers"][1]["then"]["name"] = "t"; }, "unknown key 'name'"},
  };
  // Same procedure as for the plain layers: copy, edit, run, then look for the message.
  for (const auto& c : cases) {
    json d = ControlFlow();
    c.edit(d);
    WriteText("bad.json", d.dump());
    const Result r = RunTool({"bad.json", "bad.zno"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

// A batch loop over the rows of x and b and a subgraph over its output.
json BatchAndSubgraph() {
  // With INT64_MAX as the bound the number of passes follows from the data: x and b have 4 rows,
  // so there are 4 passes and the body sees slices [1,2] and [1,1]. Their product v2 is [1,2], and
  // the four results stacked along the first dimension make y [4,2]. Unlike a Loop, the body
  // returns no controls. The subgraph takes y and x under the names p and q and gives their
  // difference.
  return ParseJson(R"({
    "inputs": [{"name": "x", "dtype": "float32", "shape": [4, 2]}, {"name": "b", "dtype": "float32", "shape": [4, 1]}],
    "constants": [{"name": "n", "dtype": "int64", "shape": [1], "values": [9223372036854775807]},
                  {"name": "go", "dtype": "bool", "shape": [1], "values": [true]},
                  {"name": "i0", "dtype": "int64", "shape": [1], "values": [0]},
                  {"name": "di", "dtype": "int64", "shape": [1], "values": [1]}],
    "layers": [{"op": "BatchLoop", "inputs": ["n", "go", "i0", "di", "x", "b"], "outputs": ["y"],
                "body": {"inputs": [{"name": "m", "dtype": "int64", "shape": [1]},
                                    {"name": "c", "dtype": "bool", "shape": [1]},
                                    {"name": "s", "dtype": "int64", "shape": [1]},
                                    {"name": "t", "dtype": "int64", "shape": [1]},
                                    {"name": "v", "dtype": "float32", "shape": [1, 2]},
                                    {"name": "w", "dtype": "float32", "shape": [1, 1]}],
                         "layers": [{"op": "Mul", "inputs": ["v", "w"], "outputs": ["v2"]}],
                         "outputs": ["v2"]}},
               {"op": "Subgraph", "inputs": ["y", "x"], "outputs": ["z"],
                "body": {"inputs": [{"name": "p", "dtype": "float32", "shape": [4, 2]},
                                    {"name": "q", "dtype": "float32", "shape": [4, 2]}],
                         "layers": [{"op": "Sub", "inputs": ["p", "q"], "outputs": ["r"]}], "outputs": ["r"]}}],
    "outputs": ["y", "z"]})");
}

// First varies the controls and checks the shape that y gets, then builds the unedited
// description, and last breaks one rule at a time.
TEST(ZnoBuildTool, BatchLoopAndSubgraphChecks) {
  // Passes fixed by the controls: 4 rows in 4 passes, 2 passes of 2 rows, 3 passes of 1 row (row 3 unread).
  const struct {
    const char* what;
    // Values for the constants n, i0 and di. They have to be known when the description is
    // checked, because the number of passes, and with it the shapes, is derived from them.
    int64_t max, start, step;
    // slice is the shape of v in the body, one pass's share of x; y is the shape the loop as a
    // whole must give. For a bound of 2, the 4 rows split into 2 rows a pass, so slice is [2,2].
    // For start 1 and bound 4 the passes are 1, 2 and 3, and 4 / 3 rounds down to one row each, so
    // y is [3,2].
    std::vector<int64_t> slice, y;
  } shapes[] = {
      {"the whole first dimension", INT64_MAX, 0, 1, {1, 2}, {4, 2}},
      {"two rows a pass", 2, 0, 1, {2, 2}, {2, 4}},
      {"from start 1", 4, 1, 1, {1, 2}, {3, 2}},
  };
  for (const auto& c : shapes) {
    json d = BatchAndSubgraph();
    d["constants"][0]["values"] = {c.max};
    // Index 2 is i0, since index 1 holds go, which stays true in these cases.
    d["constants"][2]["values"] = {c.start};
    d["constants"][3]["values"] = {c.step};
    json& body = d["layers"][0]["body"];
    body["inputs"][4]["shape"] = c.slice;
    // w is the slice of b and must have as many rows as the slice of x, with b's single column.
    body["inputs"][5]["shape"] = {c.slice[0], 1};
    // A body output must have first dimension 1, one row of the result per pass. With two rows a
    // pass, v2 is [2,2] and is flattened to [1,4], which makes y [2,4] after two passes.
    if (c.slice[0] != 1) {
      body["layers"].push_back(ParseJson(R"({"op": "Reshape", "inputs": ["v2"], "outputs": ["v3"], "shape": [1, -1]})"));
      body["outputs"] = {"v3"};
    }
    // The subgraph declares its inputs as [4,2], which y no longer is in the second and third
    // case, so it is taken out along with its output z.
    d["layers"].erase(1);
    // Declaring the shape is what makes this a test of it: a declared shape that differs from the
    // one the graph makes is an error, so exit status 0 means that y came out as expected.
    d["outputs"] = {{{"name", "y"}, {"dtype", "float32"}, {"shape", c.y}}};
    WriteText("batch.json", d.dump());
    const Result r = RunTool({"--check", "batch.json"});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
  }
  // The complete description, subgraph included, goes through to a written model file. The cases
  // below start from it, hence the ASSERT.
  WriteText("control.json", BatchAndSubgraph().dump());
  const Result ok = RunTool({"control.json", "control.zno"});
  ASSERT_EQ(ok.status, 0) << ok.err;

  // A bound of 9 is an error with 4 rows, while INT64_MAX is accepted as "the whole first
  // dimension". A condition of false or a step of 0 would leave no pass from which to derive a
  // shape. The case with four inputs erases index 5 before index 4, because erasing shifts the
  // later entries down.
  const BadCase cases[] = {
      {"control from an input", [](json& d) { d["layers"][0]["inputs"][0] = "x"; },
       "control 'x' must be an integer constant"},
      {"no pass", [](json& d) { d["constants"][1]["values"] = {false}; }, "run no pass"},
      {"step 0", [](json& d) { d["constants"][3]["values"] = {0}; }, "run no pass"},
      {"more passes than rows", [](json& d) { d["constants"][0]["values"] = {9}; },
       "batched input 'x' has fewer rows than the 9 passes"},
      {"slice of the wrong shape", [](json& d) { d["layers"][0]["body"]["inputs"][4]["shape"] = {2, 2}; },
       "input 'v' must be float32 [1,2] (one pass's slice of 'x')"},
      {"body reads a control",
       [](json& d) {
         // Merely reading the control m within the body is enough to fail; the new tensor mm is
         // not even an output.
         d["layers"][0]["body"]["layers"].push_back(
             ParseJson(R"({"op": "Add", "inputs": ["m", "m"], "outputs": ["mm"]})"));
       },
       "control input 'm' is never given to the body"},
      {"body hands an input on", [](json& d) { d["layers"][0]["body"]["outputs"] = {"v"}; },
       "output 'v' must be made by an operator of the body"},
      {"body output of more than one row",
       [](json& d) {
         // [1,2] to [2,1] keeps the two elements, so the reshape is valid and only the rule on the
         // body output's first dimension is broken.
         d["layers"][0]["body"]["layers"].push_back(
             ParseJson(R"({"op": "Reshape", "inputs": ["v2"], "outputs": ["v3"], "shape": [2, 1]})"));
         d["layers"][0]["body"]["outputs"] = {"v3"};
       },
       "output 'v3' must have first dimension 1"},
      {"batch loop of four inputs", [](json& d) { d["layers"][0]["inputs"].erase(5); d["layers"][0]["inputs"].erase(4); },
       "takes loop_max, condition, start, step and at least one batched input"},
      {"subgraph arity", [](json& d) { d["layers"][1]["inputs"].erase(1); }, "takes 1 inputs and gives 1 outputs, as the subgraph"},
      {"subgraph input shape", [](json& d) { d["layers"][1]["body"]["inputs"][1]["shape"] = {4, 1}; },
       "input 'q' differs in type or shape from 'x'"},
      {"reshape of a subgraph output",
       [](json& d) {
         // z is [4,2], so the 8 elements fit and the source of z is the only objection.
         d["layers"].push_back(ParseJson(R"({"op": "Reshape", "inputs": ["z"], "outputs": ["rz"], "shape": [8]})"));
       },
       "is an output of a control-flow layer"},
  };
  for (const auto& c : cases) {
    json d = BatchAndSubgraph();
    c.edit(d);
    WriteText("bad.json", d.dump());
    const Result r = RunTool({"bad.json", "bad.zno"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // As for the plain layers, a rejected description must leave no output file behind.
    EXPECT_NE(access("bad.zno", F_OK), 0) << c.what << ": nothing is written";
  }
}

// Pins down the exit statuses: 0 for success and for the help text, 2 for a wrong command line, 1
// for a file or description that cannot be used. Scripts can tell a wrong call from bad input by
// them.
TEST(ZnoBuildTool, UsageAndFileErrors) {
  Result r = RunTool({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: zno_build DESCRIPTION.json OUTPUT.zno"), std::string::npos);
  EXPECT_NE(r.out.find("Maximum"), std::string::npos) << "the operators are listed";
  // Three ways to get the command line wrong: no arguments, an unknown option in front of two
  // otherwise acceptable paths, and one path too many.
  EXPECT_EQ(RunTool({}).status, 2);
  EXPECT_EQ(RunTool({"--frobnicate", "x.json", "y.zno"}).status, 2);
  EXPECT_EQ(RunTool({"a.json", "b.zno", "c"}).status, 2);

  r = RunTool({"missing.json", "out.zno"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open missing.json"), std::string::npos) << r.err;
  // The text ends within an open array, so the JSON parser fails before any check of the
  // description's content.
  WriteText("broken.json", "{\"inputs\": [");
  r = RunTool({"broken.json", "out.zno"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("broken.json: invalid JSON"), std::string::npos) << r.err;
  WriteText("base.json", Base().dump());
  // The description is valid here, so the missing directory is the only possible cause. The last
  // two lines confirm it: the same description with a usable path succeeds.
  r = RunTool({"base.json", "no/such/dir/out.zno"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create no/such/dir/out.zno"), std::string::npos) << r.err;
  EXPECT_EQ(RunTool({"base.json", "out.zno"}).status, 0);
  EXPECT_EQ(access("out.zno", R_OK), 0);
}

// Killed while it writes, zno_build leaves the old model file whole and no
// part of the new one. The kill comes at a known point, without timing: a
// file-size limit below the new model's size makes the kernel end the
// program with SIGXFSZ in the very write that crosses it.
TEST(ZnoBuildTool, KilledWhileWritingLeavesTheOldModelFile) {
  WriteText("base.json", Base().dump());
  // A directory of its own lets the listing further down show every file the program left, without
  // the other tests' files in it.
  fs::create_directory("models");
  ASSERT_EQ(RunTool({"base.json", "models/out.zno"}).status, 0);
  const std::string old_model = ReadFile("models/out.zno");
  // ReadFile gives an empty string for a missing file too. Without this check the later comparison
  // could succeed with no model on either side.
  ASSERT_FALSE(old_model.empty());
  // 4 MiB of constants; the limit lets the old model's size through, not this.
  WriteText("big.json", R"({"name": "big",
    "inputs": [{"name": "a", "dtype": "float32", "shape": [1048576]}],
    "constants": [{"name": "c", "dtype": "float32", "shape": [1048576], "fill": {"value": 1}}],
    "layers": [{"op": "Add", "inputs": ["a", "c"], "outputs": ["y"]}],
    "outputs": ["y"]})");
  // 64 KiB has to lie between the size of the old model and the 4 MiB of the new one. The next
  // line checks the lower side, so that the limit is known to stop only the big model.
  const rlim_t limit = 64 * 1024;
  ASSERT_LT(old_model.size(), limit);
  const Result r = RunTool({"big.json", "models/out.zno"}, [limit] {
    // Set in the child only, so the test process keeps its own limits. Resource limits survive
    // execv and therefore apply to the program that is started.
    const struct rlimit fsize = {limit, limit};
    // A status of its own for a failed setup, distinct from the 127 of a failed start. It shows up
    // in the message of the signal check below.
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(126);
    // An ignored signal stays ignored across execv. If the test was started with SIGXFSZ ignored,
    // the write would fail with an error instead of killing the program, and the test would
    // exercise the wrong path.
    signal(SIGXFSZ, SIG_DFL);
  });
  // Everything after this is meaningful only if the program really died in the write, so another
  // outcome stops the test here.
  ASSERT_EQ(r.signal, SIGXFSZ) << "exit status " << r.status << ": " << r.err;
  // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
  EXPECT_TRUE(ReadFile("models/out.zno") == old_model) << "the old model file changed";
  std::vector<std::string> names;
  // Lists every name and not only the expected one, so a leftover temporary file is noticed
  // whatever it is called.
  for (const auto& e : fs::directory_iterator("models")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"out.zno"}) << "a part of the new model file was left";
  // Without the limit the same description is written in place of the old.
  ASSERT_EQ(RunTool({"big.json", "models/out.zno"}).status, 0);
  // 1048576 floats are exactly 4 MiB, and the model file holds them plus its other records, so it
  // must be larger than that.
  EXPECT_GT(ReadFile("models/out.zno").size(), size_t{4} << 20);
}

// Copies a record into a string and frees the buffer, which getRecord hands over to the caller. A
// null pointer gives an empty string, so callers that care about presence use hasRecord first.
std::string Record(zn::serialize::StreamReader& reader, const std::string& name) {
  auto [data, size] = reader.getRecord(name);
  std::string out(static_cast<const char*>(data), data ? size : 0);
  std::free(data);
  return out;
}

// Builds the base description with the program and reads the file back with the library's own
// reader and decoders, so writer and reader must agree on record names, encoding and alignment.
TEST(ZnoBuildModelFile, RecordsReadBack) {
  WriteText("base.json", Base().dump());
  ASSERT_EQ(RunTool({"base.json", "base.zno"}).status, 0);
  zn::serialize::StreamReader reader("base.zno");
  // The status is asserted before any record is requested, because the checks that follow all
  // depend on an opened container.
  ASSERT_TRUE(reader.Status());
  for (const char* name : {"config", "bins/main_graph", "bins/main_graph_config", "bins/main_graph_const"}) {
    EXPECT_TRUE(reader.hasRecord(name)) << name;
  }
  // The graph record must start on a multiple of the container's alignment, measured from the
  // start of the file.
  EXPECT_EQ(reader.getRecordOffset("bins/main_graph") % zn::serialize::kFieldAlignment, 0u);

  const std::string config_text = Record(reader, "config");
  zn::serialize::ZNOConfig config;
  ASSERT_TRUE(zn::serialize::DecodeConfig(&config, config_text.data(), config_text.size()));
  EXPECT_EQ(config.mode, zn::serialize::kExecModeGraphOnly);
  // The size is asserted first because the lines below index element 0.
  ASSERT_EQ(config.kbmap.size(), 1u);
  EXPECT_EQ(config.kbmap[0].key, "main_graph");
  EXPECT_EQ(config.kbmap[0].path, "bins/main_graph");
  EXPECT_EQ(config.kbmap[0].kind, zn::serialize::kGraphKindTorch);

  zn::serialize::GraphConfig graph;
  ASSERT_TRUE(zn::serialize::DecodeGraphConfig(&graph, Record(reader, "bins/main_graph_config")));
  EXPECT_EQ(graph.input_names, (std::vector<std::string>{"a", "b"}));
  // Order counts: names, types, shapes and byte sizes are parallel lists, in the order in which
  // the description gives its inputs and outputs.
  EXPECT_EQ(graph.output_names, (std::vector<std::string>{"r", "p"}));
  EXPECT_EQ(graph.input_data_types, (std::vector<int32_t>{3, 3}));
  // r is float32, code 3 as for the inputs, and p is bool, code 0.
  EXPECT_EQ(graph.output_data_types, (std::vector<int32_t>{3, 0}));
  EXPECT_EQ(graph.input_shapes, (std::vector<std::vector<int64_t>>{{2, 3}, {3}}));
  // The reshape's -1 has been resolved: [3,-1] over 6 elements is stored as [3,2].
  EXPECT_EQ(graph.output_shapes, (std::vector<std::vector<int64_t>>{{3, 2}, {2, 3}}));
  EXPECT_EQ(graph.input_bytes, (std::vector<int64_t>{24, 12}));
  // r takes 6 floats of 4 bytes, p takes 6 bools of one byte.
  EXPECT_EQ(graph.output_bytes, (std::vector<int64_t>{24, 6}));
  // Zero although the description has two constants: for these layers the bytes of k and z travel
  // in their own layer records, so the separate constant record is empty too.
  EXPECT_EQ(graph.const_data_len, 0u);
  // m from 128 (s is its input); p at 0 once s is read no more.
  EXPECT_EQ(graph.static_mem_pool_size, 256u);
  EXPECT_EQ(Record(reader, "bins/main_graph_const"), "");

  const std::string packed = Record(reader, "bins/main_graph");
  // The graph record is MessagePack and decodes to the same kind of document that GraphDocument
  // returns.
  const json doc = json::from_msgpack(packed);
  // Two constants and four layers make six records, numbered from 1.
  EXPECT_EQ(doc["order_list"], ParseJson("[1, 2, 3, 4, 5, 6]"));
  // The same pool size as in the configuration, but stored here as a string.
  EXPECT_EQ(doc["model_version_info_map"]["static_mem_pool_size"], "256");
  EXPECT_EQ(doc["const_data_len"], 0);
  // The caller's inputs with their shapes, which the configuration must agree with.
  EXPECT_EQ(doc["input_property"],
            ParseJson(R"({"a": {"data_type": 3, "static_shape": [2, 3]}, "b": {"data_type": 3, "static_shape": [3]}})"));
}

// An input may be empty (a dimension of 0): what is made from it is empty
// too, with no bytes, and a graph whose slots are all empty still has a
// static pool to place them in.
TEST(ZnoBuildModelFile, EmptyInputs) {
  json d = Base();
  d["inputs"][0]["shape"] = {0, 3};
  // p has the shape of m, so its declared shape must follow the change to a, or the description
  // would be refused.
  d["outputs"][1]["shape"] = {0, 3};
  WriteText("empty.json", d.dump());
  const Result r = RunTool({"empty.json", "empty.zno"});
  ASSERT_EQ(r.status, 0) << r.err;
  zn::serialize::StreamReader reader("empty.zno");
  ASSERT_TRUE(reader.Status());
  zn::serialize::GraphConfig graph;
  ASSERT_TRUE(zn::serialize::DecodeGraphConfig(&graph, Record(reader, "bins/main_graph_config")));
  EXPECT_EQ(graph.input_shapes, (std::vector<std::vector<int64_t>>{{0, 3}, {3}}));
  EXPECT_EQ(graph.input_bytes, (std::vector<int64_t>{0, 12}));
  // r comes from [3,-1] over 0 elements, and 0 / 3 = 0 gives [3,0]. p keeps the order of a's
  // dimensions, [0,3].
  EXPECT_EQ(graph.output_shapes, (std::vector<std::vector<int64_t>>{{3, 0}, {0, 3}}));
  EXPECT_EQ(graph.output_bytes, (std::vector<int64_t>{0, 0}));
  // No slot takes any bytes, yet the pool is 128 bytes and not 0.
  EXPECT_EQ(graph.static_mem_pool_size, 128u);

  // The declared shape of an output is checked as ever.
  d["outputs"][1]["shape"] = {2, 3};
  WriteText("empty.json", d.dump());
  const Result declared = RunTool({"empty.json", "empty.zno"});
  EXPECT_EQ(declared.status, 1);
  EXPECT_NE(declared.err.find("output 'p': declared shape [2,3], the graph makes [0,3]"), std::string::npos)
      << declared.err;
}

// The layer records of the base description, as the graph runtime reads
// them (the constants' bytes aside).
TEST(ZnoBuildModelFile, LayerRecords) {
  // Works in process from here on: the description goes through ParseDescription and GraphDocument
  // directly, without a child process or a model file.
  const zno_build::Model model = zno_build::ParseDescription(Base());
  json doc = zno_build::GraphDocument(model);
  json& layers = doc["layer_list"];
  // The comparisons below go by index, so a different count must stop the test first.
  ASSERT_EQ(layers.size(), 6u);
  const float k[] = {1, 2, 3};
  // Constant data is stored as the raw bytes of the elements, here three floats in the machine's
  // byte order.
  EXPECT_EQ(layers[0]["attr"]["data"], std::string(reinterpret_cast<const char*>(k), sizeof k));
  EXPECT_EQ(layers[1]["attr"]["data"], std::string(4, '\0'));
  // The raw bytes are removed once checked, as the expected text below does not hold them. It also
  // keeps the dump() in the failure message usable: the bytes of 1.0f include 0x80, which is not
  // valid UTF-8, and dump() throws on such a string.
  layers[0]["attr"].erase("data");
  layers[1]["attr"].erase("data");
  // The slots follow from lifetimes. s takes 24 bytes at 0, m goes to 128 because s is still being
  // read while m is written, and p can have 0 again. r is given no slot of its own: it names m as
  // the tensor whose memory it reuses and repeats m's offset.
  const json want = ParseJson(R"([
    {"layer_index": 1, "op_type": 248, "output_names": ["k"], "attr": {"name": "k"},
     "output_property": {"k": {"data_type": 3, "is_const_data": true, "static_bytes": 12, "static_shape": [1, 3]}}},
    {"layer_index": 2, "op_type": 248, "output_names": ["z"], "attr": {"name": "z"},
     "output_property": {"z": {"data_type": 3, "is_const_data": true, "static_bytes": 4, "static_shape": [1]}}},
    {"layer_index": 3, "op_type": 238, "input_names": ["a", "b"], "output_names": ["s"],
     "attr": {"func_name": "Add", "lib_name": ""},
     "output_property": {"s": {"data_type": 3, "is_static_data": true, "static_offset": 0, "data_offset": 0,
                               "static_bytes": 24, "static_shape": [2, 3]}}},
    {"layer_index": 4, "op_type": 238, "input_names": ["s", "k"], "output_names": ["m"],
     "attr": {"func_name": "Mul", "lib_name": ""},
     "output_property": {"m": {"data_type": 3, "is_static_data": true, "static_offset": 128, "data_offset": 0,
                               "static_bytes": 24, "static_shape": [2, 3]}}},
    {"layer_index": 5, "op_type": 238, "input_names": ["m", "z"], "output_names": ["p"],
     "attr": {"func_name": "GT", "lib_name": ""},
     "output_property": {"p": {"data_type": 0, "is_static_data": true, "static_offset": 0, "data_offset": 0,
                               "static_bytes": 6, "static_shape": [2, 3]}}},
    {"layer_index": 6, "op_type": 69, "input_names": ["m"], "output_names": ["r"],
     "attr": {"target_shape": [3, 2], "src_attr": {"object_class": "HXReshapeAttr", "targetShape_": [3, 2]}},
     "output_property": {"r": {"data_type": 3, "has_mem_reuse": true, "reuse_name": "m", "is_static_data": true,
                               "static_offset": 128, "data_offset": 0, "static_bytes": 24,
                               "static_shape": [3, 2]}}}])");
  // Whole records are compared, so a missing key and an additional one both fail, and the message
  // shows the record at fault.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(layers[i], want[i]) << i << "\n" << layers[i].dump();
}

// Hardware layers of a loop body read the main graph's constant data and
// temporary memory: their constants are placed after the main graph's, their
// temporary bytes count towards its Size_DATA.
TEST(ZnoBuildModelFile, NestedHardwareLayersUseTheMainGraphsAreas) {
  json d = ControlFlow();
  d["constants"].push_back({{"name", "k"}, {"dtype", "float32"}, {"shape", {2}}, {"values", {1, 2}}});
  // Inserted at the front, which moves the Loop from index 0 to index 1; the body is therefore
  // fetched from layers[1] further down. It copies all 8 bytes of k, two floats.
  d["layers"].insert(d["layers"].begin(), ParseJson(R"({"op": "M2M", "inputs": ["k"], "outputs": ["kc"],
      "dtype": "float32", "shape": [2], "copies": [{"from": "k", "row_bytes": 8}]})"));
  d["outputs"].push_back("kc");
  json& body = d["layers"][1]["body"];
  // The nested counterpart of k: a constant of the body, read by a hardware layer of the body.
  body["constants"].push_back({{"name", "w"}, {"dtype", "float32"}, {"shape", {2}}, {"values", {5, 6}}});
  body["layers"].push_back(ParseJson(R"({"op": "M2M", "inputs": ["w"], "outputs": ["wc"], "dtype": "float32",
      "shape": [2], "copies": [{"from": "w", "row_bytes": 8}]})"));
  // Adds a layer with a temporary register area of 256 bytes, whose need has to reach the main
  // graph's figure checked below.
  body["layers"].push_back(ParseJson(R"({"op": "VE", "inputs": ["v"], "outputs": ["e"], "dtype": "float32",
      "shape": [2], "blocks": [{"slots": {"input": {"tensor": "v"}, "output": {"tensor": "e"},
                                          "sreg": {"temp": 256, "row_bytes": 64}}}]})"));
  const zno_build::Model model = zno_build::ParseDescription(d);
  const json doc = zno_build::GraphDocument(model);
  // k occupies bytes 0 to 7, w starts at 128 and takes another 8, so the area ends at 136.
  EXPECT_EQ(doc.at("const_data_len"), 136u) << "k at 0, w at the next 128-byte boundary";
  const float w[] = {5, 6};
  // substr(128) runs to the end of the blob, so this checks both where w starts and that nothing
  // follows it.
  EXPECT_EQ(model.const_blob.substr(128), std::string(reinterpret_cast<const char*>(w), sizeof w));
  EXPECT_EQ(doc.at("model_version_info_map").at("Size_DATA"), "384");
  const json& nested = doc.at("sub_graph_map").at("y.body");
  // The nested graph reports no constant data of its own, since w has been counted in the main
  // graph.
  EXPECT_EQ(nested.at("const_data_len"), 0u);
  bool found = false;
  for (const auto& l : nested.at("layer_list")) {
    // The order of the tests matters: layers of other types may lack the nested keys, and at()
    // would throw on them, so the type is compared first. Records of this type without the copy
    // parameters are passed over as well.
    if (l.at("op_type") != 270 || !l.at("attr").at("src_attr").at("device_node_").contains("m2m_param_")) continue;
    const json& in = l["attr"]["src_attr"]["device_node_"]["m2m_param_"]["m2m_params_"][0]["input_info_"];
    EXPECT_EQ(in.at("data_flag"), 1);
    // The address is w's place in the main graph's area; a value of 0 would make the layer read k.
    EXPECT_EQ(in.at("addr_"), 128u);
    found = true;
  }
  // Without this the loop would also pass when no copy layer was found in the body at all.
  EXPECT_TRUE(found) << nested.dump();
}

// A slot is free again after the last layer reading it (also through a
// reshape); graph outputs keep theirs to the end.
TEST(ZnoBuildModelFile, StaticSlotsAreReusedAfterTheirLastReader) {
  const json d = ParseJson(R"({
    "inputs": [{"name": "a", "dtype": "float32", "shape": [100]}],
    "layers": [{"op": "Add", "inputs": ["a", "a"], "outputs": ["t1"]},
               {"op": "Reshape", "inputs": ["t1"], "outputs": ["r1"], "shape": [1, 100]},
               {"op": "Add", "inputs": ["a", "a"], "outputs": ["t2"]},
               {"op": "Add", "inputs": ["r1", "t2"], "outputs": ["t3"]},
               {"op": "Add", "inputs": ["t3", "t3"], "outputs": ["t4"]},
               {"op": "Sub", "inputs": ["t4", "a"], "outputs": ["t5"]},
               {"op": "Mul", "inputs": ["t5", "t5"], "outputs": ["t6"]}],
    "outputs": ["t3", "t6"]})");
  // 100 floats are 400 bytes, and with offsets on 128-byte boundaries each slot takes up 512. t5
  // cannot take offset 0 because it reads t4 there, and t6 gets 0 once t4 has been read for the
  // last time. t3 stays at 1024 throughout as a graph output, so three slots of 512 make the pool
  // of 1536.
  const zno_build::Model m = zno_build::ParseDescription(d);
  auto offset = [&](const char* n) { return m.tensors.at(n).static_offset; };
  EXPECT_EQ(offset("t1"), 0u);
  EXPECT_EQ(offset("r1"), 0u);
  EXPECT_EQ(offset("t2"), 512u) << "t1 is read later through r1";
  EXPECT_EQ(offset("t3"), 1024u) << "its inputs are live while it is written";
  EXPECT_EQ(offset("t4"), 0u) << "t1 and t2 are read no more";
  EXPECT_EQ(offset("t5"), 512u);
  EXPECT_EQ(offset("t6"), 0u);
  EXPECT_EQ(m.static_pool_size, 1536u);
  for (const char* n : {"t1", "t2", "t3", "t4", "t5", "t6"}) EXPECT_TRUE(m.tensors.at(n).is_static) << n;
}

// Checks the bytes a constant ends up with, from a start and step rule and from listed values, and
// that a rule running out of the element type's range is refused.
TEST(ZnoBuildModelFile, ConstantFillRulesAndValues) {
  json d = Base();
  // The rule gives start + i * step: -1, 1 and 3.
  d["constants"][0] = ParseJson(R"({"name": "k", "dtype": "int16", "shape": [3], "fill": {"start": -1, "step": 2}})");
  // JSON has no number for NaN or infinity, so the description writes them as strings, mixed
  // freely with ordinary numbers.
  d["constants"][1] = ParseJson(R"({"name": "z", "dtype": "float32", "shape": [3], "values": ["nan", "-inf", 0.1]})");
  // Both inputs become int16 to match k, because Add refuses operands of different element types.
  d["inputs"][0]["dtype"] = "int16";
  d["inputs"][1]["dtype"] = "int16";
  d["layers"] = ParseJson(R"([{"op": "Add", "inputs": ["a", "k"], "outputs": ["s"]}])");
  d["outputs"] = {"s"};
  const zno_build::Model model = zno_build::ParseDescription(d);
  const int16_t k[] = {-1, 1, 3};
  EXPECT_EQ(model.tensors.at("k").data, std::string(reinterpret_cast<const char*>(k), sizeof k));
  const std::string& z = model.tensors.at("z").data;
  // Guards the memcpy of 12 bytes that follows.
  ASSERT_EQ(z.size(), 12u);
  float zf[3];
  std::memcpy(zf, z.data(), 12);
  // NaN is unequal to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(zf[0]));
  EXPECT_EQ(zf[1], -INFINITY);
  // 0.1 has no exact binary form; the stored value must be the float nearest to it.
  EXPECT_EQ(zf[2], 0.1f);
  // The elements would be 32760, 32764 and 32768, and int16 ends at 32767. Only the last one is
  // out of range, so checking the start value alone would not be enough.
  d["constants"][0]["fill"] = ParseJson(R"({"start": 32760, "step": 4})");
  EXPECT_THROW(zno_build::ParseDescription(d), zno_build::DescriptionError) << "32768 leaves int16";
}

}  // namespace

// op_run: runs one CPU operator by key on .npy inputs the way the graph
// runtime does (Create, ParserConfig, DynamicShapeDerived, allocate the
// outputs, Run) and writes its outputs as .npy files. After a run it asks a
// fresh instance what the load's attribute-kind probe reads over the same
// input shapes: every attribute the run read must be among them, so that
// each operator suite's rows check that the load sees the kinds of all the
// attributes an operator reads.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/shape_text.h"
#include "cpu_op/run_helper.h"
#include "npy.h"
#include "opregister/registry.h"

namespace {

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: op_run --key KEY [--name NAME] [--attr ATTRIBUTES] [--device ID]\n"
               "              [--out-dtype TYPE ...] --out OUT.npy [--out OUT.npy ...] INPUT.npy ...\n"
               "Runs the operator registered under KEY (\"Add_float\") on the inputs and writes\n"
               "its outputs. NAME is the operator name given to ParserConfig (default: KEY),\n"
               "ATTRIBUTES its attribute string ('I:axis=1;B:keepdims=true'), ID the device id\n"
               "of the tensors (default 0). The n-th --out-dtype gives the numpy element type\n"
               "of the n-th output (bool, int8, uint8, int16, uint16, int32, uint32, int64,\n"
               "uint64, float32, float64); an output without one takes that of the first input.\n"
               "An attribute string that ParserConfig refuses (unknown tag, bad number) is a\n"
               "bad argument.\n"
               "Every output gets exactly the room of its derived shape, followed by guard\n"
               "bytes; the outputs together get at most 1073741824 bytes (2^30): derived\n"
               "shapes that need more fail the run.\n"
               "Exit status: 0 success, 1 the operator failed, 2 bad arguments or files, 3 the\n"
               "run read an attribute that the load's attribute-kind probe does not read, 4 the\n"
               "run wrote past an output's derived shape or gave an output more elements than\n"
               "it (a graph's static slot holds only the derived shape).\n");
}

// Room op_run gives the outputs of one run together: far above what the
// operator suites need, and below what a machine running them can be
// expected to hold (a derived shape such as NMS's padded [2^31 - 1] would
// otherwise take 8 GiB, or end the driver when it cannot be allocated).
constexpr long kMaxOutputBytes = 1L << 30;

int Fail(const std::string& text, int code) {
  std::fprintf(stderr, "op_run: %s\n", text.c_str());
  return code;
}

// One step of the operator. Its failures, thrown ones too, are its result, as
// the graph runtime takes them: a line and status 1, never a crash of the
// driver; what a throw said is kept in *thrown for the line.
template <typename F>
bool Step(const F& step, std::string* thrown) {
  try {
    return step();
  } catch (const std::exception& e) {
    *thrown = std::string(": ") + e.what();
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string key, name, attr;
  std::vector<std::string> out_dtype_names;
  int device = 0;
  bool have_name = false;
  std::vector<std::string> out_paths, in_paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      // Help takes nothing after it: a word there is refused, not dropped.
      if (i + 1 < argc) return Fail("unexpected argument \"" + std::string(argv[i + 1]) + "\" after " + arg, 2);
      Usage(stdout);
      return 0;
    } else if (arg == "--key") {
      if (!value(&key)) return Fail("--key needs a value", 2);
    } else if (arg == "--name") {
      if (!value(&name)) return Fail("--name needs a value", 2);
      have_name = true;
    } else if (arg == "--attr") {
      if (!value(&attr)) return Fail("--attr needs a value", 2);
    } else if (arg == "--device") {
      if (!value(&v)) return Fail("--device needs a value", 2);
      char* end = nullptr;
      const long id = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || id < -2147483647L || id > 2147483647L) return Fail("bad --device " + v, 2);
      device = static_cast<int>(id);
    } else if (arg == "--out-dtype") {
      if (!value(&v)) return Fail("--out-dtype needs a value", 2);
      out_dtype_names.push_back(v);
    } else if (arg == "--out") {
      if (!value(&v)) return Fail("--out needs a value", 2);
      out_paths.push_back(v);
    } else if (arg.size() > 1 && arg[0] == '-') {
      Usage(stderr);
      return Fail("unknown option " + arg, 2);
    } else {
      in_paths.push_back(arg);
    }
  }
  if (key.empty() || out_paths.empty()) {
    Usage(stderr);
    return 2;
  }
  if (!have_name) name = key;
  if (out_dtype_names.size() > out_paths.size()) return Fail("more --out-dtype than --out", 2);

  std::vector<NpyArray> arrays(in_paths.size());
  std::vector<Tensor> inputs;
  for (size_t i = 0; i < in_paths.size(); ++i) {
    std::string error;
    if (!ReadNpy(in_paths[i], &arrays[i], &error)) return Fail(error, 2);
    inputs.emplace_back(arrays[i].data.empty() ? nullptr : arrays[i].data.data(), arrays[i].shape, arrays[i].dtype,
                        device);
  }
  const HX_DataType default_dtype = inputs.empty() ? HX_Float32 : inputs[0].Dtype();
  std::vector<HX_DataType> out_dtypes(out_paths.size(), default_dtype);
  for (size_t i = 0; i < out_dtype_names.size(); ++i) {
    out_dtypes[i] = NpyTypeFromName(out_dtype_names[i]);
    if (out_dtypes[i] == HX_Unknown) return Fail("unknown --out-dtype " + out_dtype_names[i], 2);
  }

  std::shared_ptr<OpPlugin> op = CreateOpPlugin(key);
  if (!op) return Fail("no operator is registered under " + key, 2);
  // The operators of the library refuse only attribute strings they cannot parse.
  if (!op->ParserConfig({name, attr})) return Fail("ParserConfig refused the attribute string", 2);
  std::vector<std::vector<long>> shapes;
  cpu_op::AttributeReads run_reads;
  std::string thrown;
  if (!Step([&] { return op->DynamicShapeDerived(inputs, shapes); }, &thrown)) {
    return Fail("DynamicShapeDerived failed" + thrown, 1);
  }
  if (shapes.size() > out_paths.size()) {
    return Fail("the operator has " + std::to_string(shapes.size()) + " outputs; give as many --out", 2);
  }
  // Each buffer: the derived shape's bytes, then kGuard bytes of kGuardByte
  // that no run may change.
  constexpr size_t kGuard = 64;
  constexpr uint8_t kGuardByte = 0xA5;
  std::vector<std::vector<uint8_t>> buffers(shapes.size());
  std::vector<long> derived_bytes(shapes.size(), 0);
  std::vector<Tensor> outputs;
  long total = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    long bytes = NpyElementSize(out_dtypes[i]);
    for (long dim : shapes[i]) {
      if (dim < 0 || __builtin_mul_overflow(bytes, dim, &bytes)) return Fail("derived output shape is invalid", 1);
    }
    if (bytes > kMaxOutputBytes - total) {
      return Fail("derived output " + std::to_string(i) + " of shape " + zn::ShapeText(shapes[i]) + " needs " +
                      std::to_string(bytes) + " bytes, past the " + std::to_string(kMaxOutputBytes) +
                      " bytes op_run gives the outputs of a run",
                  1);
    }
    total += bytes;
    derived_bytes[i] = bytes;
    try {
      buffers[i].assign(static_cast<size_t>(bytes), 0);
      buffers[i].resize(buffers[i].size() + kGuard, kGuardByte);
    } catch (const std::bad_alloc&) {
      return Fail("cannot allocate the " + std::to_string(bytes) + " bytes of derived output " + std::to_string(i) +
                      " of shape " + zn::ShapeText(shapes[i]),
                  1);
    }
    outputs.emplace_back(bytes == 0 ? nullptr : buffers[i].data(), shapes[i], out_dtypes[i], device);
  }
  if (!Step([&] { return op->Run(inputs, outputs); }, &thrown)) return Fail("Run failed" + thrown, 1);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const auto guard = buffers[i].begin() + derived_bytes[i];
    if (std::any_of(guard, buffers[i].end(), [](uint8_t b) { return b != kGuardByte; })) {
      return Fail("the run wrote past output " + std::to_string(i) + "'s derived shape", 4);
    }
    if (outputs[i].Bytes() > derived_bytes[i]) {
      return Fail("the run gave output " + std::to_string(i) + " " + std::to_string(outputs[i].Bytes()) +
                      " bytes, its derived shape holds " + std::to_string(derived_bytes[i]),
                  4);
    }
  }
  const std::vector<std::string> read_by_run = run_reads.Names();
  std::vector<std::vector<long>> input_shapes;
  for (const Tensor& t : inputs) input_shapes.push_back(t.Shape());
  std::shared_ptr<OpPlugin> fresh = CreateOpPlugin(key);
  std::vector<std::string> read_by_probe;
  if (!fresh || !fresh->ParserConfig({name, attr})) return Fail("a second instance refused the attribute string", 2);
  static_cast<void>(cpu_op::ProbeAttributeKinds(*fresh, input_shapes, &read_by_probe));
  for (const std::string& a : read_by_run) {
    if (!std::binary_search(read_by_probe.begin(), read_by_probe.end(), a)) {
      return Fail("the run read attribute " + a + ", which the load's kind probe does not read", 3);
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::string error;
    if (!WriteNpy(out_paths[i], outputs[i].Dtype(), outputs[i].Shape(), outputs[i].VirPtr(), &error)) {
      return Fail(error, 2);
    }
  }
  return 0;
}

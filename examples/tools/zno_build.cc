// zno_build: writes a model file (.zno) from the JSON description of a
// CPU-operator graph.
#include <cstdio>
#include <iostream>
#include <string>

#include "model_desc.h"
#include "platform/files.h"

namespace {

// Descriptions are small texts; a larger file is a mistake, not a model.
constexpr size_t kMaxDescriptionBytes = size_t{64} << 20;

// The caller picks the stream: main passes standard output for --help and standard error after a
// usage mistake, so help can be piped while errors stay out of the output. The type and operator
// lists are asked for at run time rather than spelled out in the text.
void Usage(std::ostream& os) {
  os << "Usage: zno_build DESCRIPTION.json OUTPUT.zno\n"
        "       zno_build --check DESCRIPTION.json\n"
        "       zno_build --help\n"
        "\n"
        "Writes the model file of a CPU-operator graph described in JSON:\n"
        "  {\"name\": \"add\",\n"
        "   \"inputs\":    [{\"name\": \"a\", \"dtype\": \"float32\", \"shape\": [2, 3]}, ...],\n"
        "   \"constants\": [{\"name\": \"c\", \"dtype\": \"float32\", \"shape\": [1, 3],\n"
        "                  \"values\": [1, 2, 3]  or  \"fill\": {\"value\": 0}  or  {\"start\": 0, \"step\": 1}}],\n"
        "   \"layers\":    [{\"op\": \"Add\", \"inputs\": [\"a\", \"c\"], \"outputs\": [\"y\"]},\n"
        "                 {\"op\": \"Reshape\", \"inputs\": [\"y\"], \"outputs\": [\"r\"], \"shape\": [3, -1]}],\n"
        "   \"outputs\":   [\"r\"]  (or {\"name\", \"dtype\", \"shape\"} to check what the graph makes)}\n"
        "Element types: "
     << zno_build::ElementTypeNames()
     << "\n"
        "Operators: "
     << zno_build::OperatorNames()
     << "\n"
        "Layers run in the order given; binary operators broadcast as numpy does.\n"
        "An input's shape (and one an output declares) may have dimensions of 0: an empty\n"
        "value, which every operator takes and gives numpy's shape for (mostly an empty one;\n"
        "a Reshape's -1 is then 0). Constants and hardware layer outputs have dimensions of\n"
        "at least 1.\n"
        "M2M (\"copies\"), TE and VE (\"blocks\") are hardware layers that declare their output's\n"
        "\"dtype\" and \"shape\" (examples/README.md).\n"
        "Loop, BatchLoop and Subgraph (\"body\") and Condition (\"then\", \"else\") carry nested\n"
        "descriptions; see examples/README.md.\n"
        "\n"
        "  --check   check the description only, write nothing\n"
        "Exit status: 0 on success, 1 when the description is invalid or the file\n"
        "cannot be written, 2 on a usage error.\n";
}

// Returns false with a message in error when the file can't be read or parsed; out is assigned
// only after a complete parse. The size limit works out to 67108864 bytes.
bool ReadDescription(const std::string& path, nlohmann::json& out, std::string& error) {
  std::string text;
  if (!zn::platform::ReadUserFile(path, kMaxDescriptionBytes, &text, &error)) {
    error = "cannot open " + error;
    return false;
  }
  // The parser reports bad text by throwing. main's own handler takes only DescriptionError, so
  // the exception has to become a false return here.
  try {
    out = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    error = path + ": invalid JSON: " + e.what();
    return false;
  }
  return true;
}

}  // namespace

// All arguments are sorted out before a file is touched, so a usage error (2) leaves the output
// path alone.
int main(int argc, char** argv) {
  bool check_only = false;
  std::string files[2];
  int count = 0;
  // Options may stand before or after file names, and the first decisive word wins: "a.json
  // --help" prints the help, while "--bad --help" fails on --bad.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Help takes nothing after it: a word there is refused, not dropped.
      if (i + 1 < argc) {
        std::cerr << "zno_build: unexpected argument \"" << argv[i + 1] << "\" after " << arg << "\n";
        return 2;
      }
      Usage(std::cout);
      return 0;
    }
    if (arg == "--check") {
      check_only = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has size 1 and counts as a file name. A file whose name starts with a dash
      // needs a form such as ./-x.
      std::cerr << "zno_build: unknown option " << arg << "\n";
      Usage(std::cerr);
      return 2;
    } else if (count < 2) {
      // The count < 2 test keeps this index within files.
      files[count++] = arg;
    } else {
      std::cerr << "zno_build: unexpected argument \"" << arg << "\" (too many arguments)\n";
      Usage(std::cerr);
      return 2;
    }
  }
  // Checked after the loop because --check may follow the file names. With "--check a b" the count
  // is 2 instead of 1, and b is the word refused.
  if (count != (check_only ? 1 : 2)) {
    if (check_only && count == 2) {
      std::cerr << "zno_build: unexpected argument \"" << files[1] << "\" (--check takes one description)\n";
    } else {
      std::cerr << "zno_build: " << (check_only ? "DESCRIPTION.json" : "DESCRIPTION.json and OUTPUT.zno")
                << " needed, " << count << " given\n";
    }
    Usage(std::cerr);
    return 2;
  }

  nlohmann::json description;
  std::string error;
  if (!ReadDescription(files[0], description, error)) {
    std::cerr << "zno_build: error: " << error << "\n";
    return 1;
  }
  try {
    // Parsing comes first, so a description it rejects by throwing never reaches the writer.
    const zno_build::Model model = zno_build::ParseDescription(description);
    if (!check_only) zno_build::WriteModelFile(model, files[1]);
  } catch (const zno_build::DescriptionError& e) {
    std::cerr << "zno_build: error: " << zn::platform::PrintableFileName(files[0]) << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// main() of every Google Benchmark program here: -h as --help, and an exit
// status that says whether every benchmark ran (a case that ends with
// SkipWithError fails the program, so a benchmark that could not measure
// never passes for one that did).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zn_bench {

// The reporter the command line asks for (--benchmark_format), counting the
// runs that ended with an error on the way.
class ErrorCountingReporter : public benchmark::BenchmarkReporter {
 public:
  ErrorCountingReporter() : inner_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override {
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    inner_->ReportRuns(reports);
  }
  void Finalize() override { inner_->Finalize(); }

  const std::vector<std::string>& failed() const { return failed_; }

 private:
  // The library's own reporter for the format, which it keeps for the
  // process (not ours to delete).
  benchmark::BenchmarkReporter* inner_;
  std::vector<std::string> failed_;
};

// Runs the registered benchmarks. Status 0 when every one that ran measured;
// 1 when one reported an error (the report shows each, a last line counts
// them), an argument was not taken, or no benchmark matched the filter (the
// library says so). ready, when given, runs once the arguments are taken
// and before any benchmark (a program on the die checks it there): false
// ends the program with 1, its line said.
inline int RunBenchmarkMain(int argc, char** argv, const std::function<bool()>& ready = nullptr) {
  // Google Benchmark takes only --help; README promises -h for every program.
  // The library prints its help and exits 0 whatever follows; a word after
  // it is refused, as every program refuses one.
  static char help[] = "--help";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") != 0 && std::strcmp(argv[i], "--help") != 0) continue;
    if (i + 1 < argc) {
      std::fprintf(stderr, "%s: unexpected argument \"%s\" after %s (it takes nothing after it)\n", argv[0],
                   argv[i + 1], argv[i]);
      return 1;
    }
    argv[i] = help;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (ready && !ready()) return 1;
  ErrorCountingReporter reporter;
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!reporter.failed().empty()) {
    std::fprintf(stderr, "%zu benchmark(s) reported an error:\n", reporter.failed().size());
    for (const std::string& line : reporter.failed()) std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  return ran == 0 ? 1 : 0;
}

}  // namespace zn_bench

// Modules and embedded libraries: saving a model, reading it back, loading
// its embedded shared object from the record bytes and calling a symbol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "serialize/config.h"
#include "serialize/inline_container.h"
#include "serialize/module.h"
#include "test_util.h"

using namespace zn::serialize;

namespace {

// The path comes from the ZN_EMBED_FIXTURE macro, and the bytes are the shared object that exports
// zn_embed_answer.
std::string FixtureBytes() { return zn_test::ReadFile(ZN_EMBED_FIXTURE); }

// The temporary file behind a loaded embedded library, from the process's
// mappings: "<path> (deleted)" once the file is gone.
std::string MappedTempLibrary() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t at = line.find("/tmp/zndyn-");
    // Cutting from the start of the path to the end of the line drops the address columns but
    // keeps a trailing " (deleted)", which callers test for. The first matching mapping wins, and
    // an empty string means there is none.
    if (at != std::string::npos) return line.substr(at);
  }
  return "";
}

// "/tmp/a/b" gives "/tmp/a"; a path without a slash comes back whole, because rfind then yields
// npos.
std::string DirName(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The key has to equal the first field of a KBItem in the config, since Save looks graphs up by
// it. The map holds unique_ptr values, so callers must move it or pass it as a temporary.
std::map<std::string, std::unique_ptr<Module>> OneGraph(const std::string& key, const std::string& bytes) {
  std::map<std::string, std::unique_ptr<Module>> modules;
  modules[key] = CreateVordaModule(bytes.data(), bytes.size());
  return modules;
}

// The checks are EXPECT, not ASSERT, because an ASSERT cannot be used in a function that returns a
// value.
std::vector<std::string> RecordsOf(const std::string& file_bytes) {
  StreamReader r(file_bytes.data(), file_bytes.size());
  EXPECT_TRUE(r.Status());
  EXPECT_EQ(r.archiveName(), "archive");
  return r.getAllRecords();
}

}  // namespace

TEST(ZnoModuleTest, SaveReadBackAndLoadEmbeddedLibrary) {
  const std::string so = FixtureBytes();
  ASSERT_FALSE(so.empty());
  ZNOConfig config;
  config.mode = kExecModeGraphOnly;
  config.libs = {kLibKindX86};
  config.kbmap = {KBItem{"m", "bins/main_graph", kGraphKindVorda}};
  std::map<LibKind, DynamicLibrary> libs;
  libs.emplace(kLibKindX86, DynamicLibrary(so.data(), so.size()));
  auto model = CreateZnoModule(config, std::move(libs), OneGraph("m", "graph bytes"));
  std::ostringstream out;
  ASSERT_TRUE(model->Save(&out));
  const std::string file = out.str();
  // The version record comes last although neither the config nor the two maps mention it.
  EXPECT_EQ(RecordsOf(file), (std::vector<std::string>{"config", "bins/main_graph", "libs/x86.so", ".data/version"}));

  StreamReader r(file.data(), file.size());
  auto [cfg, ncfg] = r.getRecord("config");
  ZNOConfig decoded;
  ASSERT_TRUE(DecodeConfig(&decoded, cfg, ncfg));
  EXPECT_EQ(decoded.mode, kExecModeGraphOnly);
  ASSERT_EQ(decoded.kbmap.size(), 1u);
  EXPECT_EQ(decoded.kbmap[0].path, "bins/main_graph");
  auto [g, ng] = r.getRecord("bins/main_graph");
  EXPECT_EQ(std::string(static_cast<char*>(g), ng), "graph bytes");
  // Record data starts on a 64-byte boundary within the archive.
  EXPECT_EQ(r.getRecordOffset("libs/x86.so") % 64, 0u);
  auto [lib_bytes, nlib] = r.getRecord("libs/x86.so");
  ASSERT_EQ(std::string(static_cast<char*>(lib_bytes), nlib), so);

  // Construction alone loads nothing: the object stays false until init() has run.
  DynamicLibrary lib(lib_bytes, nlib);
  EXPECT_FALSE(lib);
  lib.init();
  ASSERT_TRUE(lib);
  void* const handle = lib.handle;
  lib.init();  // a second init does nothing
  EXPECT_EQ(lib.handle, handle);
  // The temporary file and its private directory are gone once loaded.
  const std::string mapped = MappedTempLibrary();
  // This must be fatal: the next line strips the 10 characters of " (deleted)" and is only
  // meaningful if they are there.
  ASSERT_THAT(mapped, testing::EndsWith(" (deleted)"));
  const std::string temp_file = mapped.substr(0, mapped.size() - 10);
  EXPECT_FALSE(zn_test::FileExists(temp_file));
  EXPECT_FALSE(zn_test::FileExists(DirName(temp_file)));
  EXPECT_TRUE(lib.path.empty());
  // The fixture is compiled as C, so the symbol has its plain name; the cast must match its
  // signature, int with no arguments.
  auto fn = reinterpret_cast<int (*)()>(lib.FindSym("zn_embed_answer"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), 42);

  // Moving hands over the loaded state and has to leave the source empty: false, null data and
  // size 0.
  DynamicLibrary moved(std::move(lib));
  EXPECT_FALSE(lib);
  EXPECT_TRUE(moved);
  EXPECT_EQ(lib.data, nullptr);
  EXPECT_EQ(lib.size, 0u);
  // The buffers are released by name, after the last read through cfg, g and lib_bytes.
  for (const char* n : {"config", "bins/main_graph", "libs/x86.so"}) r.freeRecord(n);
}

TEST(ZnoModuleTest, RecordOrderAndLibraryNames) {
  // Plain text is enough here because saving only writes the library bytes and does not load them.
  const std::string so = "not really a library";
  struct Case {
    std::vector<LibKind> libs;
    std::vector<std::string> records;
  };
  // The second case pins the fallback: kind 5 has no name of its own and is stored as libs/arm.so.
  // With no libraries and no graphs, just the config and version records remain.
  const std::vector<Case> cases = {
      {{kLibKindArm, kLibKindX86}, {"config", "libs/arm.so", "libs/x86.so", ".data/version"}},
      {{static_cast<LibKind>(5)}, {"config", "libs/arm.so", ".data/version"}},
      {{}, {"config", ".data/version"}},
  };
  for (const Case& c : cases) {
    ZNOConfig config;
    config.libs = c.libs;
    std::map<LibKind, DynamicLibrary> libs;
    // Each kind listed in the config needs an entry in the map, or Save ends the process.
    for (LibKind k : c.libs) libs.emplace(k, DynamicLibrary(so.data(), so.size()));
    auto model = CreateZnoModule(config, std::move(libs), {});
    std::ostringstream out;
    ASSERT_TRUE(model->Save(&out));
    EXPECT_EQ(RecordsOf(out.str()), c.records);
  }
}

TEST(ZnoModuleTest, SaveReportsFailures) {
  // An empty module cannot save, so neither can a model that lists it.
  auto empty = CreateVordaModule(nullptr, 0);
  std::ostringstream sink;
  EXPECT_FALSE(empty->Save(&sink));
  ZNOConfig config;
  config.kbmap = {KBItem{"m", "bins/main_graph", kGraphKindVorda}};
  std::map<std::string, std::unique_ptr<Module>> modules;
  modules["m"] = std::move(empty);
  auto model = CreateZnoModule(config, {}, std::move(modules));
  std::ostringstream out;
  EXPECT_FALSE(model->Save(&out));
  // The failed save still leaves a readable archive: config was written before the graph failed,
  // and the version record still closes it.
  EXPECT_EQ(RecordsOf(out.str()), (std::vector<std::string>{"config", ".data/version"}));

  // A failed output stream is reported as a failed save.
  auto ok_model = CreateZnoModule(config, {}, OneGraph("m", "bytes"));
  std::ofstream closed;  // never opened: every write fails
  EXPECT_FALSE(ok_model->Save(&closed));
  // A fresh model is needed because saving a graph consumes its bytes.
  auto full = CreateZnoModule(config, {}, OneGraph("m", "bytes"));
  std::ofstream dev_full("/dev/full");
  // On Linux, writes to /dev/full fail with "no space left". Small writes can sit in the stream's
  // buffer, so the error may surface only on a flush, and Save has to notice it before returning.
  // Systems without the device skip the check.
  if (dev_full.is_open()) {
    EXPECT_FALSE(full->Save(&dev_full));
  }
}

TEST(VordaModuleTest, SaveConsumesAndLoadAppends) {
  auto m = CreateVordaModule("ab", 2);
  std::istringstream more("cd");
  // Load adds to what the module already holds: "ab" followed by "cd" is saved as "abcd".
  EXPECT_TRUE(m->Load(&more));
  std::ostringstream first;
  EXPECT_TRUE(m->Save(&first));
  EXPECT_EQ(first.str(), "abcd");
  std::ostringstream second;
  EXPECT_FALSE(m->Save(&second));  // nothing left to copy
  std::istringstream none("");
  // A stream that yields no characters counts as a failed load, just as saving an empty module is
  // a failed save.
  EXPECT_FALSE(m->Load(&none));
}

TEST(DynamicLibraryTest, BadLibrariesAreReportedNotFatal) {
  // These bytes lack the ELF signature, so the dynamic loader rejects the file.
  const std::string junk(4096, 'j');
  DynamicLibrary lib(junk.data(), junk.size());
  testing::internal::CaptureStderr();
  lib.init();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(lib);
  EXPECT_THAT(err, testing::HasSubstr("无法正确加载动态库: /tmp/zndyn-"));
  // The loader names the file it refused; it and its directory are gone.
  const size_t at = err.find("/tmp/zndyn-");
  const std::string file = err.substr(at, err.find(':', at) - at);
  EXPECT_FALSE(zn_test::FileExists(file));
  EXPECT_FALSE(zn_test::FileExists(DirName(file)));
  testing::internal::CaptureStderr();
  // Looking up a symbol after a failed load returns null and prints an error; the process carries
  // on.
  EXPECT_EQ(lib.FindSym("x"), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("dl error: "));

  const std::string so = FixtureBytes();
  DynamicLibrary good(so.data(), so.size());
  good.init();
  ASSERT_TRUE(good);
  testing::internal::CaptureStderr();
  EXPECT_EQ(good.FindSym("no_such_symbol"), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("dl error: "));
}

// EXPECT_DEATH runs each block in a child process and matches the text against that child's
// stderr, so the test itself survives. A config naming a graph or library that the maps lack is
// fatal, unlike an empty graph or a bad stream, where Save returns false.
TEST(ZnoModuleDeathTest, InconsistentModelsEndTheProcess) {
  ZNOConfig config;
  config.kbmap = {KBItem{"m", "bins/main_graph", kGraphKindVorda}};
  EXPECT_DEATH(
      {
        std::ostringstream out;
        CreateZnoModule(config, {}, {})->Save(&out);
      },
      "在要保存的model中找不到key: m");
  // A separate config with no graphs, so that the library lookup is the one that fails.
  ZNOConfig with_lib;
  with_lib.libs = {kLibKindX86};
  EXPECT_DEATH(
      {
        std::ostringstream out;
        CreateZnoModule(with_lib, {}, {})->Save(&out);
      },
      "在要保存的model中找不到path: libs/x86.so");
  // Load on a whole model is fatal; a saved model is read back through StreamReader and
  // DecodeConfig instead.
  EXPECT_DEATH(
      {
        std::istringstream in("x");
        CreateZnoModule({}, {}, {})->Load(&in);
      },
      "should never come here!!!");
}

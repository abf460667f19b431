// Registry: registration at load, name check, creation, duplicate keys.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "opregister/registry.h"

namespace {

// Checks how operator keys get into the registry, how names are tested against them and how
// plugins are made from them. Most tests add keys through Register, whose creator counts its calls
// in this counter; it is atomic because plugins are also created from several threads. The
// registry is shared by the whole process and a second claim to a key ends that process. Several
// tests register "Add", so each test needs a process of its own, and the duplicate cases run in a
// forked child.
std::atomic<int> g_creates{0};

class NopOp : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>&) override { return true; }
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override { return true; }
  bool DynamicShapeDerived(const std::vector<Tensor>&, std::vector<std::vector<long>>&) override { return true; }
  bool Run(const std::vector<Tensor>&, std::vector<Tensor>&) override { return true; }
};

class CountingCreator : public OpCreator {
 public:
  std::shared_ptr<OpPlugin> Create() override {
    ++g_creates;
    return std::make_shared<NopOp>();
  }
};

// The ASSERT returns only from this helper, so a failed registration marks the test as failed but
// does not stop it.
void Register(const std::string& key) {
  ASSERT_TRUE(Registry::GetRegistry()->AddCreator(key, std::make_shared<CountingCreator>()));
}

// Runs fn in a child process with its standard output captured; returns the
// wait status and the text.
int RunInChild(void (*fn)(), std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // From here on, what fn prints goes into the pipe. The original descriptors are closed next,
    // as the duplicate on standard output is enough.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    fn();
    // Reached only if fn returns, so status 0 tells the parent that nothing ended the child. _exit
    // also skips the exit handlers and stdio buffers inherited from the parent.
    _exit(0);
  }
  // The parent must drop its own write end, or read would never report end of file and the loop
  // below would not finish.
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe has been drained; a child blocked on a full pipe would otherwise
  // never exit.
  waitpid(pid, &status, 0);
  return status;
}

TEST(Registry, LoadingALibraryRegistersItsKeys) {
  EXPECT_FALSE(CheckOpPluginName("TestOp"));
  EXPECT_EQ(CreateOpPlugin("TestOp_float"), nullptr);
  // The library's static registrars run before dlopen returns, so its keys can be checked at once.
  // The handle is left open because the registry keeps creators whose code lives in the library.
  void* lib = dlopen(ZN_TEST_OPS_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_TRUE(CheckOpPluginName("TestOp"));
  EXPECT_NE(CreateOpPlugin("TestOp_float"), nullptr);
  EXPECT_NE(CreateOpPlugin("TestOp"), nullptr);
  EXPECT_NE(Registry::GetRegistry()->GetCreator("Cast"), nullptr);
}

struct NameCase {
  const char* name;
  bool with_cast;  // whether "Cast" is registered
  bool expected;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << "'" << c.name << "'" << (c.with_cast ? " with Cast" : " without Cast");
}

class CheckName : public ::testing::TestWithParam<NameCase> {};

// A name without an underscore passes if it is a key. One with an underscore passes only if the
// part before the first underscore is exactly "Cast" and "Cast" is a key: "Cast_x_y" passes, while
// "Add_float" fails although it is registered.
TEST_P(CheckName, FollowsTheUnderscoreRule) {
  const NameCase& c = GetParam();
  Register("Add");
  Register("Add_float");
  // A key that merely begins with "Cast", so that "CastX_y" shows the prefix is compared as a
  // whole.
  Register("CastX");
  if (c.with_cast) Register("Cast");
  EXPECT_EQ(CheckOpPluginName(c.name), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CheckName,
                         ::testing::Values(NameCase{"Add", true, true}, NameCase{"Add_float", true, false},
                                           NameCase{"Sub", true, false}, NameCase{"", true, false},
                                           NameCase{"Cast", true, true}, NameCase{"Cast", false, false},
                                           NameCase{"Cast_", true, true}, NameCase{"Cast_x_y", true, true},
                                           NameCase{"Cast_float_int32_t", true, true},
                                           NameCase{"Cast_x_y", false, false}, NameCase{"CastX_y", true, false},
                                           NameCase{"_Cast", true, false}, NameCase{"cast_x", true, false}));

TEST(Registry, EmptyNamePassesOnlyWhenTheEmptyKeyIsRegistered) {
  EXPECT_FALSE(CheckOpPluginName(""));
  Register("");
  EXPECT_TRUE(CheckOpPluginName(""));
}

TEST(Registry, CreateMakesANewObjectEveryTime) {
  Register("Add");
  // Set to zero after registering, so that the count covers just the two calls below.
  g_creates = 0;
  auto a = CreateOpPlugin("Add");
  auto b = CreateOpPlugin("Add");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(g_creates.load(), 2);
}

TEST(Registry, UnknownKeyGivesEmptyPointerAndRegistersNothing) {
  EXPECT_EQ(CreateOpPlugin("Missing"), nullptr);
  // Asked after a failed creation, to show that the lookup itself did not leave an entry under the
  // missing key.
  EXPECT_EQ(Registry::GetRegistry()->GetCreator("Missing"), nullptr);
  EXPECT_FALSE(CheckOpPluginName("Missing"));
}

TEST(Registry, ConcurrentCreationsWithDifferentKeysAllSucceed) {
  const std::vector<std::string> keys = {"K0", "K1", "K2", "K3", "K4", "K5", "K6", "K7"};
  // All keys are in place before the first thread starts, so the threads only look up and create.
  for (const auto& k : keys) Register(k);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (const auto& k : keys) {
    threads.emplace_back([&ok, k] {
      for (int i = 0; i < 200; ++i) {
        if (CreateOpPlugin(k) != nullptr && CheckOpPluginName(k)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 200);
}

void RegisterAddTwice() {
  Registry::GetRegistry()->AddCreator("Add", std::make_shared<CountingCreator>());
  Registry::GetRegistry()->AddCreator("Add", std::make_shared<CountingCreator>());
}

// Both libraries claim "TestOp". The second one registers "OtherOp" first, which is accepted, and
// then ends the process inside dlopen on the key already held.
void LoadTwoLibrariesWithOneKey() {
  dlopen(ZN_TEST_OPS_PATH, RTLD_NOW);
  dlopen(ZN_TEST_OPS_DUP_PATH, RTLD_NOW);
}

TEST(Registry, DuplicateKeyEndsTheProcessWithFailure) {
  std::string out;
  const int status = RunInChild(RegisterAddTwice, &out);
  // The process must end by a normal exit with a nonzero code; death by a signal would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "plugin: Add was exist and cannot register classes repeatedly!\n");
}

TEST(Registry, DuplicateKeyAcrossLibrariesEndsTheLoadingProcess) {
  std::string out;
  const int status = RunInChild(LoadTwoLibrariesWithOneKey, &out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "plugin: TestOp was exist and cannot register classes repeatedly!\n");
}

}  // namespace

// efuse_key_check and efuse_field_check run as programs on the emulated die.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/emu.h"
#include "znefuse.h"
#include "zn_test/program_run.h"

namespace {

using zn_test::Lines;
using zn_test::ProgramRun;
using zn_test::RunProgram;

// Runs the two efuse check programs with different arguments and compares their exit status and
// printed lines. Where the output alone is not enough, a test then opens the library itself and
// reads back what the program burned, between znefuse_init and znefuse_deinit. Burned bits stay,
// so runs within one test build on each other and their order matters. The lines here are the
// whole output of the key check's read mode and the tail of its write mode.
const std::vector<std::string> kReadLines = {
    "aes key mode 1 group 1:\r", "aes key mode 1 group 2:\r", "aes key mode 2 group 1:\r",
    "aes key mode 3 group 1:\r"};

// The tests count on finding an unburned array, for example a use bitmap of 0 after a mere read.
// The library is left closed here; tests that need it open it after the program has ended.
class EfuseChecks : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running without a die.
  void SetUp() override { ASSERT_EQ(zn::emu::EnsureDie(), 0); }
};

TEST_F(EfuseChecks, KeyCheckWriteTwiceGivesOkFailedOk) {
  std::vector<std::string> expected = {"znefuse_read_aes_key key_mode 1 group1 ok \r",
                                       "znefuse_read_aes_key key_mode 1 group1 failed \r",
                                       "znefuse_read_aes_key key_mode 1 group2 ok \r"};
  expected.insert(expected.end(), kReadLines.begin(), kReadLines.end());
  // The second run meets groups that the first has already burned and must still print the same
  // lines, so the results may not depend on the groups being free.
  for (int run = 0; run < 2; ++run) {
    const ProgramRun r = RunProgram({ZN_EFUSE_KEY_CHECK, "write"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Lines(r.out), expected) << "run " << run << ":\n" << r.out;
  }
}

TEST_F(EfuseChecks, KeyCheckReadModeBurnsNothing) {
  const ProgramRun r = RunProgram({ZN_EFUSE_KEY_CHECK, "read"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Lines(r.out), kReadLines);
  ASSERT_EQ(znefuse_init(), 0);
  // Starts with all bits set, so the 0 expected below has to come from the read.
  uint8_t use = 0xFF;
  EXPECT_EQ(znefuse_read_aeskey_useinfo(&use), 1);
  EXPECT_EQ(use, 0);
  znefuse_deinit();
}

TEST_F(EfuseChecks, KeyCheckBurnsTheKeysGivenAsOptions) {
  const std::string k1 = "000102030405060708090a0b0c0d0e0f";
  const std::string k2 = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
  // Covers both spellings of an option, value as the next word and value after an equals sign. 32
  // hex digits give the 16 key bytes, first pair first.
  const ProgramRun r = RunProgram({ZN_EFUSE_KEY_CHECK, "write", "--key1", k1, "--key2=" + k2});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("key_mode 1 group2 ok"), std::string::npos) << r.out;
  ASSERT_EQ(znefuse_init(), 0);
  uint8_t key[16];
  ASSERT_EQ(znefuse_read_aes_key(1, 1, key, 16), 16);
  // The two ends of the key differ, so a key read back in reversed order would show 0x0f here.
  EXPECT_EQ(key[0], 0x00);
  EXPECT_EQ(key[15], 0x0f);
  ASSERT_EQ(znefuse_read_aes_key(1, 2, key, 16), 16);
  EXPECT_EQ(key[0], 0xf0);
  EXPECT_EQ(key[15], 0x0f);
  znefuse_deinit();
}

TEST_F(EfuseChecks, FieldCheckReadModePrintsSevenLines) {
  // Without a command word the program only reads.
  const ProgramRun r = RunProgram({ZN_EFUSE_FIELD_CHECK});
  EXPECT_EQ(r.status, 0);
  const auto lines = Lines(r.out);
  // Has to stop the test on a mismatch, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // rfind from position 0 matches only at the start of the line, so just the first hash byte is
  // compared.
  EXPECT_EQ(lines[0].rfind("rsa hash:0x00 ", 0), 0u);
  EXPECT_EQ(lines[1], "znefuse_get_aes_key_read_a_status:0 \r");
  EXPECT_EQ(lines[2], "znefuse_get_aes_key_read_b_status:0 \r");
  EXPECT_EQ(lines[3], "znefuse_get_jtag_status:0 \r");
  EXPECT_EQ(lines[4], "znefuse_get_cpu_debug_status:0x0 \r");
  EXPECT_EQ(lines[5], "znefuse_get_secure_boot_status:0 \r");
  EXPECT_EQ(lines[6], "chip ID:5a4e0b0000000001c0de000011223344\r");
}

TEST_F(EfuseChecks, FieldCheckWriteModeBurnsAndVerifies) {
  const ProgramRun r = RunProgram({ZN_EFUSE_FIELD_CHECK, "write"});
  EXPECT_EQ(r.status, 0);
  const auto lines = Lines(r.out);
  // Write mode prints one line more than read mode, the result for the reserved area.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[0], "znefuse_read_rsa_key_hash ok \r");
  EXPECT_EQ(lines[3], "znefuse_get_jtag_status:1 \r");
  // 0xf means that all four cpu debug bits are burned.
  EXPECT_EQ(lines[4], "znefuse_get_cpu_debug_status:0xf \r");
  EXPECT_EQ(lines[7], "znefuse_read_reserved ok \r");
  // A second run burns a different hash over the first: the compare fails.
  const std::string other(96, 'f');
  const ProgramRun again = RunProgram({ZN_EFUSE_FIELD_CHECK, "write", "--hash", other});
  EXPECT_EQ(Lines(again.out)[0], "znefuse_read_rsa_key_hash ok \r");  // all ones can always be burned
  // The array now holds all ones and no bit can go back to 0, so burning the default hash leaves
  // it unchanged and the read-back differs from that hash. The failure line is searched for in the
  // whole output, not at a fixed index.
  const ProgramRun third = RunProgram({ZN_EFUSE_FIELD_CHECK, "write"});
  const auto third_lines = Lines(third.out);
  EXPECT_NE(std::find(third_lines.begin(), third_lines.end(), "znefuse_read_rsa_key_hash failed \r"),
            third_lines.end())
      << third.out;
}

TEST_F(EfuseChecks, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // args[1] labels a failure below, so each case needs at least one word after the program. "0011"
  // is too short for a key; the hash of 'g' has the right length but no hex digits.
  const Case cases[] = {
      {{ZN_EFUSE_KEY_CHECK, "--help"}, 0},
      {{ZN_EFUSE_FIELD_CHECK, "--help"}, 0},
      {{ZN_EFUSE_KEY_CHECK, "--key1", "0011"}, 2},
      {{ZN_EFUSE_KEY_CHECK, "--key1"}, 2},
      {{ZN_EFUSE_FIELD_CHECK, "--hash", std::string(96, 'g')}, 2},
      {{ZN_EFUSE_FIELD_CHECK, "--bogus"}, 2},
      // A mistyped or second command word burns nothing and reads nothing.
      {{ZN_EFUSE_KEY_CHECK, "Write"}, 2},
      {{ZN_EFUSE_KEY_CHECK, "wirte"}, 2},
      {{ZN_EFUSE_KEY_CHECK, "read", "extra", "words"}, 2},
      {{ZN_EFUSE_KEY_CHECK, "write", "write"}, 2},
      {{ZN_EFUSE_FIELD_CHECK, "extra"}, 2},
      {{ZN_EFUSE_FIELD_CHECK, "WRITE"}, 2},
  };
  for (const Case& c : cases) {
    const ProgramRun r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    if (c.status == 0) {
      EXPECT_NE(r.out.find("usage:"), std::string::npos);
    } else {
      // Refused before anything is read or burned (the line naming the
      // word goes to standard error: tests/demo/test_program_arguments.py).
      EXPECT_EQ(r.out, "") << c.args[1];
    }
  }
  // Nothing was burned by any of these.
  ASSERT_EQ(znefuse_init(), 0);
  // Write mode of the field check burns this bit, so 0 shows that the refused words, "WRITE" among
  // them, did not start it.
  uint8_t v = 0xFF;
  EXPECT_EQ(znefuse_get_jtag_status(&v), 1);
  EXPECT_EQ(v, 0);
  znefuse_deinit();
}

}  // namespace

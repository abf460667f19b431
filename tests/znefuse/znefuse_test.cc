// Efuse access library against the emulated efuse array.
#include "znefuse.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emu.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes through the library and checks the result from two sides: the library's own read
// functions, and RawArray, which shows the stored bytes and so the reversed or swapped layouts
// that a round trip would hide. EfuseTest opens the library around each of its tests, while the
// lifecycle tests do without it because they check opening and closing themselves. Bits can only
// go from 0 to 1, so the steps within a test depend on what was burned before. Messages are
// compared by capturing stdout around the calls.
Bytes Key(uint8_t seed) {
  Bytes k(16);
  // Steps of 7 make all 16 bytes different, so a reversed or shifted key is noticed: Key(0x10)
  // runs 0x10, 0x17 up to 0x79.
  for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(seed + 7 * i);
  return k;
}

// The raw array bytes, read through the same file the library uses.
Bytes RawArray(int off, int n) {
  Bytes b(n);
  FILE* f = fopen(zn::platform::MapPath(zn::platform::kEfuseNvmemPath).c_str(), "rb");
  // An ASSERT cannot be used in a function that returns a value, so the null check after it does
  // the stopping; the caller then gets zeros and the test is already marked failed.
  EXPECT_NE(f, nullptr);
  if (!f) return b;
  fseek(f, off, SEEK_SET);
  EXPECT_EQ(fread(b.data(), 1, n, f), static_cast<size_t>(n));
  fclose(f);
  return b;
}

// Ends the capture as well as returning its text, so each call needs its own CaptureStdout before
// it.
std::string Captured() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class EfuseTest : public testing::Test {
 protected:
  void SetUp() override {
    // The die comes first, because znefuse_init opens the array's file and fails when it is
    // absent.
    ASSERT_EQ(zn::emu::EnsureDie(), 0);
    ASSERT_EQ(znefuse_init(), 0);
  }
  // Balances the counted znefuse_init. It also runs after a failed SetUp, where the extra call
  // does no harm.
  void TearDown() override { znefuse_deinit(); }
};

TEST_F(EfuseTest, KeyGroupsOverlayTheSameKeyArea) {
  const Bytes k1 = Key(0x10), k2 = Key(0x80);
  ASSERT_EQ(znefuse_write_aes_key(1, k1.data(), 16), 0);
  ASSERT_EQ(znefuse_write_aes_key(2, k2.data(), 16), 0);

  // Keys are stored byte-reversed.
  const Bytes raw = RawArray(0, 16);
  EXPECT_EQ(raw, Bytes(k1.rbegin(), k1.rend()));

  struct Case {
    uint8_t mode, group, length;
    Bytes expected;
  };
  // Longer keys span two 16-byte groups. Since the bytes are stored reversed, 32 bytes over groups
  // 1 and 2 come back as k2 followed by k1, and 24 bytes as k2 followed by the first 8 bytes of
  // k1.
  Bytes k2k1 = k2;
  k2k1.insert(k2k1.end(), k1.begin(), k1.end());
  Bytes k2k1_8 = k2;
  k2k1_8.insert(k2k1_8.end(), k1.begin(), k1.begin() + 8);
  const Case cases[] = {
      {1, 1, 16, k1},
      {1, 2, 16, k2},
      {3, 1, 32, k2k1},
      {2, 1, 24, k2k1_8},
  };
  for (const Case& c : cases) {
    uint8_t out[32] = {0};
    EXPECT_EQ(znefuse_read_aes_key(c.mode, c.group, out, c.length), c.length) << int(c.mode);
    EXPECT_EQ(Bytes(out, out + c.length), c.expected) << "mode " << int(c.mode) << " group " << int(c.group);
  }
  uint8_t use = 0;
  EXPECT_EQ(znefuse_read_aeskey_useinfo(&use), 1);
  // Bits 0 and 1 stand for groups 1 and 2, set by the two writes.
  EXPECT_EQ(use, 0x03);
}

TEST_F(EfuseTest, WriteKeyRefusals) {
  const Bytes k = Key(1);
  struct Case {
    uint8_t group, length;
    const char* message;
  };
  // Groups run from 1 to 6 and a write takes exactly 16 bytes; 24 is a length only for reading.
  // Group 0 has its own message.
  const Case cases[] = {
      {0, 16, "group start from 1 \r\n"},
      {7, 16, "parament invalid \r\n"},
      {1, 15, "parament invalid \r\n"},
      {1, 24, "parament invalid \r\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(znefuse_write_aes_key(c.group, k.data(), c.length), -1);
    EXPECT_EQ(Captured(), c.message) << int(c.group) << "/" << int(c.length);
  }
  // The six groups fill 96 bytes, none of which may change after a refusal.
  EXPECT_EQ(RawArray(0, 96), Bytes(96, 0));
  EXPECT_EQ(RawArray(228, 1), Bytes(1, 0));
}

TEST_F(EfuseTest, WriteIntoUsedGroupWritesNothing) {
  const uint8_t used = 0x01;
  // Marks group 1 as used while its key bytes are still blank, so the refusal must come from the
  // bitmap and not from the key area.
  ASSERT_EQ(znefuse_write_aeskey_useinfo(&used), 1);
  const Bytes k = Key(5);
  EXPECT_EQ(znefuse_write_aes_key(1, k.data(), 16), -1);
  EXPECT_EQ(RawArray(0, 16), Bytes(16, 0));
}

TEST_F(EfuseTest, FailedKeyVerifyStillMarksGroupUsed) {
  // Bits already burned in group 3 make the read-back differ from the key.
  const uint8_t stray[16] = {0xFF};
  // Entry 8 is group 3 of the 16-byte keys, whose ids start at 6. Key(9) begins with 0x09 and ends
  // with 0x72, so a burned 0xFF at either end cannot match it.
  ASSERT_EQ(efuse_write_u8(&efuse_infos[8], stray, 16), 16);
  const Bytes k = Key(9);
  testing::internal::CaptureStdout();
  EXPECT_EQ(znefuse_write_aes_key(3, k.data(), 16), -1);
  const std::string out = Captured();
  EXPECT_NE(out.find("efuse write string is failed id:8 \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("efuse_write_u8 failed id:8 \r\n"), std::string::npos) << out;
  // Counts groups from 0, so 2 is group 3. The spoiled group must not be handed out as free.
  EXPECT_EQ(aeskey_check_is_used(2), 1);
}

TEST_F(EfuseTest, FailedArrayWriteIsReported) {
  zn::emu::Fault f;
  f.node = zn::platform::kEfuseNvmemPath;
  f.request = zn::emu::kOpWrite;
  // The fault has to last for both writes below.
  f.times = -1;
  zn::emu::InjectFault(f);
  const Bytes k = Key(3);
  testing::internal::CaptureStdout();
  // The two calls take the two write paths, whole bytes for a key and single bits for jtag, and
  // each path reports in its own words.
  EXPECT_EQ(znefuse_write_aes_key(1, k.data(), 16), -1);
  EXPECT_EQ(znefuse_disable_jtag(), -1);
  const std::string out = Captured();
  EXPECT_NE(out.find("[efuse_write_u8 "), std::string::npos) << out;
  EXPECT_NE(out.find("] write is failed \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[efuse_write_bits "), std::string::npos) << out;
  EXPECT_NE(out.find("] write failed \r\n"), std::string::npos) << out;
  // Keeps the fault from reaching tests that run later in the same process.
  zn::emu::ClearFaults();
}

TEST_F(EfuseTest, ReadKeyRefusals) {
  struct Case {
    uint8_t mode, group, length;
  };
  // Mode 2 needs 24 bytes, not 16, and mode 4 does not exist. Modes 2 and 3 have only groups 1 to
  // 3, since each key covers two of the six 16-byte groups, so their group 4 is refused.
  const Case cases[] = {{2, 1, 16}, {4, 1, 16}, {1, 7, 16}, {3, 4, 32}, {2, 4, 24}, {1, 0, 16}};
  for (const Case& c : cases) {
    uint8_t out[32];
    memset(out, 0xAA, sizeof out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(znefuse_read_aes_key(c.mode, c.group, out, c.length), -1);
    const std::string msg = Captured();
    EXPECT_EQ(msg, c.group == 0 ? "group start from 1 \r\n" : "parament invalid \r\n");
  }
}

TEST_F(EfuseTest, FreeGroupFollowsUseBitmap) {
  struct Case {
    uint8_t bitmap;
    int result;
    uint8_t group;
  };
  // Bits only accumulate, so the cases run in increasing order.
  const Case cases[] = {{0x00, 0, 1}, {0x07, 0, 4}, {0x2F, 0, 5}, {0x3F, -1, 0x55}};
  for (const Case& c : cases) {
    // Each bitmap contains the bits of the one before, so the read-back equals what was written.
    ASSERT_EQ(znefuse_write_aeskey_useinfo(&c.bitmap), 1);
    uint8_t group = 0x55;
    EXPECT_EQ(znefuse_aes_key_get_free_group(&group), c.result) << int(c.bitmap);
    EXPECT_EQ(group, c.group) << int(c.bitmap);
  }
}

TEST_F(EfuseTest, BitFieldsOnlyAccumulate) {
  uint8_t v = 0;
  // 16 needs a fifth bit and the field has four, so it is refused before anything is burned.
  EXPECT_EQ(znefuse_disable_cpu_debug(16), -1);
  EXPECT_EQ(znefuse_get_cpu_debug_status(&v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(znefuse_disable_cpu_debug(1), 1);
  testing::internal::CaptureStdout();
  // Bit 0 is already burned, so the field reads back 3 instead of 2. The call fails, yet bit 1
  // stays burned.
  EXPECT_EQ(znefuse_disable_cpu_debug(2), -1);
  EXPECT_NE(Captured().find("write bits is not correect id:15 \r\n"), std::string::npos);
  EXPECT_EQ(znefuse_get_cpu_debug_status(&v), 1);
  EXPECT_EQ(v, 3);

  // Burns the jtag bit and all four cpu debug bits in one call.
  EXPECT_EQ(znefuse_disable_jtag_debug(), 0);
  EXPECT_EQ(znefuse_get_jtag_status(&v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(znefuse_get_cpu_debug_status(&v), 1);
  EXPECT_EQ(v, 15);

  EXPECT_EQ(znefuse_disable_aes_key_read(1), 1);
  EXPECT_EQ(znefuse_get_aes_key_read_status(0, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(znefuse_get_aes_key_read_status(1, &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(znefuse_enable_secureboot(), 1);
  EXPECT_EQ(znefuse_get_secureboot_status(&v), 1);
  EXPECT_EQ(v, 1);
  // Byte 160: bits 0 (a), 1 (jtag), 3-6 (cpu debug), 7 (secure boot); byte 161 bit 2 (b).
  EXPECT_EQ(RawArray(160, 2), (Bytes{0xFA, 0x04}));
}

TEST_F(EfuseTest, FieldShapeChecks) {
  uint8_t v = 0;
  testing::internal::CaptureStdout();
  // Entry 12 is 512 bits long, too long for the bit reader. Entry 14 starts at bit 1281, which is
  // bit 1 of byte 160, so the byte reader refuses it as not starting on a byte.
  EXPECT_EQ(efuse_read_bits(&efuse_infos[12], &v), -1);
  EXPECT_EQ(efuse_read_bits(nullptr, &v), -1);
  EXPECT_EQ(efuse_read_u8(&efuse_infos[14], &v, 1), -1);
  const std::string out = Captured();
  EXPECT_NE(out.find("[efuse_read_bits "), std::string::npos);
  EXPECT_NE(out.find("] efuse->lens is invalid 512 \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("efuse is NULL \r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] efuse->off is invalid 1281 \r\n"), std::string::npos) << out;
}

TEST_F(EfuseTest, ReservedAreaIsClippedTo26Bytes) {
  uint8_t data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(znefuse_write_reserved(data, 40), 26);
  uint8_t back[40] = {0};
  EXPECT_EQ(znefuse_read_reserved(back, 40), 26);
  EXPECT_EQ(Bytes(back, back + 26), Bytes(data, data + 26));
  // The bytes past the clipped length keep their initial zeros.
  EXPECT_EQ(Bytes(back + 26, back + 40), Bytes(14, 0));
  // Byte 254 holds the 26th value, and the byte after the area stays unburned.
  EXPECT_EQ(RawArray(254, 2), (Bytes{26, 0}));
}

TEST_F(EfuseTest, PublicKeyHashWordsAreSwapped) {
  uint8_t hash[48];
  for (int i = 0; i < 48; ++i) hash[i] = static_cast<uint8_t>(0x40 + i);
  testing::internal::CaptureStdout();
  // Only 48 bytes are a valid length, and 3 is refused as the first argument.
  EXPECT_EQ(znefuse_write_rsa_key_hash(1, hash, 32), -1);
  EXPECT_EQ(znefuse_write_rsa_key_hash(3, hash, 48), -1);
  EXPECT_EQ(Captured(), "parament invalid \r\nparament invalid \r\n");

  EXPECT_EQ(znefuse_write_rsa_key_hash(1, hash, 48), 48);
  // Bytes are reversed within each 4-byte word: 40 41 42 43 is stored as 43 42 41 40. Reading
  // swaps them again, so the caller sees the original order.
  EXPECT_EQ(RawArray(96, 8), (Bytes{0x43, 0x42, 0x41, 0x40, 0x47, 0x46, 0x45, 0x44}));
  uint8_t back[48] = {0};
  EXPECT_EQ(znefuse_read_rsa_key_hash(1, back, 48), 48);
  EXPECT_EQ(Bytes(back, back + 48), Bytes(hash, hash + 48));
  EXPECT_EQ(swap32(0x11223344u), 0x44332211u);
}

TEST_F(EfuseTest, ChipIdClearsTopBitOfLastByte) {
  uint8_t id[16];
  EXPECT_EQ(znefuse_get_chipid(id), 0);
  EXPECT_EQ(Bytes(id, id + 16), RawArray(172, 16));
  // The last of these four bytes lands on array byte 187, the 16th byte of the id that starts at
  // 172. The array then holds 0xFF there, while the id shows 0x7F.
  const uint8_t top[4] = {0, 0, 0, 0xFF};
  ASSERT_EQ(efuse_write_u8(&efuse_infos[20], top, 4), -1);  // verify fails: bits below were already set
  EXPECT_EQ(znefuse_get_chipid(id), 0);
  EXPECT_EQ(id[15], 0x7F);
  EXPECT_EQ(RawArray(187, 1), Bytes{0xFF});
}

// Without the array (no init, or an init whose open failed and said so)
// every access fails, and says nothing more: there is no descriptor to lock.
TEST(EfuseLifecycle, AccessWithoutInitFails) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  uint8_t id[16];
  memset(id, 0xAA, sizeof id);
  testing::internal::CaptureStderr();
  EXPECT_EQ(znefuse_get_chipid(id), -1);
  // A failed read clears the caller's buffer, whereas the free-group call below leaves its output
  // alone.
  EXPECT_EQ(Bytes(id, id + 16), Bytes(16, 0));
  EXPECT_EQ(znefuse_disable_jtag_debug(), -1);
  uint8_t group = 9;
  EXPECT_EQ(znefuse_aes_key_get_free_group(&group), -1);
  EXPECT_EQ(group, 9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EfuseLifecycle, MissingNvmemFileFailsInit) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  // Must come after EnsureDie and before znefuse_init, so that the open finds no file.
  ASSERT_EQ(unlink(zn::platform::MapPath(zn::platform::kEfuseNvmemPath).c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(znefuse_init(), -1);
  // The message names the device path, not the mapped path that was removed.
  EXPECT_EQ(Captured(), std::string("open ") + zn::platform::kEfuseNvmemPath + " failed \r\n");
}

TEST(EfuseLifecycle, InitAndDeinitAreCounted) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  uint8_t id[16];
  ASSERT_EQ(znefuse_init(), 0);
  ASSERT_EQ(znefuse_init(), 0);
  EXPECT_EQ(znefuse_deinit(), 0);
  EXPECT_EQ(znefuse_get_chipid(id), 0);  // one user still holds the file
  EXPECT_EQ(znefuse_deinit(), 0);
  EXPECT_EQ(znefuse_get_chipid(id), -1);
  EXPECT_EQ(znefuse_deinit(), 0);  // an extra deinit is harmless
}

TEST(EfuseLifecycle, ConcurrentUsersDoNotCloseEachOthersFile) {
  ASSERT_EQ(zn::emu::EnsureDie(), 0);
  // One counter per thread, so the threads share no element and need no lock; the counts are
  // compared after the joins.
  std::array<int, 4> failures{};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        uint8_t id[16];
        // Other threads may drop the user count at any moment, but between a thread's own init and
        // deinit the file must stay open.
        if (znefuse_init() != 0 || znefuse_get_chipid(id) != 0) ++failures[t];
        znefuse_deinit();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

TEST(EfuseHelpers, ReverseAndKeyIds) {
  uint8_t b[5] = {1, 2, 3, 4, 5};
  reverseStr(b, 5);
  EXPECT_EQ(Bytes(b, b + 5), (Bytes{5, 4, 3, 2, 1}));
  struct Case {
    uint8_t mode, group, length;
    int id;
  };
  // Groups count from 0 here. Ids 0 to 2 are mode 3, 3 to 5 mode 2 and 6 to 11 mode 1, so mode 1
  // with group 5 gives 6 + 5 = 11. A length that does not fit the mode gives -1.
  const Case cases[] = {{3, 0, 32, 0}, {3, 2, 32, 2}, {2, 0, 24, 3}, {2, 2, 24, 5}, {1, 0, 16, 6},
                        {1, 5, 16, 11}, {1, 6, 16, -1}, {3, 3, 32, -1}, {2, 0, 16, -1}, {0, 0, 16, -1}};
  testing::internal::CaptureStdout();
  for (const Case& c : cases) EXPECT_EQ(aes_key_id(c.mode, c.group, c.length), c.id);
  // Drops the text of the refused cases and ends the capture.
  Captured();
}

}  // namespace

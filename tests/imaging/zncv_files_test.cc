// libzncv picture files and plain file helpers on real files in the test's
// own folder: names, round trips, refusals, and what is never written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "imaging_test.h"
#include "zncv/zncv.h"

namespace {

using testing::HasSubstr;
using zn_test::ReadFile;
using zn_test::WriteFile;

class ZncvFiles : public testing::Test {
 protected:
  // A 64 x 32 NV12 picture; its files live under pics/64_32/.
  void SetUp() override {
    data_ = zn_test::RandomBytes(getYUVSize(64, 32, ZN_FORMAT_YUV420SP_NV12), 61);
    pic_.width = 64;
    pic_.height = 32;
    pic_.format = ZN_FORMAT_YUV420SP_NV12;
    pic_.vir_addr[0] = data_.data();
    pic_.size = static_cast<uint32_t>(data_.size());
    ASSERT_EQ(mkdir("pics", 0755), 0);
    ASSERT_EQ(mkdir("pics/64_32", 0755), 0);
  }
  std::string Bytes() const { return std::string(data_.begin(), data_.end()); }

  std::vector<uint8_t> data_;
  _zn_pic pic_{};
  const std::string path_ = "pics/64_32/64_32_u8_nv12.yuv";
};

TEST_F(ZncvFiles, SaveAndLoadRoundTrip) {
  ASSERT_EQ(save_pic_to_file("pics/", &pic_), 0);
  EXPECT_EQ(ReadFile(path_), Bytes());
  // An existing file is replaced whole.
  WriteFile(path_, std::string(5000, 'x'));
  ASSERT_EQ(save_pic_to_file("pics/", &pic_), 0);
  EXPECT_EQ(ReadFile(path_), Bytes());

  std::vector<uint8_t> back(data_.size());
  _zn_pic loaded = pic_;
  loaded.vir_addr[0] = back.data();
  ASSERT_EQ(load_pic_from_file("pics/", &loaded), 0);
  EXPECT_EQ(back, data_);

  // A shorter file fills the start of the picture.
  WriteFile(path_, "abc");
  ASSERT_EQ(load_pic_from_file("pics/", &loaded), 0);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 3), "abc");
}

TEST_F(ZncvFiles, ScaledResultName) {
  std::vector<uint8_t> small(getYUVSize(32, 16, ZN_FORMAT_YUV420SP_NV12), 7);
  _zn_pic result = pic_, third = pic_;
  result.width = 32;
  result.height = 16;
  result.vir_addr[0] = small.data();
  result.size = static_cast<uint32_t>(small.size());
  third.format = ZN_FORMAT_RGBA;
  ASSERT_EQ(save_pic_to_file_by_moreinfo("pics/", &pic_, &result, &third), 0);
  EXPECT_EQ(ReadFile("pics/64_32/64_32_nv12_to_32_16_nv12_rgba_scale.yuv"), std::string(small.size(), 7));
  EXPECT_EQ(save_pic_to_file_by_moreinfo("pics/", &pic_, &result, nullptr), -1);
}

TEST_F(ZncvFiles, FailuresAreReportedAndWriteNothingElsewhere) {
  std::vector<uint8_t> back(data_.size(), 0xAB);
  _zn_pic loaded = pic_;
  loaded.vir_addr[0] = back.data();

  testing::internal::CaptureStderr();
  EXPECT_EQ(load_pic_from_file("pics/", &loaded), -1) << "missing file";
  EXPECT_EQ(save_pic_to_file("nowhere/", &pic_), -1) << "missing folder";
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Error: Cannot open file nowhere/64_32/64_32_u8_nv12.yuv for reading\n"));

  // A file longer than the picture is refused and leaves the picture as it was.
  WriteFile(path_, Bytes() + "z");
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_pic_from_file("pics/", &loaded), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "buf not large enough to hold all data. size:3073 buf_size:3072 \n");
  EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0xAB));

  // Paths longer than 127 characters are refused, not cut into another path,
  // even where the folders exist; a path of exactly 127 is accepted.
  const std::string name = "64_32/64_32_u8_nv12.yuv";
  const std::string exact = "pics/" + std::string(127 - 5 - 1 - name.size(), 'e') + "/";
  const std::string longer = "pics/" + std::string(127 - 5 - 1 - name.size() + 1, 'e') + "/";
  for (const std::string& dir : {exact, longer}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "64_32").c_str(), 0755), 0);
  }
  ASSERT_EQ((exact + name).size(), 127u);
  EXPECT_EQ(save_pic_to_file(exact.c_str(), &pic_), 0);
  EXPECT_EQ(save_pic_to_file(longer.c_str(), &pic_), -1);
  EXPECT_FALSE(zn_test::FileExists(longer + name));
  WriteFile(longer + name, Bytes());
  EXPECT_EQ(load_pic_from_file(longer.c_str(), &loaded), -1);
  EXPECT_EQ(back, std::vector<uint8_t>(back.size(), 0xAB));

  // Never written through a symbolic link: the link is replaced by the
  // picture and its target is left alone.
  unlink(path_.c_str());
  WriteFile("target.bin", "keep");
  ASSERT_EQ(symlink("../../target.bin", path_.c_str()), 0);
  EXPECT_EQ(save_pic_to_file("pics/", &pic_), 0);
  EXPECT_EQ(ReadFile("target.bin"), "keep");
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(path_), Bytes());
}

TEST(ZncvFileHelpers, CountsAndRefusals) {
  char data[] = "0123456789";
  EXPECT_EQ(write_buf_to_file("f.bin", data, 10), 10);
  EXPECT_EQ(get_file_len("f.bin"), 10);
  char buf[16] = {};
  EXPECT_EQ(read_file_to_buf("f.bin", buf, sizeof(buf)), 10);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(read_file_to_buf("f.bin", buf, 10), 10) << "a buffer of exactly the length";
  EXPECT_EQ(write_buf_to_file("empty.bin", data, 0), 0);
  EXPECT_EQ(get_file_len("empty.bin"), 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(read_file_to_buf("f.bin", buf, 9), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "buf not large enough to hold all data. size:10 buf_size:9 \n");

  EXPECT_EQ(write_buf_to_file("f.bin", data, -1), -1) << "a negative length";
  EXPECT_EQ(get_file_len("f.bin"), 10) << "and the file is left alone";

  ASSERT_EQ(mkdir("dir", 0755), 0);
  struct Case {
    const char* label;
    int rc;
    const char* error;
  };
  testing::internal::CaptureStderr();
  const Case cases[] = {
      {"missing length", get_file_len("missing.bin"), "Error: Cannot open file missing.bin for reading\n"},
      {"missing read", read_file_to_buf("missing.bin", buf, 16), "Error: Cannot open file missing.bin for reading\n"},
      {"folder length", get_file_len("dir"), "Error: Cannot open file dir for reading\n"},
      {"folder write", write_buf_to_file("dir", data, 10), "Error: Cannot open file dir for reading\n"},
      {"missing folder write", write_buf_to_file("no/f.bin", data, 10),
       "Error: Cannot open file no/f.bin for reading\n"},
      // A name with a line feed is named on one line.
      {"name with a line feed", get_file_len("missing\nname.bin"),
       "Error: Cannot open file missing\\nname.bin for reading\n"},
      {"name with a line feed, write", write_buf_to_file("no/f\n.bin", data, 10),
       "Error: Cannot open file no/f\\n.bin for reading\n"},
  };
  const std::string errors = testing::internal::GetCapturedStderr();
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, -1) << c.label;
    EXPECT_THAT(errors, HasSubstr(c.error)) << c.label;
  }

  // Lengths are counted in int: a (sparse) file above INT_MAX bytes is refused.
  ASSERT_EQ(write_buf_to_file("big.bin", data, 1), 1);
  ASSERT_EQ(truncate("big.bin", off_t{INT_MAX} + 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_file_len("big.bin"), -1);
  EXPECT_EQ(read_file_to_buf("big.bin", buf, INT_MAX), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("big.bin is longer than 2147483647 bytes"));
}

}  // namespace

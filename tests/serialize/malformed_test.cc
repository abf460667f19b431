// Malformed model files: truncated, wrong CRC, lengths past the end, hostile
// central directories and single-byte corruptions are refused with a status
// or a null record, never a crash or a read outside the input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "serialize/inline_container.h"
#include "test_util.h"

using zn::serialize::StreamReader;
using zn::serialize::StreamWriter;

namespace {

std::string MakeArchive() {
  std::string out;
  {
    StreamWriter w([&out](const void* d, size_t n) {
      out.append(static_cast<const char*>(d), n);
      return n;
    });
    w.writeRecord("config", "{\"mode\": \"znc\"}", 15);
    w.writeRecord("data", std::string(300, 'd').data(), 300);
    const std::string text(2000, 'q');
    w.writeRecord("packed", text.data(), text.size(), true);
  }
  return out;
}

uint64_t Get(const std::string& s, size_t ofs, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[ofs + i]);
  return v;
}
void Put(std::string& s, size_t ofs, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) s[ofs + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Offsets of the structures of an archive written by our writer.
struct Layout {
  size_t end;     // classic end record
  size_t z64end;  // zip64 end record
  size_t cd;      // central directory
  std::vector<size_t> entries;
};
Layout Parse(const std::string& a) {
  Layout l;
  l.end = a.size() - 22;
  l.z64end = a.size() - 98;
  l.cd = Get(a, l.z64end + 48, 8);
  size_t p = l.cd;
  for (uint64_t i = 0; i < Get(a, l.z64end + 32, 8); ++i) {
    l.entries.push_back(p);
    p += 46 + Get(a, p + 28, 2) + Get(a, p + 30, 2) + Get(a, p + 32, 2);
  }
  return l;
}

// Opens the bytes from a buffer and reads every record; returns the status.
bool OpenAndReadAll(const std::string& bytes, std::string* errors = nullptr,
                    std::map<std::string, std::string>* contents = nullptr) {
  testing::internal::CaptureStderr();
  bool status;
  {
    // A private copy of exactly the given length, so that ASan sees any read past it.
    std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    StreamReader r(copy.get(), bytes.size());
    status = r.Status();
    for (const std::string& name : r.getAllRecords()) {
      r.getRecord(name);
      r.getRecordOffset(name);
      r.freeRecord(name);
    }
    for (const char* name : {"config", "data", "packed"}) {
      r.hasRecord(name);
      auto [p, n] = r.getRecord(name);
      const std::string bytes = p != nullptr ? std::string(static_cast<char*>(p), n) : std::string();
      if (p != nullptr && contents) (*contents)[name] = bytes;
      r.freeRecord(name);
      // The record read into a string gives the same bytes or the same refusal.
      std::string text = "stale";
      EXPECT_EQ(r.getRecord(name, &text), p != nullptr) << name;
      EXPECT_EQ(text, bytes) << name;
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (errors) *errors = err;
  return status;
}

}  // namespace

TEST(MalformedTest, SampleIsValid) {
  const std::string a = MakeArchive();
  EXPECT_TRUE(OpenAndReadAll(a));
  const Layout l = Parse(a);
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(Get(a, l.entries[2] + 10, 2), 8u);  // "packed" is deflated
}

TEST(MalformedTest, EveryTruncationIsRefused) {
  const std::string a = MakeArchive();
  for (size_t len = 0; len < a.size(); ++len) {
    EXPECT_FALSE(OpenAndReadAll(a.substr(0, len))) << "length " << len;
  }
  // The same through a file and a stream.
  zn_test::WriteFile("cut.zno", a.substr(0, a.size() - 30));
  testing::internal::CaptureStderr();
  StreamReader from_file("cut.zno");
  std::ifstream in("cut.zno", std::ios::binary);
  StreamReader from_stream(&in);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(from_file.Status());
  EXPECT_FALSE(from_stream.Status());
}

TEST(MalformedTest, WrongCrcIsRefused) {
  std::string a = MakeArchive();
  const Layout l = Parse(a);
  // Flip the first data byte of "data": the archive opens, the record does not.
  StreamReader probe(a.data(), a.size());
  const size_t ofs = probe.getRecordOffset("data");
  a[ofs] ^= 0x01;
  StreamReader r(a.data(), a.size());
  ASSERT_TRUE(r.Status());
  testing::internal::CaptureStderr();
  auto [p, n] = r.getRecord("data");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_THAT(err, testing::HasSubstr("StreamReader failed reading file data: CRC-32 check failed"));
  std::string text = "stale";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r.getRecord("data", &text));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("CRC-32 check failed"));
  EXPECT_EQ(text, "") << "nothing of a record that fails its check is handed out";
  (void)l;
}

TEST(MalformedTest, HostileHeadersAreRefused) {
  const std::string good = MakeArchive();
  const Layout l = Parse(good);
  struct Case {
    const char* label;
    std::function<void(std::string&)> patch;
    bool opens;         // the archive still opens (the damage is in one record)
    const char* error;  // expected zip error text
  };
  const std::vector<Case> cases = {
      {"stored sizes past the end",
       [&](std::string& a) {
         Put(a, l.entries[1] + 20, 4, 0x7FFFFFFF);
         Put(a, l.entries[1] + 24, 4, 0x7FFFFFFF);
       },
       false, "invalid header or archive is corrupted"},
      {"stored sizes all ones without zip64 field",
       [&](std::string& a) {
         Put(a, l.entries[1] + 20, 4, 0xFFFFFFFF);
         Put(a, l.entries[1] + 24, 4, 0xFFFFFFFF);
       },
       false, "invalid header or archive is corrupted"},
      {"stored sizes disagree", [&](std::string& a) { Put(a, l.entries[1] + 24, 4, 299); }, false,
       "invalid header or archive is corrupted"},
      {"deflated size beyond any ratio", [&](std::string& a) { Put(a, l.entries[2] + 24, 4, 0x7FFFFFFF); }, false,
       "invalid header or archive is corrupted"},
      {"deflated size too small", [&](std::string& a) { Put(a, l.entries[2] + 24, 4, 10); }, true,
       "unexpected decompressed size"},
      {"deflated size too large", [&](std::string& a) { Put(a, l.entries[2] + 24, 4, 2500); }, true,
       "unexpected decompressed size"},
      {"local header offset past the end", [&](std::string& a) { Put(a, l.entries[1] + 42, 4, 0x7FFFFFF0); }, false,
       "invalid header or archive is corrupted"},
      {"local header offset not at a header", [&](std::string& a) { Put(a, l.entries[1] + 42, 4, 1); }, true,
       "invalid header or archive is corrupted"},
      {"name length past the directory", [&](std::string& a) { Put(a, l.entries[3] + 28, 2, 0xFFFF); }, false,
       "invalid header or archive is corrupted"},
      {"extra field length past its record",
       [&](std::string& a) {
         // A one-field extra whose own length runs past the extra area.
         Put(a, l.entries[0] + 30, 2, 4);
         Put(a, l.entries[0] + 46 + Get(a, l.entries[0] + 28, 2), 4, 0x7FFF0001);
       },
       false, "invalid header or archive is corrupted"},
      {"entry count beyond the directory",
       [&](std::string& a) {
         Put(a, l.z64end + 24, 8, 1ull << 60);
         Put(a, l.z64end + 32, 8, 1ull << 60);
       },
       false, "invalid header or archive is corrupted"},
      {"directory offset past the end", [&](std::string& a) { Put(a, l.z64end + 48, 8, ~0ull - 4); }, false,
       "invalid header or archive is corrupted"},
      {"directory size past the end", [&](std::string& a) { Put(a, l.z64end + 40, 8, 1ull << 40); }, false,
       "invalid header or archive is corrupted"},
      {"zip64 end record offset bogus", [&](std::string& a) { Put(a, a.size() - 42 + 8, 8, 1ull << 62); }, false,
       "invalid header or archive is corrupted"},
      {"multi-disk", [&](std::string& a) { Put(a, l.z64end + 16, 4, 1); }, false, "unsupported multidisk archive"},
      {"unknown method", [&](std::string& a) { Put(a, l.entries[1] + 10, 2, 99); }, true, "unsupported method"},
      {"encrypted", [&](std::string& a) { Put(a, l.entries[1] + 8, 2, 1); }, true, "unsupported encryption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string a = good;
    c.patch(a);
    std::string errors;
    EXPECT_EQ(OpenAndReadAll(a, &errors), c.opens);
    EXPECT_THAT(errors, testing::HasSubstr(c.error));
  }
}

TEST(MalformedTest, MissingOrBadVersionRecordGivesFalseStatus) {
  struct Case {
    const char* label;
    std::function<void(StreamWriter&)> write;
  };
  // An archive with a version record that is not a number, and one whose
  // version record name was altered after writing.
  std::string bad_text;
  {
    StreamWriter w([&](const void* d, size_t n) {
      bad_text.append(static_cast<const char*>(d), n);
      return n;
    });
    w.writeRecord(".data/version", "abc\n", 4);
  }
  std::string err;
  EXPECT_FALSE(OpenAndReadAll(bad_text, &err));
  EXPECT_THAT(err, testing::HasSubstr("stoull"));

  std::string renamed = MakeArchive();
  for (size_t pos; (pos = renamed.find(".data/version")) != std::string::npos;) renamed[pos + 1] = 'D';
  EXPECT_FALSE(OpenAndReadAll(renamed, &err));
  EXPECT_THAT(err, testing::HasSubstr("has no .data/version record"));
}

TEST(MalformedTest, SingleByteCorruptionsNeverCrash) {
  const std::string good = MakeArchive();
  std::map<std::string, std::string> original;
  ASSERT_TRUE(OpenAndReadAll(good, nullptr, &original));
  ASSERT_EQ(original.size(), 3u);
  // Every byte of the headers and directory, and a sample of data bytes,
  // replaced by values that hit signatures, all-ones and zero fields. ASan
  // checks that nothing is read outside the input; a record that is handed
  // out at all must hold exactly its original bytes.
  int opened = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    const bool data_region = (i % 64) > 8 && i < good.size() - 200;
    if (data_region && i % 7 != 0) continue;
    for (unsigned char v : {0x00, 0xFF, 0x80, 0x01}) {
      if (static_cast<unsigned char>(good[i]) == v) continue;
      std::string a = good;
      a[i] = static_cast<char>(v);
      std::map<std::string, std::string> got;
      opened += OpenAndReadAll(a, nullptr, &got);
      for (const auto& [name, bytes] : got) EXPECT_EQ(bytes, original[name]) << "byte " << i << " = " << int(v);
    }
  }
  EXPECT_GT(opened, 0);
}

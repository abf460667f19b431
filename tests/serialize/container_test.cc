// Model file container: writing, reading back from a file, a stream and a
// buffer, 64-byte data alignment, golden header bytes, peers (Python's
// zipfile, unzip) both ways, and refusal of malformed archives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "serialize/inline_container.h"
#include "test_util.h"

using zn::serialize::StreamReader;
using zn::serialize::StreamWriter;
using zn_test::ReadFile;
using zn_test::RunProgram;
using zn_test::WriteFile;

namespace {

const char kPython[] = "/usr/bin/python3";

// One record to write and to expect back; compress is passed on to writeRecord.
struct Rec {
  std::string name;
  std::string data;
  bool compress;
};

// The order matters, because getAllRecords is compared with it as a list. The set covers an empty
// record, a large one, a compressed one and one of 63 bytes, which ends off a 64-byte boundary so
// that the record after it needs padding.
std::vector<Rec> SampleRecords() {
  std::vector<Rec> recs;
  recs.push_back({"config", "{\"mode\": \"znc\"}", false});
  recs.push_back({"empty", "", false});
  std::string big;
  // The pattern repeats only every 251 bytes, which is no divisor of a block size such as 4096, so
  // a block read from the wrong place does not look right by chance.
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>((i * 7) % 251));
  recs.push_back({"bins/main_graph", big, false});
  recs.push_back({"bins/main_graph_config", std::string(1000, 'x'), true});
  recs.push_back({"bins/odd", std::string(63, '\x01'), false});
  return recs;
}

void WriteSample(StreamWriter& w) {
  for (const Rec& r : SampleRecords()) w.writeRecord(r.name, r.data.data(), r.data.size(), r.compress);
}

std::string WriteSampleToMemory() {
  std::string out;
  {
    // The writer lives in an inner scope because its destructor writes the end of the archive
    // through the lambda. Returning out before that would give an archive without its directory.
    StreamWriter w([&out](const void* d, size_t n) {
      out.append(static_cast<const char*>(d), n);
      // The function reports how many bytes it took; anything less than n counts as a failed
      // write.
      return n;
    });
    WriteSample(w);
  }
  return out;
}

// Shared check for each way of opening the archive. archive_bytes holds the raw file, so that
// record offsets can be tested against the bytes really stored there.
void ExpectSampleReadBack(StreamReader& r, const std::string& archive_bytes) {
  ASSERT_TRUE(r.Status());
  EXPECT_EQ(r.version(), 0u);
  std::vector<std::string> names;
  for (const Rec& rec : SampleRecords()) names.push_back(rec.name);
  // The writer adds this record itself when it finishes, so it comes last.
  names.push_back(".data/version");
  EXPECT_EQ(r.getAllRecords(), names);
  for (const Rec& rec : SampleRecords()) {
    SCOPED_TRACE(rec.name);
    EXPECT_TRUE(r.hasRecord(rec.name));
    auto [ptr, size] = r.getRecord(rec.name);
    ASSERT_EQ(size, rec.data.size());
    // Holds for the empty record too: null is the sign of failure, not of zero length.
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(ptr), size), rec.data);
    const size_t ofs = r.getRecordOffset(rec.name);
    // The data of compressed records is aligned as well; only the comparison of raw bytes below
    // has to leave them out.
    EXPECT_EQ(ofs % 64, 0u);
    if (!rec.compress && !archive_bytes.empty()) {
      EXPECT_EQ(archive_bytes.substr(ofs, size), rec.data);
    }
    // The buffer from getRecord is released through the reader here, so it must not also be passed
    // to free.
    EXPECT_TRUE(r.freeRecord(rec.name));
  }
  EXPECT_EQ(r.getRecordOffset(".data/version") % 64, 0u);
}

}  // namespace

TEST(StreamWriterTest, RoundTripThroughFileStreamAndBuffer) {
  {
    // The file is complete only once the writer is destroyed, hence the scope before it is read
    // back.
    StreamWriter w("model.zno");
    WriteSample(w);
  }
  const std::string bytes = ReadFile("model.zno");
  ASSERT_FALSE(bytes.empty());
  {
    SCOPED_TRACE("file");
    StreamReader r("model.zno");
    // The name is taken from the file name without its extension.
    EXPECT_EQ(r.archiveName(), "model");
    ExpectSampleReadBack(r, bytes);
  }
  {
    SCOPED_TRACE("stream");
    // Declared before the reader, so the stream outlives the reader that uses its address.
    std::ifstream in("model.zno", std::ios::binary);
    StreamReader r(&in);
    ExpectSampleReadBack(r, bytes);
  }
  {
    SCOPED_TRACE("buffer");
    StreamReader r(bytes.data(), bytes.size());
    ExpectSampleReadBack(r, bytes);
  }
}

TEST(StreamWriterTest, WriterFunctionUsesArchiveName) {
  const std::string bytes = WriteSampleToMemory();
  StreamReader r(bytes.data(), bytes.size());
  // Without a path, the writer uses "archive" as the top directory.
  EXPECT_EQ(r.archiveName(), "archive");
  ExpectSampleReadBack(r, bytes);
}

// The first local header of an archive written through a writer function
// holding one stored record "w" with the bytes "hi".
TEST(StreamWriterTest, GoldenLocalHeader) {
  std::string out;
  {
    StreamWriter w([&out](const void* d, size_t n) {
      out.append(static_cast<const char*>(d), n);
      return n;
    });
    w.writeRecord("w", "hi", 2);
  }
  // S = 0 + 30 + 9 ("archive/w") + 4 = 43, so 21 bytes of padding.
  ASSERT_GE(out.size(), 64u + 2);
  // Plain char may be signed; going through unsigned char keeps bytes of 0x80 and above from
  // becoming negative in the shifts below.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
  const unsigned char head[] = {0x50, 0x4b, 0x03, 0x04, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < sizeof(head); ++i) EXPECT_EQ(u8(i), head[i]) << "byte " << i;
  // The checksum is stored with its low byte first. The top byte is widened to an unsigned type
  // before the shift, since shifting it by 24 as an int could run into the sign bit.
  const uint32_t crc = u8(14) | (u8(15) << 8) | (u8(16) << 16) | (static_cast<uint32_t>(u8(17)) << 24);
  EXPECT_EQ(crc, 0xD8932AACu);  // CRC-32 of "hi"
  // 2 is the length of "hi", given twice because the record is stored uncompressed; 9 is the
  // length of "archive/w"; 25 is the whole extra field, 4 bytes of field header plus 21 of
  // padding.
  const unsigned char sizes[] = {2, 0, 0, 0, 2, 0, 0, 0, 9, 0, 25, 0};
  for (size_t i = 0; i < sizeof(sizes); ++i) EXPECT_EQ(u8(18 + i), sizes[i]) << "byte " << 18 + i;
  EXPECT_EQ(out.substr(30, 9), "archive/w");
  // The field's tag, then its length 0x15 = 21, low byte first. The explicit 4 keeps the zero byte
  // in the string.
  EXPECT_EQ(out.substr(39, 4), std::string("FB\x15\x00", 4));
  EXPECT_EQ(out.substr(43, 21), std::string(21, 'Z'));
  // 30 + 9 + 4 + 21 = 64, the first multiple of 64 the data can start at.
  EXPECT_EQ(out.substr(64, 2), "hi");
  // The end of the archive: zip64 end record, its locator, the classic end record.
  const size_t n = out.size();
  // The three records are found by counting back from the end: 22 bytes for the last, 20 more for
  // the locator, 56 more for the zip64 record, so 22, 42 and 98.
  EXPECT_EQ(out.substr(n - 22, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(out.substr(n - 42, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(out.substr(n - 98, 4), std::string("PK\x06\x06", 4));
  EXPECT_EQ(u8(n - 12), 2);  // two entries: "w" and ".data/version"
}

TEST(StreamWriterTest, ZeroPaddingStillWritesAlignmentField) {
  // 30 + 8 ("archive/") + 22 + 4 = 64: the field is present with length 0.
  const std::string name(22, 'n');
  std::string out;
  {
    StreamWriter w([&out](const void* d, size_t n) {
      out.append(static_cast<const char*>(d), n);
      return n;
    });
    w.writeRecord(name, "x", 1);
  }
  // The extra field is 4 bytes long, just its header, and the data follows at once at 64.
  EXPECT_EQ(static_cast<unsigned char>(out[28]), 4);
  EXPECT_EQ(out.substr(60, 4), std::string("FB\0\0", 4));
  EXPECT_EQ(out[64], 'x');
}

TEST(StreamWriterTest, ArchiveNamesFromPaths) {
  struct Case {
    std::string path;
    std::string archive;
  };
  // The result is ignored; a directory left by an earlier run does as well.
  mkdir("dir", 0755);
  // Directories are dropped and only the last extension is cut: "a.b.zno" gives "a.b", and a name
  // without a dot stays whole.
  for (const Case& c : {Case{"m.zno", "m"}, Case{"a.b.zno", "a.b"}, Case{"dir/model", "model"},
                        Case{"./dir/x.y.z", "x.y"}}) {
    {
      StreamWriter w(c.path);
      w.writeRecord("w", "1", 1);
    }
    StreamReader r(c.path);
    ASSERT_TRUE(r.Status()) << c.path;
    EXPECT_EQ(r.archiveName(), c.archive) << c.path;
    EXPECT_EQ(r.getAllRecords(), (std::vector<std::string>{"w", ".data/version"}));
    // Named after the path, written through the caller's function: the same
    // bytes as the writer that opens the path itself.
    std::string out;
    {
      // With both a path and a function, the path only supplies the archive name; the bytes go to
      // the lambda.
      StreamWriter w(c.path, [&out](const void* d, size_t n) {
        out.append(static_cast<const char*>(d), n);
        return n;
      });
      w.writeRecord("w", "1", 1);
    }
    StreamReader named(out.data(), out.size());
    ASSERT_TRUE(named.Status()) << c.path;
    EXPECT_EQ(named.archiveName(), c.archive) << c.path;
    std::ifstream in(c.path, std::ios::binary);
    // An exact match also means the output depends on nothing but name and records: a time stamp,
    // for example, would make the two differ.
    EXPECT_EQ(out, std::string(std::istreambuf_iterator<char>(in), {})) << c.path;
  }
}

TEST(StreamWriterTest, VersionRecord) {
  {
    StreamWriter w("v.zno");
    // The highest request wins, so the later call with 2 does not lower the version from 3.
    w.setMinVersion(3);
    w.setMinVersion(2);
  }
  StreamReader r("v.zno");
  ASSERT_TRUE(r.Status());
  EXPECT_EQ(r.version(), 3u);
  auto [p, n] = r.getRecord(".data/version");
  EXPECT_EQ(std::string(static_cast<char*>(p), n), "3\n");
  // Buffers that getRecord allocates by default may be released with free instead of freeRecord.
  std::free(p);

  {
    StreamWriter w("own.zno");
    // A version record written by the caller replaces the automatic one. Its text is kept as
    // given, and reading takes the leading number, 17, from "17 custom".
    w.writeRecord(".data/version", "17 custom", 9);
    EXPECT_EQ(w.getAllWrittenRecords().count(".data/version"), 1u);
  }
  StreamReader own("own.zno");
  ASSERT_TRUE(own.Status());
  EXPECT_EQ(own.version(), 17u);
  // Exactly one entry: the writer did not add a second version record at the end.
  EXPECT_EQ(own.getAllRecords(), std::vector<std::string>{".data/version"});
}

TEST(StreamWriterDeathTest, ProgrammingErrorsEndTheProcess) {
  // A name may be written once per archive; the second call ends the process even though the data
  // is the same.
  EXPECT_DEATH(
      {
        StreamWriter w("t.zno");
        w.writeRecord("w", "a", 1);
        w.writeRecord("w", "a", 1);
      },
      "Condition failed: files_written_.count\\(name\\) == 0: Tried to serialize file twice: w");
  // Cutting the directory and the extension leaves no archive name.
  EXPECT_DEATH({ StreamWriter w("dir/.zno"); }, "invalid file name: dir/.zno");
  // The writer does not create missing directories.
  EXPECT_DEATH({ StreamWriter w("no/such/dir/m.zno"); }, "File no/such/dir/m.zno cannot be opened.");
  // Ending the archive by hand is allowed, but nothing can be added afterwards.
  EXPECT_DEATH(
      {
        StreamWriter w("t2.zno");
        w.writeEndOfFile();
        w.writeRecord("late", "a", 1);
      },
      "Condition failed: !finalized_");
  // A writer function that accepts fewer bytes than given.
  EXPECT_DEATH(
      {
        StreamWriter w([](const void*, size_t n) { return n > 10 ? n - 1 : n; });
        w.writeRecord("w", std::string(100, 'a').data(), 100);
      },
      "StreamWriter failed writing file w: file write failed");
}

// ------------------------------------------------------------- reader API

TEST(StreamReaderTest, RecordBuffersBelongToTheCaller) {
  const std::string bytes = WriteSampleToMemory();
  StreamReader r(bytes.data(), bytes.size());
  ASSERT_TRUE(r.Status());
  // Both calls read the same record, yet each gives a new buffer. The reader keeps a deleter only
  // for the later one, so a has to be freed by hand and b goes through freeRecord.
  auto [a, na] = r.getRecord("config");
  auto [b, nb] = r.getRecord("config");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A buffer once handed out is never handed out again: the caller may have freed it.
  EXPECT_NE(a, b);
  EXPECT_EQ(na, nb);
  std::free(a);
  EXPECT_TRUE(r.freeRecord("config"));  // releases b through the stored deleter
  // Releasing a record that holds no buffer, or was never fetched, counts as success.
  EXPECT_TRUE(r.freeRecord("config"));  // no longer cached
  EXPECT_TRUE(r.freeRecord("never-fetched"));

  // The lambdas hold references to these counters, and the deleter runs only later, inside
  // freeRecord, so they must still be alive then.
  int allocs = 0, frees = 0;
  auto [c, nc] = r.getRecord(
      "bins/odd",
      [&](size_t n) {
        ++allocs;
        return std::malloc(n);
      },
      [&](void* p) {
        ++frees;
        std::free(p);
        return false;  // the deleter's result is freeRecord's result
      });
  EXPECT_EQ(nc, 63u);
  EXPECT_EQ(static_cast<char*>(c)[62], '\x01');
  // false is the deleter's own answer passed on, not a sign that the buffer was kept: frees is 1.
  EXPECT_FALSE(r.freeRecord("bins/odd"));
  EXPECT_EQ(allocs, 1);
  EXPECT_EQ(frees, 1);
}

TEST(StreamReaderTest, MissingRecord) {
  const std::string bytes = WriteSampleToMemory();
  StreamReader r(bytes.data(), bytes.size());
  testing::internal::CaptureStderr();
  // Asking whether a record exists is silent, while fetching a missing one logs errors and gives a
  // null pointer with size 0.
  EXPECT_FALSE(r.hasRecord("nope"));
  const std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  testing::internal::CaptureStderr();
  auto [p, n] = r.getRecord("nope");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(n, 0u);
  // This library's lines carry no milliseconds in their header.
  EXPECT_THAT(err, testing::ContainsRegex("\\[E \\|[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\| "
                                          "inline_container\\.cc:[0-9]+\\] StreamReader failed locating file nope: "
                                          "file not found\n"));
  EXPECT_THAT(err, testing::HasSubstr("StreamReader failed retrieving file meta-data for nope: invalid parameter"));
  // The largest size_t stands for "not found", since 0 is a valid ID, that of the first record.
  EXPECT_EQ(r.getRecordID("nope"), static_cast<size_t>(-1));
  EXPECT_EQ(r.getRecordID("config"), 0u);
  char head[4];
  // read works on raw archive positions, so offset 0 gives the signature of the first local
  // header.
  EXPECT_EQ(r.read(0, head, 4), 4u);
  EXPECT_EQ(std::string(head, 4), std::string("PK\x03\x04", 4));
}

TEST(StreamReaderTest, SourcesThatAreNotModelFiles) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;
  };
  // Sources too short to be an archive and long ones without a directory fail at different steps,
  // so the messages differ.
  const std::vector<Case> cases = {
      {"empty file", "", "StreamReader failed reading zip archive: not a ZIP archive"},
      {"text", std::string(100, 'a'), "StreamReader failed reading zip archive: failed finding central directory"},
  };
  for (const Case& c : cases) {
    WriteFile("in.bin", c.bytes);
    testing::internal::CaptureStderr();
    StreamReader r("in.bin");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.Status()) << c.label;
    EXPECT_THAT(err, testing::HasSubstr(c.error)) << c.label;
    // After a failed open the reader can still be called: lookups answer with false, an empty list
    // or null.
    EXPECT_FALSE(r.hasRecord("x"));
    EXPECT_TRUE(r.getAllRecords().empty());
    // Captured only to keep the expected error line out of the test's output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.getRecord("x").first, nullptr);
    testing::internal::GetCapturedStderr();
  }
  testing::internal::CaptureStderr();
  // A path that cannot be opened also leaves a reader with a false Status and does not throw;
  // errno 2 means that no such file exists.
  StreamReader missing("does-not-exist.zno");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(missing.Status());
  EXPECT_THAT(err, testing::HasSubstr("open file failed because of errno 2 on fopen: , file path: does-not-exist.zno"));
}

// ------------------------------------------------------------- peers

class PeerTest : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their own
  // for Python.
  void SetUp() override {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  }
  // Runs a Python snippet with the given arguments; returns its output.
  zn_test::RunResult Python(const std::string& code, const std::vector<std::string>& args = {}) {
    // Arguments after the code of -c reach the snippet as sys.argv[1] and up.
    std::vector<std::string> argv = {kPython, "-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
};

TEST_F(PeerTest, PythonZipfileAcceptsOurArchive) {
  {
    StreamWriter w("peer.zno");
    WriteSample(w);
  }
  // Python's own archive test reads each member and checks its CRC.
  const auto t = RunProgram({kPython, "-m", "zipfile", "-t", "peer.zno"});
  EXPECT_EQ(t.exit_code, 0) << t.output;
  EXPECT_THAT(t.output, testing::HasSubstr("Done testing"));
  // Python sees the same names and bytes, and the data offsets it computes
  // from the local headers are multiples of 64.
  const auto dump = Python(R"PY(
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    with open(sys.argv[1], 'rb') as f:
        f.seek(i.header_offset + 26)
        n = int.from_bytes(f.read(2), 'little'); e = int.from_bytes(f.read(2), 'little')
    data_ofs = i.header_offset + 30 + n + e
    print(i.filename, i.compress_type, len(z.read(i)), hashlib.sha1(z.read(i)).hexdigest()[:12], data_ofs % 64)
)PY",
                           {"peer.zno"});
  ASSERT_EQ(dump.exit_code, 0) << dump.output;
  std::string expected;
  StreamReader r("peer.zno");
  // Builds the lines the snippet should print, from what our reader returns. Both sides then have
  // to agree on name, method, length, hash and alignment.
  for (const std::string& name : r.getAllRecords()) {
    auto [p, n] = r.getRecord(name);
    // The lambda runs while the argument list is being built, so rec.bin holds this record's bytes
    // before Python opens it.
    const auto sha = Python("import sys,hashlib;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest()[:12])",
                            {[&] {
                              WriteFile("rec.bin", std::string(static_cast<char*>(p), n));
                              return std::string("rec.bin");
                            }()});
    // The only sample written with compression; zip method 8 is deflate and 0 is stored.
    const bool compressed = name == "bins/main_graph_config";
    expected += "model/" + name + " " + (compressed ? "8" : "0") + " " + std::to_string(n) + " " +
                sha.output.substr(0, 12) + " 0\n";
    r.freeRecord(name);
  }
  // The writer's archive name is "peer".
  std::string got = dump.output;
  // Brings Python's names to the "model/" prefix used in expected. The loop ends because the
  // replacement does not contain "peer/" itself.
  for (size_t pos; (pos = got.find("peer/")) != std::string::npos;) got.replace(pos, 5, "model/");
  EXPECT_EQ(got, expected);
}

TEST_F(PeerTest, UnzipAcceptsOurArchive) {
  // unzip is checked separately, since SetUp looks only for Python.
  if (access("/usr/bin/unzip", X_OK) != 0) {
    GTEST_SKIP() << "unzip is not installed (apt-get install -y unzip)";
  }
  {
    StreamWriter w("peer.zno");
    WriteSample(w);
  }
  const auto t = RunProgram({"/usr/bin/unzip", "-t", "peer.zno"});
  EXPECT_EQ(t.exit_code, 0) << t.output;
  EXPECT_THAT(t.output, testing::HasSubstr("No errors detected"));
  // unzip can call an archive readable and still complain about its layout, so warnings are ruled
  // out too.
  EXPECT_THAT(t.output, testing::Not(testing::HasSubstr("warning")));
  // -p prints just the member's bytes, which allows an exact comparison.
  const auto p = RunProgram({"/usr/bin/unzip", "-p", "peer.zno", "peer/config"});
  EXPECT_EQ(p.output, "{\"mode\": \"znc\"}");
}

TEST_F(PeerTest, ReaderAcceptsPythonArchives) {
  // Stored and deflated records in a top directory, written to a file, to an
  // unseekable stream (data descriptors) and with zip64 fields forced.
  const auto made = Python(R"PY(
import io, sys, zipfile
recs = [('pyarch/config', b'{"mode": "graph_only"}', zipfile.ZIP_STORED),
        ('pyarch/bins/main_graph', bytes(range(256)) * 300, zipfile.ZIP_DEFLATED),
        ('pyarch/bins/empty', b'', zipfile.ZIP_DEFLATED),
        ('pyarch/.data/version', b'5\n', zipfile.ZIP_STORED)]
with zipfile.ZipFile('py_file.zip', 'w') as z:
    for n, d, c in recs: z.writestr(zipfile.ZipInfo(n), d, compress_type=c)
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open('py_stream.zip', 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w') as z:
        for n, d, c in recs: z.writestr(zipfile.ZipInfo(n), d, compress_type=c)
with zipfile.ZipFile('py_zip64.zip', 'w') as z:
    for n, d, c in recs:
        i = zipfile.ZipInfo(n); i.compress_type = c
        with z.open(i, 'w', force_zip64=True) as f: f.write(d)
)PY");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  std::string graph;
  // The same 256 x 300 = 76800 bytes as the snippet's bytes(range(256)) * 300.
  for (int k = 0; k < 300; ++k)
    for (int i = 0; i < 256; ++i) graph.push_back(static_cast<char>(i));
  for (const char* file : {"py_file.zip", "py_stream.zip", "py_zip64.zip"}) {
    SCOPED_TRACE(file);
    // With round brackets this would declare a function named r that takes a string, not a reader;
    // the braces prevent that.
    StreamReader r{std::string(file)};
    ASSERT_TRUE(r.Status());
    // The name comes from the top directory inside the archive and not from the file name, so all
    // three files give "pyarch".
    EXPECT_EQ(r.archiveName(), "pyarch");
    EXPECT_EQ(r.version(), 5u);
    auto [c, nc] = r.getRecord("config");
    EXPECT_EQ(std::string(static_cast<char*>(c), nc), "{\"mode\": \"graph_only\"}");
    auto [g, ng] = r.getRecord("bins/main_graph");
    EXPECT_EQ(std::string(static_cast<char*>(g), ng), graph);
    auto [e, ne] = r.getRecord("bins/empty");
    // A deflated record of length 0 also gives a buffer that is not null.
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(ne, 0u);
    for (const char* n : {"config", "bins/main_graph", "bins/empty"}) EXPECT_TRUE(r.freeRecord(n));
  }
  // Directory entries, as zip tools write them, and an entry outside the top
  // directory, which getAllRecords leaves out with an error line.
  const auto dirs = Python(R"PY(
import zipfile
with zipfile.ZipFile('dirs.zip', 'w') as z:
    z.writestr(zipfile.ZipInfo('pyarch/'), b'')
    z.writestr(zipfile.ZipInfo('pyarch/.data/'), b'')
    z.writestr(zipfile.ZipInfo('pyarch/.data/version'), b'2\n')
    z.writestr(zipfile.ZipInfo('stray'), b'x')
)PY");
  ASSERT_EQ(dirs.exit_code, 0) << dirs.output;
  {
    StreamReader d("dirs.zip");
    ASSERT_TRUE(d.Status());
    EXPECT_EQ(d.version(), 2u);
    testing::internal::CaptureStderr();
    // The top directory is cut from each name, so the entry for "pyarch/" itself becomes an empty
    // string.
    EXPECT_EQ(d.getAllRecords(), (std::vector<std::string>{"", ".data/", ".data/version"}));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("file in archive is not in a subdirectory pyarch/: stray"));
  }
  // A zip whose first entry is not in a directory is not a model file.
  const auto flat = Python("import zipfile\nwith zipfile.ZipFile('flat.zip','w') as z: z.writestr('top', b'x')");
  ASSERT_EQ(flat.exit_code, 0) << flat.output;
  testing::internal::CaptureStderr();
  // Only the first entry decides: "top" has no directory, so opening fails, while "stray" above
  // came later and was merely left out.
  StreamReader r("flat.zip");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("file in archive is not in a subdirectory: top"));
  EXPECT_FALSE(r.Status());
}

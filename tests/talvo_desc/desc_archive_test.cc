// Model-description archive: golden bytes, round trips, sharing, and archives
// that lie about their sizes, pointers or types.
#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "vesk/desc_archive.h"

namespace zndriver {
namespace {

// Little-endian byte builder for expected archives.
struct Bytes {
  std::string s;
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& i32(int32_t v) { return raw(&v, 4); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  Bytes& str(const std::string& v) {
    u64(v.size());
    s += v;
    return *this;
  }
  // Copies the value's bytes as they lie in memory, so the result is little-endian only on a
  // little-endian host. The numeric helpers above all pass through here, and their parameter types
  // fix the field widths.
  Bytes& raw(const void* p, size_t n) {
    s.append(static_cast<const char*>(p), n);
    return *this;
  }
};

// Marks the first appearance of a shared object: the word is this bit plus the object's number,
// and the contents follow. A later reference is the bare number, and 0 is a null pointer. The
// second new object is therefore 0x80000002 the first time and 2 afterwards.
constexpr uint32_t kNew = 0x80000000u;

// Goes through a real file in the working directory, so the bytes compared are those
// serializeToFile leaves on disk. The stream is binary so that no newline translation can alter
// them.
std::string Write(const ModelDesc& desc) {
  serializeToFile("model.desc", desc);
  std::ifstream in("model.desc", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The returned pointer owns the description and gives it back through ReleaseModelDesc, not
// delete. That function takes the address of a handle, hence the local copy in the deleter.
std::unique_ptr<ModelDesc, void (*)(ModelDesc*)> Read(const std::string& bytes) {
  void* handle = nullptr;
  // ASSERT_EQ returns without a value, so it cannot be used in a function that returns one. A
  // rejected archive throws from here into the calling test.
  EXPECT_EQ(DeserializeFromMem(bytes.data(), bytes.size(), &handle), 1);
  return {static_cast<ModelDesc*>(handle), [](ModelDesc* d) {
            void* h = d;
            ReleaseModelDesc(&h);
          }};
}

// The twenty bytes are a null header (4), a null library (4), a zero count of constant data (8)
// and a null graph (4).
TEST(ArchiveGoldenTest, EmptyDescriptionIsTwentyZeroBytes) {
  ModelDesc desc;
  EXPECT_EQ(Write(desc), std::string(20, '\0'));
  auto back = Read(std::string(20, '\0'));
  EXPECT_EQ(back->header_, nullptr);
  EXPECT_EQ(back->library_, nullptr);
  EXPECT_TRUE(back->constDatas_.empty());
  EXPECT_EQ(back->graph_, nullptr);
}

TEST(ArchiveGoldenTest, HeaderOnly) {
  const unsigned char expected[] = {
      0x01, 0x00, 0x00, 0x80,                          // header: number 1, first appearance
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // text length
      0x6d,                                            // "m"
      0x64, 0x37, 0x82, 0x19,                          // magic
      0x01, 0x00, 0x00, 0x00,                          // number
      0x00, 0x00, 0x00, 0x00,                          // kind
      0, 0, 0, 0,                                      // library: empty
      0, 0, 0, 0, 0, 0, 0, 0,                          // no constant data
      0, 0, 0, 0,                                      // graph: empty
  };
  ModelDesc desc;
  desc.header_ = std::make_shared<ModelDescHeader>();
  desc.header_->text_ = "m";
  desc.header_->number_ = 1;
  const std::string bytes = Write(desc);
  // The header takes 4 + 8 + 1 + 12 = 25 bytes: pointer word, text length, text and three 32-bit
  // numbers. The empty library, constant data and graph add 4 + 8 + 4 = 16, which makes 41.
  ASSERT_EQ(bytes.size(), 41u);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  auto back = Read(bytes);
  ASSERT_NE(back->header_, nullptr);
  EXPECT_EQ(back->header_->text_, "m");
  // The test never sets magic_, so this value comes from the header's own default and has survived
  // the trip.
  EXPECT_EQ(back->header_->magic_, 0x19823764);
  EXPECT_EQ(back->header_->number_, 1);
}

TEST(ArchiveGoldenTest, ConstantDataAndLibrary) {
  ModelDesc desc;
  // The library becomes object 1 although a header field precedes it, because a null pointer uses
  // up no number.
  desc.library_ = std::make_shared<LibraryDesc>(LibraryDesc{"p", "q"});
  auto c = std::make_shared<ConstDataDesc>();
  c->name_ = "c";
  // The explicit length keeps the zero bytes; building the string from a plain literal would stop
  // at the first one.
  c->data_ = std::string("\0\x01\0", 3);
  c->value_ = -2;
  desc.constDatas_ = {c, c};
  // The order here is the stored order, not the order of the assignments above: value_ is written
  // before data_. Its -2 is a full 64-bit two's complement word.
  const std::string expected = Bytes()
                                   .u32(0)
                                   .u32(kNew | 1).str("p").str("q")
                                   .u64(2)
                                   .u32(kNew | 2).str("c").u64(uint64_t(-2)).str(std::string("\0\x01\0", 3))
                                   .u32(2)  // the same record again: its number only
                                   .u32(0)
                                   .s;
  EXPECT_EQ(Write(desc), expected);
  auto back = Read(expected);
  ASSERT_EQ(back->constDatas_.size(), 2u);
  // Compares pointers, not contents. Two equal but separate records would mean that sharing was
  // lost.
  EXPECT_EQ(back->constDatas_[0], back->constDatas_[1]);
  EXPECT_EQ(back->constDatas_[0]->data_, c->data_);
  EXPECT_EQ(back->constDatas_[0]->value_, -2);
  EXPECT_EQ(back->library_->second_, "q");
}

// A one-op graph and the bytes it is written as.
struct SmallGraph {
  ModelDesc desc;
  std::string bytes;
};

// Builds the graph and, by hand, the bytes it must produce. The two halves have to change
// together: a new stored field needs a value in the first and its place in the second. The hostile
// tests also cut and patch these bytes.
SmallGraph MakeSmallGraph() {
  SmallGraph s;
  auto g = std::make_shared<DAGraph>();
  g->graphName = "g";
  g->execOrder = {11};
  g->graphInputNames = {"a"};
  auto a = std::make_shared<HXLayer>();
  a->name_ = "a";
  a->tensor_ = HXTensor({1, 2}, SIM_FLOAT);
  a->extFlag_ = true;
  a->extValues_ = {-1};
  a->extWord_ = 5;
  a->dataSize_ = 8;
  a->deviceAddr_ = 0x10;
  a->ownerOpType_ = OP_RUN_VORDA;
  a->extWord2_ = 6;
  a->extBytes_[0] = 9;  // not stored
  a->consumers_ = {11};  // not stored
  g->AddDataLayer(a);
  auto op = std::make_shared<HXOpLayer>();
  op->opIndex_ = 11;
  op->opType_ = OP_RESHAPE;
  op->fusedFlag_ = true;
  op->extKind_ = 2;
  op->attr_->outputLayerInfos_ = {HXLayerInfo{1, HXTensor({2}, SIM_INT)}};
  op->inputNames_ = {"a"};
  op->outputNames_ = {"a"};
  op->extFlag2_ = true;
  g->AddOpLayer(op);
  g->libs = {HXLib{}};
  g->libs[0].first_ = "x";
  g->libs[0].second_ = "y";
  // Assigned after the Add calls, so that it replaces whatever counts they may have left in the
  // map.
  g->layerUsedCntMap = {{"a", 2}};
  g->graphUsedCnt = 3;
  s.desc.graph_ = g;

  Bytes b;
  // No header, no library, no constant data, then the graph as object 1. This prefix is 20 bytes
  // long, which a later test uses to find the bitmap.
  b.u32(0).u32(0).u64(0).u32(kNew | 1);
  // The bitmap has ten entries, stored as one byte each and all true. This graph never calls
  // UptOpIdx, and adding op 11 does not lengthen the bitmap.
  b.str("g").u64(10);
  for (int i = 0; i < 10; ++i) b.u8(1);
  b.u8(0).u8(0).u64(1).i32(11).u64(1).str("a").u64(0);
  // Map entries are the key followed by the pointer, so "a" appears twice in a row: here as the
  // key and then as the layer's own name.
  b.u64(1).str("a").u32(kNew | 2);  // layer record
  // Name, a number left at its default, shape with its count, element type, extFlag_, extValues_
  // with its count, extWord_, and last the count of sub-layers. Nested layers would follow at that
  // point, in the middle of the record.
  b.str("a").i32(1).u64(2).i32(1).i32(2).i32(SIM_FLOAT).u8(1).u64(1).u64(uint64_t(-1)).u64(5).u64(0);
  b.i32(8).u64(0x10).i32(1).i32(OP_RUN_VORDA).u64(6);
  b.u64(1).i32(11).u32(kNew | 3);  // op record
  b.i32(11).i32(OP_RESHAPE).u8(0).u8(1).u8(0).i32(2).u64(0).i32(0);
  // Attributes carry an extra type word in front of the pointer word. 0x40000000 says that the
  // object has exactly the declared type, so no type name follows. Then come object 4 and its two
  // lists, the second one empty.
  b.u32(0x40000000u).u32(kNew | 4).u64(1).i32(1).u64(1).i32(2).i32(SIM_INT).u64(0);  // attribute
  b.u64(1).str("a").u64(1).str("a").u8(1);
  // Near the end of the graph come the libs, then layerUsedCntMap as "a" with a 32-bit 2, then
  // graphUsedCnt as a 64-bit 3.
  b.u64(0).u64(0).u64(1).str("x").str("y").u64(1).str("a").i32(2).u64(3).u64(0);
  s.bytes = b.s;
  return s;
}

TEST(ArchiveGoldenTest, SmallGraphFieldOrder) {
  SmallGraph s = MakeSmallGraph();
  EXPECT_EQ(Write(s.desc), s.bytes);
  auto back = Read(s.bytes);
  ASSERT_NE(back->graph_, nullptr);
  DAGraph& g = *back->graph_;
  EXPECT_EQ(g.graphName, "g");
  EXPECT_EQ(g.opIdxBitmap.size(), 10u);
  EXPECT_EQ(g.execOrder, std::vector<int32_t>{11});
  auto& a = g.hxNameToLayerMap.at("a");
  EXPECT_EQ(a->tensor_, HXTensor({1, 2}, SIM_FLOAT));
  EXPECT_EQ(a->extValues_, std::vector<int64_t>{-1});
  EXPECT_EQ(a->dataSize_, 8);
  EXPECT_EQ(a->deviceAddr_, 0x10u);
  EXPECT_EQ(a->ownerOpType_, OP_RUN_VORDA);
  EXPECT_EQ(a->extWord2_, 6u);
  // The source layer held 9 here. Fields left out of the archive come back as a newly made layer
  // has them, which also holds for the three checks below.
  EXPECT_EQ(a->extBytes_[0], 0);
  EXPECT_TRUE(a->consumers_.empty());
  EXPECT_EQ(a->producer_, INT_MIN);
  EXPECT_EQ(a->dataBuf_, nullptr);
  auto& op = g.hxIndexToOpLayerMap.at(11);
  EXPECT_EQ(op->opType_, OP_RESHAPE);
  EXPECT_TRUE(op->fusedFlag_);
  EXPECT_TRUE(op->extFlag2_);
  EXPECT_EQ(op->extKind_, 2);
  ASSERT_EQ(op->attr_->outputLayerInfos_.size(), 1u);
  EXPECT_EQ(op->attr_->outputLayerInfos_[0].tensor_, HXTensor({2}, SIM_INT));
  EXPECT_EQ(g.libs[0].second_, "y");
  EXPECT_EQ(g.layerUsedCntMap.at("a"), 2);
  EXPECT_EQ(g.graphUsedCnt, 3u);
}

TEST(ArchiveGoldenTest, LayerRecordSize) {
  // 77 + L + 4r + 8k bytes after the pointer id.
  for (const auto& c : {std::make_tuple(std::string("abc"), 4, 2), std::make_tuple(std::string(), 0, 0)}) {
    ModelDesc desc;
    desc.graph_ = std::make_shared<DAGraph>();
    auto l = std::make_shared<HXLayer>();
    l->name_ = std::get<0>(c);
    l->tensor_.shape_.assign(std::get<1>(c), 3);
    l->extValues_.assign(std::get<2>(c), 1);
    desc.graph_->hxNameToLayerMap["k"] = l;
    ModelDesc without;
    without.graph_ = std::make_shared<DAGraph>();
    // A null layer under the same key still costs its 4-byte pointer word, just as a real layer
    // does. Subtracting the two sizes thus leaves only the record.
    without.graph_->hxNameToLayerMap["k"] = nullptr;
    const size_t record = Write(desc).size() - Write(without).size();
    // For "abc" with four dimensions and two values this is 77 + 3 + 16 + 16 = 112; for the empty
    // layer it is the bare 77. A change to either number means that the stored format has changed.
    EXPECT_EQ(record, 77 + std::get<0>(c).size() + 4 * std::get<1>(c) + 8 * std::get<2>(c));
  }
}

TEST(ArchiveRoundTripTest, SharingAndNesting) {
  auto shared = std::make_shared<HXLayer>();
  shared->name_ = "shared";
  auto holder = std::make_shared<HXLayer>();
  holder->name_ = "holder";
  // Covers three pointer forms in one list: a shared object, a null, and the same object again.
  holder->subLayers_ = {shared, nullptr, shared};
  auto attr = std::make_shared<HXCommonAttr>();
  attr->maxOutputLayerInfos_ = {HXLayerInfo{4, HXTensor({1, 1, 1}, SIM_DOUBLE)}};
  auto op1 = std::make_shared<HXOpLayer>();
  op1->opIndex_ = 11;
  op1->attr_ = attr;
  op1->dynamicFlag_ = true;
  op1->subGraphNames_ = {"body"};
  // The copy takes over op1's attr_ pointer, so both ops share one attribute object. The reader
  // has to restore that, not create two equal ones.
  auto op2 = std::make_shared<HXOpLayer>(*op1);
  op2->opIndex_ = 12;
  auto op3 = std::make_shared<HXOpLayer>();
  op3->opIndex_ = 13;
  // A new op already owns an attribute, so the null case has to be set up explicitly.
  op3->attr_.reset();
  auto body = std::make_shared<DAGraph>();
  body->isSubGraph = true;
  // The same layer goes into the sub-graph and the outer graph. Object numbers run through the
  // whole archive, so the link must hold across graphs and not just within one.
  body->AddDataLayer(shared);
  body->UptOpIdx(13);
  auto g = std::make_shared<DAGraph>();
  g->AddDataLayer(shared);
  g->AddDataLayer(holder);
  g->AddOpLayer(op1);
  g->AddOpLayer(op2);
  g->AddOpLayer(op3);
  g->subGraphMap["body"] = body;
  g->extIndexListMap["e"] = {1, 2, 3};
  g->extStringMap["k"] = std::string("v\0w", 3);
  g->extFlag = true;
  ModelDesc desc;
  desc.graph_ = g;

  const std::string bytes = Write(desc);
  auto back = Read(bytes);
  DAGraph& r = *back->graph_;
  auto& rs = r.hxNameToLayerMap.at("shared");
  auto& rh = r.hxNameToLayerMap.at("holder");
  ASSERT_EQ(rh->subLayers_.size(), 3u);
  EXPECT_EQ(rh->subLayers_[0], rs);
  EXPECT_EQ(rh->subLayers_[1], nullptr);
  EXPECT_EQ(rh->subLayers_[2], rs);
  auto& rbody = r.subGraphMap.at("body");
  EXPECT_TRUE(rbody->isSubGraph);
  // UptOpIdx(13) lengthened the bitmap from its initial ten entries to thirteen, and the stored
  // count brings that length back.
  EXPECT_EQ(rbody->opIdxBitmap.size(), 13u);
  EXPECT_EQ(rbody->hxNameToLayerMap.at("shared"), rs);
  EXPECT_EQ(r.hxIndexToOpLayerMap.at(11)->attr_, r.hxIndexToOpLayerMap.at(12)->attr_);
  EXPECT_EQ(r.hxIndexToOpLayerMap.at(11)->attr_->maxOutputLayerInfos_[0].layerType_, 4);
  EXPECT_TRUE(r.hxIndexToOpLayerMap.at(12)->dynamicFlag_);
  EXPECT_EQ(r.hxIndexToOpLayerMap.at(13)->attr_, nullptr);
  EXPECT_EQ(r.extIndexListMap.at("e"), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(r.extStringMap.at("k"), std::string("v\0w", 3));
  EXPECT_TRUE(r.extFlag);
  // Writing what was read gives an archive of the same size (map order may differ).
  EXPECT_EQ(Write(*back).size(), bytes.size());
}

TEST(ArchiveRoundTripTest, FileAndStreamReaders) {
  SmallGraph s = MakeSmallGraph();
  serializeToFile("m.desc", s.desc);
  void* handle = nullptr;
  EXPECT_EQ(DeserializeFromFile("m.desc", &handle), 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(static_cast<ModelDesc*>(handle)->graph_->graphName, "g");
  ReleaseModelDesc(&handle);
  EXPECT_EQ(handle, nullptr);
  ReleaseModelDesc(&handle);  // holds null: nothing happens
  ReleaseModelDesc(nullptr);

  // The target starts with a header and three constant-data slots to show that reading replaces
  // old contents instead of merging: a null pointer word resets the header, and a zero count
  // empties the list.
  ModelDesc into;
  into.header_ = std::make_shared<ModelDescHeader>();
  into.constDatas_.resize(3);
  deserializeFromFile("m.desc", into);
  EXPECT_EQ(into.header_, nullptr);
  EXPECT_TRUE(into.constDatas_.empty());
  EXPECT_EQ(into.graph_->execOrder, std::vector<int32_t>{11});

  // Two archives back to back: the first read leaves the stream at the second.
  std::stringstream stream(s.bytes + std::string(20, '\0'), std::ios::in | std::ios::out | std::ios::binary);
  EXPECT_EQ(DeserializeFromMemStream(stream, &handle), 1);
  EXPECT_EQ(static_cast<ModelDesc*>(handle)->graph_->graphName, "g");
  ReleaseModelDesc(&handle);
  // The reader must consume exactly its own archive. Reading ahead would put the next call in the
  // middle of the 20 zero bytes that form the second, empty description.
  EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(s.bytes.size()));
  EXPECT_EQ(DeserializeFromMemStream(stream, &handle), 1);
  EXPECT_EQ(static_cast<ModelDesc*>(handle)->graph_, nullptr);
  ReleaseModelDesc(&handle);
}

TEST(ArchiveWriteTest, UnopenableFileFailsAtTheFirstWrite) {
  // Opening a file stream on a bad path does not throw by itself; the error surfaces once bytes
  // fail to go out.
  EXPECT_THROW(serializeToFile("no/such/dir/m.desc", ModelDesc{}), cereal::Exception);
}

TEST(ArchiveWriteTest, DerivedAttributeCannotBeWritten) {
  SmallGraph s = MakeSmallGraph();
  // Only a plain HXCommonAttr has a stored form. A derived object is refused, and the message must
  // name the type so that the caller can find the offending attribute.
  s.desc.graph_->hxIndexToOpLayerMap[11]->attr_ = std::make_shared<HXHardwareAttr>();
  try {
    serializeToFile("hw.desc", s.desc);
    FAIL() << "written";
  } catch (const cereal::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("HXHardwareAttr"), std::string::npos) << e.what();
  }
}

// Every reader fails on these sources; a handle is left untouched.
void ExpectRejected(const std::string& bytes, const char* what) {
  // A non-null marker that is never dereferenced. Starting from null would not reveal a reader
  // that clears the handle before it fails.
  void* sentinel = reinterpret_cast<void*>(0x1);
  void* handle = sentinel;
  EXPECT_THROW(DeserializeFromMem(bytes.data(), bytes.size(), &handle), cereal::Exception) << what;
  EXPECT_EQ(handle, sentinel) << what;
  std::stringstream stream(bytes, std::ios::in | std::ios::binary);
  EXPECT_THROW(DeserializeFromMemStream(stream, &handle), cereal::Exception) << what;
  {
    // The inner block closes the stream, and so flushes the bytes, before the two file readers
    // open the same path.
    std::ofstream f("bad.desc", std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  EXPECT_THROW(DeserializeFromFile("bad.desc", &handle), cereal::Exception) << what;
  EXPECT_EQ(handle, sentinel) << what;
  ModelDesc desc;
  // Only the exception is checked here. What desc holds after a failed read is not pinned down.
  EXPECT_THROW(deserializeFromFile("bad.desc", desc), cereal::Exception) << what;
}

TEST(ArchiveHostileTest, EveryTruncationFails) {
  const std::string full = MakeSmallGraph().bytes;
  // Runs from the empty input up to one byte short of the end. The full length is left out because
  // that archive is valid.
  for (size_t n = 0; n < full.size(); ++n) ExpectRejected(full.substr(0, n), ("prefix " + std::to_string(n)).c_str());
}

TEST(ArchiveHostileTest, MissingFileFails) {
  void* handle = nullptr;
  EXPECT_THROW(DeserializeFromFile("no/such/file", &handle), cereal::Exception);
  EXPECT_EQ(handle, nullptr);
  // A null buffer with a non-zero length is a std::logic_error. cereal::Exception derives from
  // std::runtime_error, so a handler for that type alone does not catch this.
  EXPECT_THROW(DeserializeFromMem(nullptr, 4, &handle), std::logic_error);
}

// Archives whose counts exceed what remains: refused before allocating.
TEST(ArchiveHostileTest, CountsBeyondRemainingBytes) {
  // With elements of up to 8 bytes the total is at most 2^63, which still fits in 64 bits, so
  // these cases do not rely on a size that wraps around.
  const uint64_t huge = uint64_t(1) << 60;
  // Writes everything up to the graph's first field. Each tail then fills the fields in stored
  // order with empty values until it reaches the count under test, so a change in field order has
  // to be carried into the tails too.
  auto graphWith = [](const std::function<void(Bytes&)>& tail) {
    Bytes b;
    b.u32(0).u32(0).u64(0).u32(kNew | 1);
    tail(b);
    return b.s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"constant count", Bytes().u32(0).u32(0).u64(huge).s},
      {"header text", Bytes().u32(kNew | 1).u64(huge).s},
      {"constant data", Bytes().u32(0).u32(0).u64(1).u32(kNew | 1).str("n").u64(0).u64(huge).s},
      {"graph name", graphWith([&](Bytes& b) { b.u64(huge); })},
      {"bitmap", graphWith([&](Bytes& b) { b.str("").u64(huge); })},
      {"exec order", graphWith([&](Bytes& b) { b.str("").u64(0).u8(0).u8(0).u64(huge / 2); })},
      {"input names", graphWith([&](Bytes& b) { b.str("").u64(0).u8(0).u8(0).u64(0).u64(huge); })},
      {"layer map", graphWith([&](Bytes& b) { b.str("").u64(0).u8(0).u8(0).u64(0).u64(0).u64(0).u64(huge); })},
      {"layer shape", graphWith([&](Bytes& b) {
         b.str("").u64(0).u8(0).u8(0).u64(0).u64(0).u64(0).u64(1).str("a").u32(kNew | 2).str("a").i32(1).u64(huge);
       })},
      {"sub-layers", graphWith([&](Bytes& b) {
         b.str("").u64(0).u8(0).u8(0).u64(0).u64(0).u64(0).u64(1).str("a").u32(kNew | 2);
         b.str("a").i32(1).u64(0).i32(0).u8(0).u64(0).u64(0).u64(huge);
       })},
      {"count just one past the end", Bytes().u32(kNew | 1).u64(13).s + std::string(24, 'x')},
  };
  // In the last case the text length of 13 fits into the 24 bytes after it, but the header also
  // needs 12 bytes for its three numbers. That is 25 in total, one more than there is.
  for (const auto& c : cases) ExpectRejected(c.bytes, c.what);
}

TEST(ArchiveHostileTest, PointersMustNameKnownObjectsOfTheirType) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"unseen id", Bytes().u32(5).s + std::string(16, '\0')},
      {"graph pointing at the header", Bytes()
                                           .u32(kNew | 1).str("").i32(0).i32(0).i32(0)
                                           .u32(0).u64(0)
                                           .u32(1)  // a header, not a graph
                                           .s},
      {"library pointing at the header", Bytes().u32(kNew | 1).str("").i32(0).i32(0).i32(0).u32(1).u64(0).u32(0).s},
  };
  // These archives have their full length; the 16 zero bytes after the unseen id, for example,
  // cover library, count and graph. Running out of input therefore cannot be what rejects them.
  for (const auto& c : cases) ExpectRejected(c.bytes, c.what);
}

// A graph with one layer "a" whose record continues with `rest`.
std::string OneLayerGraph(const std::function<void(Bytes&)>& layer_tail) {
  // Stops right before the layer's count of sub-layers, so layer_tail must write that count, the
  // rest of the layer and the rest of the graph. The graph is object 1 and the layer object 2, so
  // new objects start at 3.
  Bytes b;
  b.u32(0).u32(0).u64(0).u32(kNew | 1);
  b.str("").u64(0).u8(0).u8(0).u64(0).u64(0).u64(0);
  b.u64(1).str("a").u32(kNew | 2);
  b.str("a").i32(1).u64(0).i32(0).u8(0).u64(0).u64(0);
  layer_tail(b);
  return b.s;
}

// The 28 bytes of a layer record that follow its sub-layers.
void LayerEnd(Bytes& b) { b.i32(0).u64(0).i32(1).i32(0).u64(0); }

// What remains of a graph after its layer map: seven 64-bit words, the first being the count of
// ops.
void GraphEnd(Bytes& b) { b.u64(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0); }

TEST(ArchiveHostileTest, CyclesAndDeepNestingAreRefused) {
  ExpectRejected(OneLayerGraph([](Bytes& b) {
                   // Number 2 has already been given out while its record is still being read, so
                   // this is not an unknown id. Accepting it would create a layer that owns itself
                   // through a shared pointer and is never freed.
                   b.u64(1).u32(2);  // the layer lists itself as its sub-layer
                   LayerEnd(b);
                   b.u64(0);
                   GraphEnd(b);
                 }),
                 "layer cycle");
  // A graph that is its own sub-graph.
  Bytes g;
  g.u32(0).u32(0).u64(0).u32(kNew | 1);
  g.str("").u64(0).u8(0).u8(0).u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
  // The sub-graph map names object 1, the graph that contains the map.
  g.u64(1).str("self").u32(1);
  g.u64(0).u64(0).u64(0).u64(0);
  ExpectRejected(g.s, "graph cycle");

  // Sub-layers nested far deeper than any description needs.
  const int depth = 5000;
  std::string deep = OneLayerGraph([&](Bytes& b) {
    for (int i = 0; i < depth; ++i) {
      // Each round opens one more layer inside the previous one, numbered from 3 to 5002, and
      // leaves it unfinished.
      b.u64(1).u32(kNew | (3 + i));
      b.str("").i32(1).u64(0).i32(0).u8(0).u64(0).u64(0);
    }
    // The innermost layer has no sub-layers. After that the open records end from the inside out:
    // 5000 nested ones plus the outer "a", hence the <= in the loop.
    b.u64(0);
    for (int i = 0; i <= depth; ++i) LayerEnd(b);
    GraphEnd(b);
  });
  // The archive is complete and free of cycles, so its depth is the only thing left to refuse.
  // Nested records invite recursion, and the input must not decide how much stack that takes.
  ExpectRejected(deep, "deep nesting");
}

TEST(ArchiveHostileTest, AttributeTypeWords) {
  // Wraps one op, object 2, around the attribute words under test. The fields before and after are
  // complete, so the valid variants below can be read to the end.
  auto withWord = [](const std::function<void(Bytes&)>& attr) {
    Bytes b;
    b.u32(0).u32(0).u64(0).u32(kNew | 1);
    b.str("").u64(0).u8(0).u8(0).u64(0).u64(0).u64(0).u64(0);
    b.u64(1).i32(11).u32(kNew | 2);
    b.i32(11).i32(0).u8(0).u8(0).u8(0).i32(0).u64(0).i32(0);
    attr(b);
    b.u64(0).u64(0).u8(0);
    b.u64(0).u64(0).u64(0).u64(0).u64(0).u64(0);
    return b.s;
  };
  // The first-appearance bit in a type word announces a type name. An archive may not choose the
  // class to create, even when the name is that of a real one.
  ExpectRejected(withWord([](Bytes& b) { b.u32(kNew | 1).str("zndriver::HXHardwareAttr"); }), "named type");
  // Without either high bit the word refers to a type named earlier, and none has been.
  ExpectRejected(withWord([](Bytes& b) { b.u32(3); }), "type number");
  // The type word is acceptable here, but object 1 is the graph, so the pointer has the wrong
  // type.
  ExpectRejected(withWord([](Bytes& b) { b.u32(0x40000000u).u32(1); }), "attribute pointing at the graph");

  // A zero type word is a null attribute on its own; no pointer word follows it.
  auto empty = Read(withWord([](Bytes& b) { b.u32(0); }));
  EXPECT_EQ(empty->graph_->hxIndexToOpLayerMap.at(11)->attr_, nullptr);
  // Any word with bit 30 set is a plain attribute.
  auto plain = Read(withWord([](Bytes& b) { b.u32(0x40000007u).u32(kNew | 3).u64(0).u64(0); }));
  EXPECT_EQ(typeid(*plain->graph_->hxIndexToOpLayerMap.at(11)->attr_), typeid(HXCommonAttr));
}

TEST(ArchiveHostileTest, AnyNonZeroFlagByteIsTrue) {
  std::string bytes = MakeSmallGraph().bytes;
  // The bitmap's first entry and isSubGraph sit right after the graph name.
  const size_t bitmap = 20 + 9 + 8;
  // The offset is 20 bytes of prefix, 9 for the name "g" with its length, and 8 for the bitmap
  // count, which gives 37. The ten entries take bytes 37 to 46, so isSubGraph is byte 47.
  bytes[bitmap] = 7;
  bytes[bitmap + 1] = 0;
  bytes[bitmap + 10] = static_cast<char>(0xFF);
  auto back = Read(bytes);
  // A bool must hold 0 or 1, so the reader has to compare the stored byte with zero. Copying a 7
  // straight into a bool would be undefined behaviour.
  EXPECT_TRUE(back->graph_->opIdxBitmap[0]);
  EXPECT_FALSE(back->graph_->opIdxBitmap[1]);
  EXPECT_TRUE(back->graph_->isSubGraph);
}

}  // namespace
}  // namespace zndriver

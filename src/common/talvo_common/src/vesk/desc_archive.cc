// Binary archive of a model description over cereal's binary archive. The
// field order of every record is fixed by the file format; pointers follow
// cereal's shared-pointer numbering and the attribute pointer its polymorphic
// type word. Reading checks every count against the bytes that remain before
// allocating, checks that a back reference names an object of the expected
// type that is complete (no cycles), and bounds the nesting of records.
#include "vesk/desc_archive.h"

#include <cereal/archives/binary.hpp>
#include <cereal/details/util.hpp>
#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.h"

namespace zndriver {
namespace {

using cereal::detail::msb2_32bit;
using cereal::detail::msb_32bit;

// Records nest through shared pointers (sub-layers, sub-graphs); deeper
// archives are refused so that reading and the recursive copies stay within
// the stack.
constexpr int kMaxNesting = 256;

// ------------------------------------------------------------ record layouts
// The order and width of every stored field, written once for both
// directions: V is the Writer (over const records) or the Reader. The numbers
// given to List and Map are the fewest bytes one element can take; the Reader
// refuses counts the remaining bytes cannot hold.

template <class V, class T>
void TensorFields(V& v, T& t) {
  v.Numbers(t.shape_);
  v.Enum(t.dataType_);
}

template <class V, class T>
void LayerInfoFields(V& v, T& info) {
  v.Int(info.layerType_);
  TensorFields(v, info.tensor_);
}

template <class V, class T>
void AttrRecord(V& v, T& a) {
  v.List(a.outputLayerInfos_, 16, [&v](auto& info) { LayerInfoFields(v, info); });
  v.List(a.maxOutputLayerInfos_, 16, [&v](auto& info) { LayerInfoFields(v, info); });
}

template <class V, class T>
void LayerRecord(V& v, T& l) {
  v.String(l.name_);
  v.Int(l.layerType_);
  TensorFields(v, l.tensor_);
  v.Bool(l.extFlag_);
  v.Numbers(l.extValues_);
  v.Int(l.extWord_);
  v.List(l.subLayers_, 4, [&v](auto& sub) { v.Ptr(sub, [&v](auto& s) { LayerRecord(v, s); }); });
  v.Int(l.dataSize_);
  v.Int(l.deviceAddr_);
  v.Int(l.extNumber_);
  v.Enum(l.ownerOpType_);
  v.Int(l.extWord2_);
}

template <class V, class T>
void OpRecord(V& v, T& op) {
  v.Int(op.opIndex_);
  v.Enum(op.opType_);
  v.Bool(op.extFlag_);
  v.Bool(op.fusedFlag_);
  v.Bool(op.dynamicFlag_);
  v.Int(op.extKind_);
  v.Strings(op.subGraphNames_);
  v.Int(op.extNumber_);
  v.Attr(op.attr_);
  v.Strings(op.inputNames_);
  v.Strings(op.outputNames_);
  v.Bool(op.extFlag2_);
}

template <class V, class T>
void GraphRecord(V& v, T& g) {
  v.String(g.graphName);
  v.Bits(g.opIdxBitmap);
  v.Bool(g.isSubGraph);
  v.Bool(g.extFlag);
  v.Numbers(g.execOrder);
  v.Strings(g.graphInputNames);
  v.Strings(g.graphOutputNames);
  v.Map(g.hxNameToLayerMap, 12, [&v](auto& l) { v.Ptr(l, [&v](auto& x) { LayerRecord(v, x); }); });
  v.Map(g.hxIndexToOpLayerMap, 8, [&v](auto& op) { v.Ptr(op, [&v](auto& x) { OpRecord(v, x); }); });
  v.Map(g.extIndexListMap, 16, [&v](auto& list) { v.Numbers(list); });
  v.Map(g.subGraphMap, 12, [&v](auto& sub) { v.Ptr(sub, [&v](auto& x) { GraphRecord(v, x); }); });
  v.List(g.libs, 16, [&v](auto& lib) {
    v.String(lib.first_);
    v.String(lib.second_);
  });
  v.Map(g.layerUsedCntMap, 12, [&v](auto& count) { v.Int(count); });
  v.Int(g.graphUsedCnt);
  v.Map(g.extStringMap, 16, [&v](auto& value) { v.String(value); });
}

// The top level has no pointer id of its own.
template <class V, class T>
void ModelFields(V& v, T& desc) {
  v.Ptr(desc.header_, [&v](auto& h) {
    v.String(h.text_);
    v.Int(h.magic_);
    v.Int(h.number_);
    v.Int(h.kind_);
  });
  v.Ptr(desc.library_, [&v](auto& l) {
    v.String(l.first_);
    v.String(l.second_);
  });
  v.List(desc.constDatas_, 4, [&v](auto& c) {
    v.Ptr(c, [&v](auto& d) {
      // The number stands between the two strings.
      v.String(d.name_);
      v.Int(d.value_);
      v.String(d.data_);
    });
  });
  v.Ptr(desc.graph_, [&v](auto& g) { GraphRecord(v, g); });
}

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(cereal::BinaryOutputArchive& ar) : ar_(ar) {}

  template <typename T>
  void Int(T v) {
    ar_(v);
  }
  template <typename E>
  void Enum(E v) {
    Int(static_cast<int32_t>(v));
  }
  void Bool(bool v) { Int(static_cast<uint8_t>(v ? 1 : 0)); }
  void String(const std::string& s) {
    Count(s.size());
    ar_(cereal::binary_data(s.data(), s.size()));
  }
  template <typename T>
  void Numbers(const std::vector<T>& v) {
    Count(v.size());
    ar_(cereal::binary_data(v.data(), v.size() * sizeof(T)));
  }
  // One byte per bit, bit 0 first.
  void Bits(const std::vector<bool>& bits) {
    Count(bits.size());
    for (bool bit : bits) Bool(bit);
  }
  template <typename T, typename F>
  void List(const std::vector<T>& v, uint64_t /*min_bytes*/, F each) {
    Count(v.size());
    for (const auto& e : v) each(e);
  }
  void Strings(const std::vector<std::string>& v) {
    List(v, 8, [this](const std::string& s) { String(s); });
  }
  template <typename M, typename F>
  void Map(const M& m, uint64_t /*min_bytes*/, F value) {
    Count(m.size());
    for (const auto& e : m) {
      Key(e.first);
      value(e.second);
    }
  }

  // A pointer id; the record follows at the object's first appearance.
  template <typename T, typename F>
  void Ptr(const std::shared_ptr<T>& p, F record) {
    const uint32_t id = ar_.registerSharedPointer(std::static_pointer_cast<const void>(p));
    Int(id);
    if (id & msb_32bit) record(*p);
  }

  // The polymorphic attribute pointer: a type word, then the pointer.
  void Attr(const std::shared_ptr<HXCommonAttr>& attr) {
    if (!attr) {
      Int(uint32_t(0));
      return;
    }
    // No derived attribute type is registered with the archive.
    const HXCommonAttr& held = *attr;
    if (typeid(held) != typeid(HXCommonAttr)) {
      throw cereal::Exception("Trying to save an unregistered polymorphic type (" +
                              cereal::util::demangle(typeid(held).name()) + ").");
    }
    Int(static_cast<uint32_t>(msb2_32bit));
    Ptr(attr, [this](const HXCommonAttr& a) { AttrRecord(*this, a); });
  }

 private:
  void Count(size_t n) { ar_(cereal::make_size_tag(static_cast<cereal::size_type>(n))); }
  void Key(const std::string& k) { String(k); }
  void Key(int32_t k) { Int(k); }

  cereal::BinaryOutputArchive& ar_;
};

// ---------------------------------------------------------------- reading

struct ReadState {
  std::istream* in = nullptr;
  std::streamoff end = -1;  // end of the source; -1 when unknown
  std::unordered_map<uint32_t, std::type_index> types;  // pointer id -> type of its object
  std::unordered_set<uint32_t> open;                    // ids whose record is being read
  int depth = 0;
};

using InArchive = cereal::BinaryInputArchive;

class Reader {
 public:
  Reader(InArchive& ar, ReadState& st) : ar_(ar), st_(st) {}

  template <typename T>
  void Int(T& v) {
    ar_(v);
  }
  template <typename E>
  void Enum(E& v) {
    int32_t code = 0;
    Int(code);
    v = static_cast<E>(code);
  }
  // Any non-zero byte is true; the byte is never read as a bool directly.
  void Bool(bool& v) {
    uint8_t b = 0;
    Int(b);
    v = b != 0;
  }
  void String(std::string& s) {
    s.resize(Count(1));
    if (!s.empty()) ar_(cereal::binary_data(&s[0], s.size()));
  }
  template <typename T>
  void Numbers(std::vector<T>& v) {
    v.resize(Count(sizeof(T)));
    if (!v.empty()) ar_(cereal::binary_data(v.data(), v.size() * sizeof(T)));
  }
  void Bits(std::vector<bool>& bits) {
    bits.resize(Count(1));
    for (size_t i = 0; i < bits.size(); ++i) {
      bool bit = false;
      Bool(bit);
      bits[i] = bit;
    }
  }
  // A list read into an existing list is resized to the stored count first.
  template <typename T, typename F>
  void List(std::vector<T>& v, uint64_t min_bytes, F each) {
    v.resize(Count(min_bytes));
    for (auto& e : v) each(e);
  }
  void Strings(std::vector<std::string>& v) {
    List(v, 8, [this](std::string& s) { String(s); });
  }
  // A hash map is emptied, then filled in archive order; the first entry of
  // a repeated key is kept.
  template <typename M, typename F>
  void Map(M& m, uint64_t min_bytes, F value) {
    m.clear();
    for (size_t n = Count(min_bytes); n > 0; --n) {
      typename M::key_type key{};
      Key(key);
      typename M::mapped_type v{};
      value(v);
      m.emplace(std::move(key), std::move(v));
    }
  }

  template <typename T, typename F>
  void Ptr(std::shared_ptr<T>& out, F record) {
    uint32_t id = 0;
    Int(id);
    if (id == 0) {
      out.reset();
      return;
    }
    const uint32_t number = id & ~msb_32bit;
    if (!(id & msb_32bit)) {
      std::shared_ptr<void> known = ar_.getSharedPointer(id);  // throws for an unseen id
      auto type = st_.types.find(number);
      if (type == st_.types.end() || type->second != std::type_index(typeid(T))) {
        throw cereal::Exception("Archive pointer id " + std::to_string(number) + " does not name a " +
                                cereal::util::demangle(typeid(T).name()));
      }
      if (st_.open.count(number)) {
        throw cereal::Exception("Archive pointer id " + std::to_string(number) + " refers to an enclosing record");
      }
      out = std::static_pointer_cast<T>(known);
      return;
    }
    if (st_.depth >= kMaxNesting) throw cereal::Exception("Archive records nest too deeply");
    auto obj = std::make_shared<T>();
    ar_.registerSharedPointer(id, obj);
    st_.types.insert_or_assign(number, std::type_index(typeid(T)));
    st_.open.insert(number);
    ++st_.depth;
    record(*obj);
    --st_.depth;
    st_.open.erase(number);
    out = std::move(obj);
  }

  void Attr(std::shared_ptr<HXCommonAttr>& attr) {
    uint32_t word = 0;
    Int(word);
    if (word == 0) {
      attr.reset();
      return;
    }
    if (word & static_cast<uint32_t>(msb2_32bit)) {
      Ptr(attr, [this](HXCommonAttr& a) { AttrRecord(*this, a); });
      return;
    }
    // Any other word names a registered type; none is registered.
    if (word & msb_32bit) {
      std::string name;
      String(name);
      throw cereal::Exception("Trying to load an unregistered polymorphic type (" + name + ").");
    }
    throw cereal::Exception("Error while trying to deserialize a polymorphic pointer. Could not find type id " +
                            std::to_string(word));
  }

 private:
  // A count whose elements take at least min_bytes each; refused when the
  // source cannot hold that many, before anything is allocated for them.
  size_t Count(uint64_t min_bytes) {
    cereal::size_type n = 0;
    ar_(cereal::make_size_tag(n));
    if (st_.end >= 0) {
      const std::streamoff pos = st_.in->tellg();
      const uint64_t remaining = pos >= 0 && pos <= st_.end ? static_cast<uint64_t>(st_.end - pos) : 0;
      if (n > remaining / min_bytes) {
        throw cereal::Exception("Archive count " + std::to_string(n) + " exceeds the " + std::to_string(remaining) +
                                " bytes that remain");
      }
    }
    return static_cast<size_t>(n);
  }
  void Key(std::string& k) { String(k); }
  void Key(int32_t& k) { Int(k); }

  InArchive& ar_;
  ReadState& st_;
};

void ReadModel(std::istream& in, ModelDesc& desc) {
  ReadState st;
  st.in = &in;
  const std::streamoff start = in.tellg();
  if (start >= 0 && in.seekg(0, std::ios::end)) {
    st.end = in.tellg();
    in.seekg(start);
  }
  InArchive ar(in);
  Reader reader(ar, st);
  ModelFields(reader, desc);
}

int ReadIntoHandle(std::istream& in, void** handle) {
  if (handle == nullptr) throw std::logic_error("model description handle is null");
  auto desc = std::make_unique<ModelDesc>();
  ReadModel(in, *desc);
  *handle = desc.release();
  return 1;
}

}  // namespace

void serializeToFile(const char* path, const ModelDesc& desc) {
  if (path == nullptr) throw std::logic_error("model description path is null");
  std::ostringstream out(std::ios::binary | std::ios::out);
  {
    cereal::BinaryOutputArchive ar(out);
    Writer writer(ar);
    ModelFields(writer, desc);
  }
  // The archive is whole before the file is made: a record that cannot be
  // written leaves the old file, and the new one is renamed over the name
  // (mode 0644), so a link there is replaced, never followed.
  const std::string bytes = out.str();
  zn::platform::PrivateFileWriter file(path, 0644);
  if (!file.Write(bytes.data(), bytes.size()) || file.Commit() != 0) {
    throw cereal::Exception(zn::platform::UserFileError(path, file.error() != 0 ? file.error() : errno));
  }
}

namespace {

// Reads the archive in the file a user named through a stream over the
// platform's descriptor: a FIFO or device there is refused, not waited on.
template <typename ReadFn>
auto ReadArchiveFile(const char* path, ReadFn read) {
  if (path == nullptr) throw std::logic_error("model description path is null");
  const int fd = zn::platform::OpenRegularFile(path);
  if (fd < 0) throw cereal::Exception(zn::platform::UserFileError(path, errno));
  __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in | std::ios::binary);  // closes fd
  std::istream in(&buf);
  return read(in);
}

}  // namespace

void deserializeFromFile(const char* path, ModelDesc& desc) {
  ReadArchiveFile(path, [&desc](std::istream& in) {
    ReadModel(in, desc);
    return 0;
  });
}

int DeserializeFromFile(const char* path, void** handle) {
  return ReadArchiveFile(path, [handle](std::istream& in) { return ReadIntoHandle(in, handle); });
}

int DeserializeFromMem(const void* data, uint64_t size, void** handle) {
  if (data == nullptr && size != 0) throw std::logic_error("model description buffer is null");
  std::stringstream in(std::string(static_cast<const char*>(data), static_cast<size_t>(size)),
                       std::ios::in | std::ios::binary);
  return ReadIntoHandle(in, handle);
}

int DeserializeFromMemStream(std::stringstream& stream, void** handle) { return ReadIntoHandle(stream, handle); }

void ReleaseModelDesc(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete static_cast<ModelDesc*>(*handle);
  *handle = nullptr;
}

}  // namespace zndriver

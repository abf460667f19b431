// Binary archive of a model description over cereal's binary archive. The
// field order of every record is fixed by the file format; pointers follow
// cereal's shared-pointer numbering and the attribute pointer its polymorphic
// type word. Reading checks every count against the bytes that remain before
// allocating, checks that a back reference names an object of the expected
// type that is complete (no cycles), and bounds the nesting of records.
#include "vesk/desc_archive.h"

#include <cereal/archives/binary.hpp>
#include <cereal/details/util.hpp>
#include <fstream>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

namespace zndriver {
namespace {

using cereal::detail::msb2_32bit;
using cereal::detail::msb_32bit;

// Records nest through shared pointers (sub-layers, sub-graphs); deeper
// archives are refused so that reading and the recursive copies stay within
// the stack.
constexpr int kMaxNesting = 256;

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(cereal::BinaryOutputArchive& ar) : ar_(ar) {}

  void Model(const ModelDesc& desc) {
    Ptr(desc.header_, [this](const ModelDescHeader& h) { Header(h); });
    Ptr(desc.library_, [this](const LibraryDesc& l) {
      String(l.first_);
      String(l.second_);
    });
    Count(desc.constDatas_.size());
    for (const auto& c : desc.constDatas_) {
      Ptr(c, [this](const ConstDataDesc& d) {
        String(d.name_);
        Raw(d.value_);
        String(d.data_);
      });
    }
    Ptr(desc.graph_, [this](const DAGraph& g) { Graph(g); });
  }

 private:
  template <typename T>
  void Raw(T v) {
    ar_(v);
  }
  void Bool(bool v) { Raw(static_cast<uint8_t>(v ? 1 : 0)); }
  void Count(size_t n) { ar_(cereal::make_size_tag(static_cast<cereal::size_type>(n))); }
  void String(const std::string& s) {
    Count(s.size());
    ar_(cereal::binary_data(s.data(), s.size()));
  }
  template <typename T>
  void Numbers(const std::vector<T>& v) {
    Count(v.size());
    ar_(cereal::binary_data(v.data(), v.size() * sizeof(T)));
  }
  void Strings(const std::vector<std::string>& v) {
    Count(v.size());
    for (const auto& s : v) String(s);
  }

  // A pointer id; the record follows at the object's first appearance.
  template <typename T, typename F>
  void Ptr(const std::shared_ptr<T>& p, F record) {
    const uint32_t id = ar_.registerSharedPointer(std::static_pointer_cast<const void>(p));
    Raw(id);
    if (id & msb_32bit) record(*p);
  }

  void Header(const ModelDescHeader& h) {
    String(h.text_);
    Raw(h.magic_);
    Raw(h.number_);
    Raw(h.kind_);
  }

  void Tensor(const HXTensor& t) {
    Numbers(t.shape_);
    Raw(static_cast<int32_t>(t.dataType_));
  }

  void LayerInfos(const std::vector<HXLayerInfo>& infos) {
    Count(infos.size());
    for (const auto& info : infos) {
      Raw(info.layerType_);
      Tensor(info.tensor_);
    }
  }

  void Attr(const std::shared_ptr<HXCommonAttr>& attr) {
    if (!attr) {
      Raw(uint32_t(0));
      return;
    }
    // No derived attribute type is registered with the archive.
    if (typeid(*attr) != typeid(HXCommonAttr)) {
      throw cereal::Exception("Trying to save an unregistered polymorphic type (" +
                              cereal::util::demangle(typeid(*attr).name()) + ").");
    }
    Raw(static_cast<uint32_t>(msb2_32bit));
    Ptr(attr, [this](const HXCommonAttr& a) {
      LayerInfos(a.outputLayerInfos_);
      LayerInfos(a.maxOutputLayerInfos_);
    });
  }

  void Layer(const HXLayer& l) {
    String(l.name_);
    Raw(l.layerType_);
    Tensor(l.tensor_);
    Bool(l.extFlag_);
    Numbers(l.extValues_);
    Raw(l.extWord_);
    Count(l.subLayers_.size());
    for (const auto& sub : l.subLayers_) Ptr(sub, [this](const HXLayer& s) { Layer(s); });
    Raw(l.dataSize_);
    Raw(l.deviceAddr_);
    Raw(l.extNumber_);
    Raw(static_cast<int32_t>(l.ownerOpType_));
    Raw(l.extWord2_);
  }

  void Op(const HXOpLayer& op) {
    Raw(op.opIndex_);
    Raw(static_cast<int32_t>(op.opType_));
    Bool(op.extFlag_);
    Bool(op.fusedFlag_);
    Bool(op.dynamicFlag_);
    Raw(op.extKind_);
    Strings(op.subGraphNames_);
    Raw(op.extNumber_);
    Attr(op.attr_);
    Strings(op.inputNames_);
    Strings(op.outputNames_);
    Bool(op.extFlag2_);
  }

  void Graph(const DAGraph& g) {
    String(g.graphName);
    Count(g.opIdxBitmap.size());
    for (bool bit : g.opIdxBitmap) Bool(bit);
    Bool(g.isSubGraph);
    Bool(g.extFlag);
    Numbers(g.execOrder);
    Strings(g.graphInputNames);
    Strings(g.graphOutputNames);
    Count(g.hxNameToLayerMap.size());
    for (const auto& e : g.hxNameToLayerMap) {
      String(e.first);
      Ptr(e.second, [this](const HXLayer& l) { Layer(l); });
    }
    Count(g.hxIndexToOpLayerMap.size());
    for (const auto& e : g.hxIndexToOpLayerMap) {
      Raw(e.first);
      Ptr(e.second, [this](const HXOpLayer& op) { Op(op); });
    }
    Count(g.extIndexListMap.size());
    for (const auto& e : g.extIndexListMap) {
      String(e.first);
      Numbers(e.second);
    }
    Count(g.subGraphMap.size());
    for (const auto& e : g.subGraphMap) {
      String(e.first);
      Ptr(e.second, [this](const DAGraph& sub) { Graph(sub); });
    }
    Count(g.libs.size());
    for (const auto& lib : g.libs) {
      String(lib.first_);
      String(lib.second_);
    }
    Count(g.layerUsedCntMap.size());
    for (const auto& e : g.layerUsedCntMap) {
      String(e.first);
      Raw(e.second);
    }
    Raw(g.graphUsedCnt);
    Count(g.extStringMap.size());
    for (const auto& e : g.extStringMap) {
      String(e.first);
      String(e.second);
    }
  }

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

  void Model(ModelDesc& desc) {
    Ptr(desc.header_, [this](ModelDescHeader& h) { Header(h); });
    Ptr(desc.library_, [this](LibraryDesc& l) {
      String(l.first_);
      String(l.second_);
    });
    desc.constDatas_.resize(Count(4));
    for (auto& c : desc.constDatas_) {
      Ptr(c, [this](ConstDataDesc& d) {
        String(d.name_);
        Raw(d.value_);
        String(d.data_);
      });
    }
    Ptr(desc.graph_, [this](DAGraph& g) { Graph(g); });
  }

 private:
  template <typename T>
  void Raw(T& v) {
    ar_(v);
  }
  // Any non-zero byte is true; the byte is never read as a bool directly.
  bool Bool() {
    uint8_t b = 0;
    Raw(b);
    return b != 0;
  }
  void Bool(bool& v) { v = Bool(); }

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
  void String(std::string& s) {
    s.resize(Count(1));
    if (!s.empty()) ar_(cereal::binary_data(&s[0], s.size()));
  }
  template <typename T>
  void Numbers(std::vector<T>& v) {
    v.resize(Count(sizeof(T)));
    if (!v.empty()) ar_(cereal::binary_data(v.data(), v.size() * sizeof(T)));
  }
  void Strings(std::vector<std::string>& v) {
    v.resize(Count(8));
    for (auto& s : v) String(s);
  }

  template <typename T, typename F>
  void Ptr(std::shared_ptr<T>& out, F record) {
    uint32_t id = 0;
    Raw(id);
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

  void Header(ModelDescHeader& h) {
    String(h.text_);
    Raw(h.magic_);
    Raw(h.number_);
    Raw(h.kind_);
  }

  void Tensor(HXTensor& t) {
    Numbers(t.shape_);
    int32_t type = 0;
    Raw(type);
    t.dataType_ = HXSimType(type);
  }

  void LayerInfos(std::vector<HXLayerInfo>& infos) {
    infos.resize(Count(16));
    for (auto& info : infos) {
      Raw(info.layerType_);
      Tensor(info.tensor_);
    }
  }

  void Attr(std::shared_ptr<HXCommonAttr>& attr) {
    uint32_t word = 0;
    Raw(word);
    if (word == 0) {
      attr.reset();
      return;
    }
    if (word & static_cast<uint32_t>(msb2_32bit)) {
      Ptr(attr, [this](HXCommonAttr& a) {
        LayerInfos(a.outputLayerInfos_);
        LayerInfos(a.maxOutputLayerInfos_);
      });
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

  void Layer(HXLayer& l) {
    String(l.name_);
    Raw(l.layerType_);
    Tensor(l.tensor_);
    Bool(l.extFlag_);
    Numbers(l.extValues_);
    Raw(l.extWord_);
    l.subLayers_.resize(Count(4));
    for (auto& sub : l.subLayers_) Ptr(sub, [this](HXLayer& s) { Layer(s); });
    Raw(l.dataSize_);
    Raw(l.deviceAddr_);
    Raw(l.extNumber_);
    int32_t owner = 0;
    Raw(owner);
    l.ownerOpType_ = HXOpType(owner);
    Raw(l.extWord2_);
  }

  void Op(HXOpLayer& op) {
    Raw(op.opIndex_);
    int32_t type = 0;
    Raw(type);
    op.opType_ = HXOpType(type);
    Bool(op.extFlag_);
    Bool(op.fusedFlag_);
    Bool(op.dynamicFlag_);
    Raw(op.extKind_);
    Strings(op.subGraphNames_);
    Raw(op.extNumber_);
    Attr(op.attr_);
    Strings(op.inputNames_);
    Strings(op.outputNames_);
    Bool(op.extFlag2_);
  }

  void Graph(DAGraph& g) {
    String(g.graphName);
    g.opIdxBitmap.resize(Count(1));
    for (size_t i = 0; i < g.opIdxBitmap.size(); ++i) g.opIdxBitmap[i] = Bool();
    Bool(g.isSubGraph);
    Bool(g.extFlag);
    Numbers(g.execOrder);
    Strings(g.graphInputNames);
    Strings(g.graphOutputNames);
    g.hxNameToLayerMap.clear();
    for (size_t n = Count(12); n > 0; --n) {
      std::string key;
      String(key);
      std::shared_ptr<HXLayer> layer;
      Ptr(layer, [this](HXLayer& l) { Layer(l); });
      g.hxNameToLayerMap.emplace(std::move(key), std::move(layer));
    }
    g.hxIndexToOpLayerMap.clear();
    for (size_t n = Count(8); n > 0; --n) {
      int32_t key = 0;
      Raw(key);
      std::shared_ptr<HXOpLayer> op;
      Ptr(op, [this](HXOpLayer& o) { Op(o); });
      g.hxIndexToOpLayerMap.emplace(key, std::move(op));
    }
    g.extIndexListMap.clear();
    for (size_t n = Count(16); n > 0; --n) {
      std::string key;
      String(key);
      std::vector<int32_t> list;
      Numbers(list);
      g.extIndexListMap.emplace(std::move(key), std::move(list));
    }
    g.subGraphMap.clear();
    for (size_t n = Count(12); n > 0; --n) {
      std::string key;
      String(key);
      std::shared_ptr<DAGraph> sub;
      Ptr(sub, [this](DAGraph& s) { Graph(s); });
      g.subGraphMap.emplace(std::move(key), std::move(sub));
    }
    g.libs.resize(Count(16));
    for (auto& lib : g.libs) {
      String(lib.first_);
      String(lib.second_);
    }
    g.layerUsedCntMap.clear();
    for (size_t n = Count(12); n > 0; --n) {
      std::string key;
      String(key);
      int32_t count = 0;
      Raw(count);
      g.layerUsedCntMap.emplace(std::move(key), count);
    }
    Raw(g.graphUsedCnt);
    g.extStringMap.clear();
    for (size_t n = Count(16); n > 0; --n) {
      std::string key;
      String(key);
      std::string value;
      String(value);
      g.extStringMap.emplace(std::move(key), std::move(value));
    }
  }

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
  Reader(ar, st).Model(desc);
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
  std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
  cereal::BinaryOutputArchive ar(out);
  Writer(ar).Model(desc);
}

void deserializeFromFile(const char* path, ModelDesc& desc) {
  std::ifstream in(path, std::ios::binary | std::ios::in);
  ReadModel(in, desc);
}

int DeserializeFromFile(const char* path, void** handle) {
  std::ifstream in(path, std::ios::binary | std::ios::in);
  return ReadIntoHandle(in, handle);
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

// The reader of a document's copy descriptors (VORDADmaDesc): a descriptor
// moves bytes between memories the run trusts, so it is taken only as
// written, every field of its MessagePack type and width, never with a
// field defaulted or cut to fit.
#include <cstdint>
#include <limits>
#include <string>

#include "rtgraph/object_transform.h"

namespace rt_graph {

namespace {

// An unsigned field of `max` at most: a non-negative integer of the
// document (no bool, no float, no text), within the field's width.
uint64_t UnsignedField(const json& v, const char* key, uint64_t max) {
  const json& f = v.at(key);
  uint64_t n = 0;
  if (f.is_number_unsigned()) {
    n = f.get<uint64_t>();
  } else if (f.is_number_integer() && f.get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(f.get<int64_t>());
  } else {
    throw DescriptorRefused(std::string(key) + " is " + (f.is_number_integer() ? "negative" : f.type_name()) +
                            ", not an unsigned integer");
  }
  if (n > max) {
    throw DescriptorRefused(std::string(key) + " = " + std::to_string(n) + " is beyond its " +
                            (max == std::numeric_limits<uint32_t>::max() ? "32" : "64") + " bits");
  }
  return n;
}

// The fields every writer of the format gives a descriptor; a missing one
// would be read as 0 (a row stride of 0, hardware temporary memory).
const char* const kRequired[] = {"valid_", "addr_", "len_", "loop_", "stride_", "data_flag"};

}  // namespace

void ReadDmaDescriptor(VORDADmaDesc& target, const json& v) {
  if (!v.is_object()) throw DescriptorRefused(std::string("is ") + v.type_name() + ", not a record");
  for (const char* key : kRequired) {
    if (!v.contains(key)) throw DescriptorRefused(std::string(key) + " is missing");
  }
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t k64 = std::numeric_limits<uint64_t>::max();
  VORDADmaDesc d;
  if (!v.at("valid_").is_boolean()) {
    throw DescriptorRefused(std::string("valid_ is ") + v.at("valid_").type_name() + ", not a boolean");
  }
  d.valid_ = v.at("valid_").get<bool>();
  d.addr_ = UnsignedField(v, "addr_", k64);
  d.len_ = static_cast<uint32_t>(UnsignedField(v, "len_", k32));
  d.loop_ = static_cast<uint32_t>(UnsignedField(v, "loop_", k32));
  d.stride_ = UnsignedField(v, "stride_", k64);
  const uint64_t flag = UnsignedField(v, "data_flag", k32);
  if (flag > VORDADmaDesc::TO_SPM) {
    throw DescriptorRefused("data_flag = " + std::to_string(flag) + " is no kind of memory");
  }
  d.data_flag = static_cast<int32_t>(flag);
  // Planes, register images and parallel passes: 0 (none) when not written.
  if (v.contains("offset_addr_")) d.offset_addr_ = UnsignedField(v, "offset_addr_", k64);
  if (v.contains("loop3d_")) d.loop3d_ = static_cast<uint32_t>(UnsignedField(v, "loop3d_", k32));
  if (v.contains("stride3d_")) d.stride3d_ = UnsignedField(v, "stride3d_", k64);
  if (v.contains("sif_ch_")) d.sif_ch_ = static_cast<uint32_t>(UnsignedField(v, "sif_ch_", k32));
  if (v.contains("addr_step_")) d.addr_step_ = UnsignedField(v, "addr_step_", k64);
  target = d;
}

}  // namespace rt_graph

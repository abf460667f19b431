// Entry point of the hardware-op compiler for the graph runtime: compiles one
// tensor-engine or vector-engine layer for the shapes it meets at run time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "talvo_common/engine_records.h"
#include "vesk/desc_types.h"

// Returns one command record per block; an empty node (type_ 0, no records)
// for an op code without a compiler and for every case the compiler rejects
// (after its report line on standard output). The layers are only read. The
// caller owns the node and the register images its sreg_info_ descriptors
// point to (released with free).
// The unmangled name is what the library exports; every caller is C++, so
// C++ types in the signature are intended.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" zndriver::VORDADeviceNode DynCompiler(const zndriver::VORDADynamicParam& param,
                                                 const std::vector<std::shared_ptr<zndriver::HXLayer>>& inputs,
                                                 const std::vector<std::shared_ptr<zndriver::HXLayer>>& outputs);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace vorda {
namespace Version {
// Version record of the library; nothing in the system reads it.
extern const std::string BUILD_TIME;
extern const std::string GIT_DATE;
extern const std::string GIT_SHA1;
extern const std::string BECC_VERSION;
extern const std::string BUILDER;
}  // namespace Version
}  // namespace vorda

// Device-memory helpers shared by the graph runtime tests.
#pragma once

#include "tools/ARM/HXDevMem.h"

namespace zn_test {

// A device descriptor carrying only the device's resource handle, as the
// graph runner takes it for its constant data.
inline HX_DeviceMem ConstMem(int dev) {
  HX_DeviceMem mem{};
  void* handle = nullptr;
  if (HXGetResource(static_cast<unsigned int>(dev), &handle) == 0 && handle != nullptr) {
    mem.resource = *static_cast<znmem_resource_struct*>(handle);
  }
  mem.dev_id = dev;
  return mem;
}

}  // namespace zn_test

// A crypto library that answers like the real one but gives back wrong data:
// every request goes to the real library, and a successful decryption comes
// back with its first byte inverted. It carries the real library's name, so a
// check program started with this folder first in LD_LIBRARY_PATH loads it in
// place of the real one through its ordinary loading path.
#include <dlfcn.h>

#include <cstdio>

#include "zncrypto.h"

namespace {

using OperateFn = int (*)(zncrypto_request*);

// The real library by its full path (a second object with the same soname:
// the dynamic linker tells the two apart by file).
OperateFn RealOperate() {
  static OperateFn fn = [] {
    void* lib = dlopen(ZN_REAL_ZNCRYPTO, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "corrupting zncrypto: %s\n", dlerror());
      return static_cast<OperateFn>(nullptr);
    }
    return reinterpret_cast<OperateFn>(dlsym(lib, "zncrypto_operate"));
  }();
  return fn;
}

}  // namespace

extern "C" int zncrypto_operate(zncrypto_request* request) {
  const OperateFn real = RealOperate();
  if (real == nullptr) return ZNCRYPTO_ECIPHER;
  const int rc = real(request);
  if (rc == ZNCRYPTO_OK && request != nullptr && request->encrypt == 0 && request->input_len > 0) {
    static_cast<unsigned char*>(request->output)[0] ^= 0xFF;
  }
  return rc;
}

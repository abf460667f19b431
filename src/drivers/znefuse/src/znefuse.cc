// Efuse access library over the efuse provider's nvmem file.
//
// Process-wide state is one descriptor (-1 while closed) with a reference
// count, under a mutex that is never destroyed: init and deinit pair up across
// independent users, and a user's deinit cannot close the file while another
// user still holds it or while an access is running.
#include "znefuse.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

extern "C" const efuse_info efuse_infos[ZNEFUSE_FIELD_COUNT] = {
    {0, 0, 256},     {1, 256, 256},  {2, 512, 256},  {3, 64, 256},   {4, 320, 256},   {5, 576, 256},
    {6, 0, 128},     {7, 128, 128},  {8, 256, 128},  {9, 384, 128},  {10, 512, 128},  {11, 640, 128},
    {12, 768, 512},  {13, 1280, 1},  {14, 1281, 1},  {15, 1283, 4},  {16, 1287, 1},   {17, 1290, 1},
    {18, 1376, 64},  {19, 1440, 32}, {20, 1472, 32}, {21, 1824, 8},  {22, 1832, 208},
};

namespace {

std::mutex& EfuseMutex() {
  static std::mutex* m = new std::mutex();  // never destroyed: usable from static destructors
  return *m;
}
int g_fd = -1;    // guarded by EfuseMutex()
int g_users = 0;  // guarded by EfuseMutex()

const efuse_info* FindField(int id) {
  for (const efuse_info& f : efuse_infos) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// One access: the process-wide mutex orders threads, the exclusive flock
// orders processes. The mutex is taken first and released last.
class AccessFrame {
 public:
  AccessFrame() : guard_(EfuseMutex()) {
    // Without the array (its open failed, and said so) there is nothing to
    // lock: the access fails as a read of it would.
    if (g_fd < 0) {
      errno = EBADF;
      return;
    }
    ok_ = zn::platform::Flock(g_fd, LOCK_EX) == 0;
    if (!ok_) perror("flock");
  }
  ~AccessFrame() {
    if (ok_ && zn::platform::Flock(g_fd, LOCK_UN) != 0) perror("flock");
  }
  bool ok() const { return ok_; }

 private:
  std::lock_guard<std::mutex> guard_;
  bool ok_ = false;
};

// Inside a frame: exactly n bytes at byte offset off, or -1.
int ReadAt(int off, uint8_t* buf, int n) {
  if (zn::platform::Lseek(g_fd, off, SEEK_SET) < 0) return -1;
  int done = 0;
  while (done < n) {
    const ssize_t r = zn::platform::Read(g_fd, buf + done, static_cast<size_t>(n - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;  // a short array is a failed read, not a partial field
    done += static_cast<int>(r);
  }
  return done;
}

int WriteAt(int off, const uint8_t* buf, int n) {
  if (zn::platform::Lseek(g_fd, off, SEEK_SET) < 0) return -1;
  int done = 0;
  while (done < n) {
    const ssize_t r = zn::platform::Write(g_fd, buf + done, static_cast<size_t>(n - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    done += static_cast<int>(r);
  }
  return done;
}

uint8_t FieldMask(const efuse_info* e) { return static_cast<uint8_t>((1u << e->lens) - 1u); }

// Byte-field write inside a frame: write, read back, compare.
int WriteBytesLocked(const efuse_info* e, const uint8_t* data, int len) {
  if (WriteAt(e->off / 8, data, len) != len) {
    printf("[%s %d] write is failed \r\n", "efuse_write_u8", __LINE__);
    return -1;
  }
  uint8_t back[256];
  memset(back, 0, sizeof back);
  const int got = ReadAt(e->off / 8, back, len);
  if (got != len) {
    printf("[%s %d] read is failed \r\n", "efuse_write_u8", __LINE__);
    return -1;
  }
  if (memcmp(back, data, static_cast<size_t>(len)) != 0) {
    printf("[%s %d] efuse write string is failed id:%d \r\n", "efuse_write_u8", __LINE__, e->id);
    return -1;
  }
  return got;
}

// Clipped length of a byte-field access, or -1 for a refused one.
int ByteFieldLength(const efuse_info* e, const void* buf, int32_t length, const char* fn) {
  if (!e) {
    puts("efuse is NULL \r");
    return -1;
  }
  if (e->off % 8 != 0) {
    printf("[%s %d] efuse->off is invalid %d \r\n", fn, __LINE__, e->off);
    return -1;
  }
  if (!buf || length < 0) return -1;
  const int width = e->lens / 8;
  return length < width ? length : width;
}

int CheckBitField(const efuse_info* e, const char* fn) {
  if (!e) {
    puts("efuse is NULL \r");
    return -1;
  }
  if (e->lens >= 8) {
    printf("[%s %d] efuse->lens is invalid %d \r\n", fn, __LINE__, e->lens);
    return -1;
  }
  return 0;
}

int UseBitLocked(uint8_t group, uint8_t* bitmap) {
  return ReadAt(FindField(ZNEFUSE_AES_KEY_USE_BITMAP)->off / 8, bitmap, 1) == 1 ? ((*bitmap >> group) & 1) : -1;
}

}  // namespace

// The functions below have C linkage through their declarations in znefuse.h.

int efuse_init(void) {
  std::lock_guard<std::mutex> g(EfuseMutex());
  if (g_users == 0) {
    const int fd = zn::platform::Open(zn::platform::kEfuseNvmemPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      printf("open %s failed \r\n", zn::platform::kEfuseNvmemPath);
      return -1;
    }
    zn::platform::Lseek(fd, 0, SEEK_SET);
    g_fd = fd;
  }
  ++g_users;
  return 0;
}

int efuse_deinit(void) {
  std::lock_guard<std::mutex> g(EfuseMutex());
  if (g_users > 0 && --g_users == 0) {
    zn::platform::Close(g_fd);
    g_fd = -1;
  }
  return 0;
}

int efuse_read_bits(const efuse_info* efuse, uint8_t* out) {
  if (CheckBitField(efuse, "efuse_read_bits") != 0 || !out) return -1;
  AccessFrame frame;
  if (!frame.ok()) return -1;
  uint8_t byte = 0;
  if (ReadAt(efuse->off / 8, &byte, 1) != 1) {
    printf("[%s %d] read is failed \r\n", "efuse_read_bits", __LINE__);
    return -1;
  }
  *out = static_cast<uint8_t>((byte >> (efuse->off % 8)) & FieldMask(efuse));
  return 1;
}

int efuse_write_bits(const efuse_info* efuse, uint8_t value) {
  if (CheckBitField(efuse, "efuse_write_bits") != 0) return -1;
  if ((value & ~FieldMask(efuse)) != 0) return -1;  // does not fit: nothing is burned
  AccessFrame frame;
  if (!frame.ok()) return -1;
  const int byte_off = efuse->off / 8;
  const int shift = efuse->off % 8;
  uint8_t byte = 0;
  if (ReadAt(byte_off, &byte, 1) != 1) {
    printf("[%s %d] read is failed \r\n", "efuse_write_bits", __LINE__);
    return -1;
  }
  byte = static_cast<uint8_t>(byte | (value << shift));
  if (WriteAt(byte_off, &byte, 1) != 1) {
    printf("[%s %d] write failed \r\n", "efuse_write_bits", __LINE__);
    return -1;
  }
  uint8_t back = 0;
  if (ReadAt(byte_off, &back, 1) != 1) {
    printf("[%s %d] read is failed \r\n", "efuse_write_bits", __LINE__);
    return -1;
  }
  if (((back >> shift) & FieldMask(efuse)) != value) {
    printf("[%s %d] write bits is not correect id:%d \r\n", "efuse_write_bits", __LINE__, efuse->id);
    return -1;
  }
  return 1;
}

int efuse_read_u8(const efuse_info* efuse, uint8_t* buf, int32_t length) {
  const int len = ByteFieldLength(efuse, buf, length, "efuse_read_u8");
  if (len < 0) return -1;
  AccessFrame frame;
  if (!frame.ok()) return -1;
  if (ReadAt(efuse->off / 8, buf, len) != len) {
    printf("[%s %d] read is failed \r\n", "efuse_read_u8", __LINE__);
    return -1;
  }
  return len;
}

int efuse_write_u8(const efuse_info* efuse, const uint8_t* data, int32_t length) {
  const int len = ByteFieldLength(efuse, data, length, "efuse_write_u8");
  if (len < 0) return -1;
  AccessFrame frame;
  if (!frame.ok()) return -1;
  return WriteBytesLocked(efuse, data, len);
}

int aes_key_id(uint8_t mode, uint8_t group, uint8_t length) {
  if (mode == 3 && length == 32 && group <= 2) return group;
  if (mode == 2 && length == 24 && group <= 2) return 3 + group;
  if (mode == 1 && length == 16 && group <= 5) return 6 + group;
  puts("parament invalid \r");
  return -1;
}

int aeskey_check_is_used(uint8_t group) {
  if (group > 7) return -1;
  uint8_t bitmap = 0;
  const int r = efuse_read_u8(FindField(ZNEFUSE_AES_KEY_USE_BITMAP), &bitmap, 1);
  if (r != 1) return -1;
  return (bitmap >> group) & 1;
}

// Read, OR and write-verify inside one frame, so that concurrent writers of
// different groups cannot make each other's verification fail.
int aeskey_useinfo_write(uint8_t group) {
  if (group > 7) return -1;
  const efuse_info* e = FindField(ZNEFUSE_AES_KEY_USE_BITMAP);
  AccessFrame frame;
  if (!frame.ok()) return -1;
  uint8_t bitmap = 0;
  if (ReadAt(e->off / 8, &bitmap, 1) != 1) return -1;
  bitmap = static_cast<uint8_t>(bitmap | (1u << group));
  return WriteBytesLocked(e, &bitmap, 1) == 1 ? 0 : -1;
}

void reverseStr(uint8_t* buf, int32_t length) {
  if (!buf || length <= 1) return;
  for (int32_t i = 0, j = length - 1; i < j; ++i, --j) {
    const uint8_t t = buf[i];
    buf[i] = buf[j];
    buf[j] = t;
  }
}

uint32_t swap32(uint32_t v) {
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

int znefuse_init(void) { return efuse_init(); }
int znefuse_deinit(void) { return efuse_deinit(); }

int znefuse_aes_key_get_free_group(uint8_t* group) {
  if (!group) return -1;
  for (uint8_t g = 0; g < 6; ++g) {
    if (aeskey_check_is_used(g) == 0) {  // an unreadable bitmap counts as used
      *group = static_cast<uint8_t>(g + 1);
      return 0;
    }
  }
  return -1;
}

// The use check, the key burn and the use bit happen in one frame, so two
// writers cannot both find the group free and burn their keys over each other.
int znefuse_write_aes_key(uint8_t group, const uint8_t* key, uint8_t length) {
  if (group == 0) {
    puts("group start from 1 \r");
    return -1;
  }
  const int id = aes_key_id(1, static_cast<uint8_t>(group - 1), length);
  if (id < 0 || !key) return -1;
  const efuse_info* field = FindField(id);
  const efuse_info* use = FindField(ZNEFUSE_AES_KEY_USE_BITMAP);
  const uint8_t bit = static_cast<uint8_t>(group - 1);

  AccessFrame frame;
  if (!frame.ok()) return -1;
  uint8_t bitmap = 0;
  if (UseBitLocked(bit, &bitmap) != 0) return -1;  // in use, or bitmap unreadable

  uint8_t buf[32];
  memset(buf, 0, sizeof buf);
  memcpy(buf, key, length);
  reverseStr(buf, length);
  const int key_ok = WriteBytesLocked(field, buf, length) == length;
  if (!key_ok) printf("efuse_write_u8 failed id:%d \r\n", id);
  // A failed burn may still have set bits, so the group is marked used either way.
  bitmap = static_cast<uint8_t>(bitmap | (1u << bit));
  const int use_ok = WriteBytesLocked(use, &bitmap, 1) == 1;
  return key_ok && use_ok ? 0 : -1;
}

int znefuse_read_aes_key(uint8_t mode, uint8_t group, uint8_t* key, uint8_t length) {
  if (group == 0) {
    puts("group start from 1 \r");
    return -1;
  }
  const int id = aes_key_id(mode, static_cast<uint8_t>(group - 1), length);
  if (id < 0 || !key) return -1;
  uint8_t buf[32];
  memset(buf, 0, sizeof buf);
  const int r = efuse_read_u8(FindField(id), buf, length);
  if (r < 0) memset(buf, 0, sizeof buf);
  reverseStr(buf, length);
  memcpy(key, buf, length);
  return r;
}

namespace {
int HashModeLength(uint8_t mode, uint8_t length) {
  if ((mode == 0 && length == 32) || (mode == 1 && length == 48) || (mode == 2 && length == 64)) return length;
  puts("parament invalid \r");
  return -1;
}

void SwapWords(uint8_t* buf, int length) {
  for (int i = 0; i + 4 <= length; i += 4) {
    uint32_t w;
    memcpy(&w, buf + i, 4);
    w = swap32(w);
    memcpy(buf + i, &w, 4);
  }
}
}  // namespace

int znefuse_write_rsa_key_hash(uint8_t mode, const uint8_t* hash, uint8_t length) {
  if (HashModeLength(mode, length) < 0 || !hash) return -1;
  uint8_t buf[72];
  memset(buf, 0, sizeof buf);
  memcpy(buf, hash, length);
  SwapWords(buf, length);
  const int r = efuse_write_u8(FindField(ZNEFUSE_RSA_KEY_HASH), buf, length);
  if (r < 0) puts("efuse_write_u8 failed \r");
  return r;
}

int znefuse_read_rsa_key_hash(uint8_t mode, uint8_t* hash, uint8_t length) {
  if (HashModeLength(mode, length) < 0 || !hash) return -1;
  uint8_t buf[72];
  memset(buf, 0, sizeof buf);
  const int r = efuse_read_u8(FindField(ZNEFUSE_RSA_KEY_HASH), buf, length);
  if (r < 0) {
    puts("efuse_read_u8 failed \r");
    return r;
  }
  SwapWords(buf, length);
  memcpy(hash, buf, length);
  return r;
}

int znefuse_disable_aes_key_read(int32_t selector) {
  return efuse_write_bits(FindField(selector == 0 ? ZNEFUSE_AES_KEY_READ_DISABLE_A : ZNEFUSE_AES_KEY_READ_DISABLE_B),
                          1);
}

int znefuse_get_aes_key_read_status(int32_t selector, uint8_t* out) {
  return efuse_read_bits(FindField(selector == 0 ? ZNEFUSE_AES_KEY_READ_DISABLE_A : ZNEFUSE_AES_KEY_READ_DISABLE_B),
                         out);
}

int znefuse_disable_jtag(void) { return efuse_write_bits(FindField(ZNEFUSE_JTAG_DISABLE), 1); }
int znefuse_get_jtag_status(uint8_t* out) { return efuse_read_bits(FindField(ZNEFUSE_JTAG_DISABLE), out); }
int znefuse_disable_cpu_debug(uint8_t value) { return efuse_write_bits(FindField(ZNEFUSE_CPU_DEBUG_DISABLE), value); }
int znefuse_get_cpu_debug_status(uint8_t* out) { return efuse_read_bits(FindField(ZNEFUSE_CPU_DEBUG_DISABLE), out); }

int znefuse_disable_jtag_debug(void) {
  const int jtag = znefuse_disable_jtag();
  const int cpu = znefuse_disable_cpu_debug(15);
  return jtag < 0 || cpu < 0 ? -1 : 0;
}

int znefuse_enable_secureboot(void) { return efuse_write_bits(FindField(ZNEFUSE_SECURE_BOOT_ENABLE), 1); }
int znefuse_get_secureboot_status(uint8_t* out) {
  return efuse_read_bits(FindField(ZNEFUSE_SECURE_BOOT_ENABLE), out);
}

int znefuse_get_chipid(uint8_t out[16]) {
  if (!out) return -1;
  uint8_t id[16];
  memset(id, 0, sizeof id);
  const int a = efuse_read_u8(FindField(ZNEFUSE_CHIP_ID_1), id, 8);
  const int b = efuse_read_u8(FindField(ZNEFUSE_CHIP_ID_2), id + 8, 4);
  const int c = efuse_read_u8(FindField(ZNEFUSE_CHIP_ID_3), id + 12, 4);
  // A failed read may have left part of its bytes: the id then holds zeros there.
  if (a != 8) memset(id, 0, 8);
  if (b != 4) memset(id + 8, 0, 4);
  if (c != 4) memset(id + 12, 0, 4);
  id[15] &= 0x7F;
  memcpy(out, id, sizeof id);
  return a == 8 && b == 4 && c == 4 ? 0 : -1;
}

int znefuse_write_aeskey_useinfo(const uint8_t* info) {
  return efuse_write_u8(FindField(ZNEFUSE_AES_KEY_USE_BITMAP), info, 1);
}
int znefuse_read_aeskey_useinfo(uint8_t* info) {
  return efuse_read_u8(FindField(ZNEFUSE_AES_KEY_USE_BITMAP), info, 1);
}

int znefuse_write_reserved(const void* data, uint8_t length) {
  return efuse_write_u8(FindField(ZNEFUSE_RESERVED), static_cast<const uint8_t*>(data), length);
}
int znefuse_read_reserved(void* data, uint8_t length) {
  return efuse_read_u8(FindField(ZNEFUSE_RESERVED), static_cast<uint8_t*>(data), length);
}


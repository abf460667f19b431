// ImageLoader: boot images from host files into a board's memory, in step
// with the board's boot code through the ready (0x700) and done (0x704) bits.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boardstart/boardstart.h"
#include "boardstart/image_loader.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kRegReady = 0x700, kRegDone = 0x704;
constexpr int kReadyLimit = 60;  // die seconds
constexpr std::chrono::milliseconds kReadyPace{1};

// Load addresses: the first when the selector is non-zero, the second when it is 0.
struct LoadAddress {
  uint64_t nonzero, zero;
  uint64_t For(int selector) const { return selector != 0 ? nonzero : zero; }
};
constexpr LoadAddress kBl2{0x3FF020A00ULL, 0x3FF020A00ULL};
constexpr LoadAddress kBl31{0xC00000A00ULL, 0x400000A00ULL};
constexpr LoadAddress kDtb{0xC006FFA00ULL, 0x4006FFA00ULL};
constexpr LoadAddress kKernel{0xC007FFA00ULL, 0x4007FFA00ULL};
constexpr LoadAddress kRootfs{0xC40000000ULL, 0x440000000ULL};
constexpr uint32_t kBitBl2 = 1, kBitBl31 = 2, kBitDtbRootfs = 4, kBitKernel = 8;

std::string Joined(const char* directory, const char* name) {
  return std::string(directory != nullptr ? directory : "") + "/" + name;
}

}  // namespace

ImageLoader::ImageLoader() = default;
ImageLoader::~ImageLoader() = default;

void ImageLoader::setZnPCIeBoard(znpcie_board_struct* board) { board_ = board; }

int ImageLoader::boardNumber() const { return board_ != nullptr ? board_->board_index : -1; }

int ImageLoader::waitDeviceReady(const ImageDesc& image) {
  if (!boardstart::WaitForRegister(board_, kRegReady, [&](uint32_t v) { return (v & image.ready_bit) != 0; },
                                   kReadyLimit, kReadyPace, nullptr)) {
    std::printf("board %d ready bit 0x%x for %s timeout\n", boardNumber(), image.ready_bit, image.path.c_str());
    log_message(ERROR, "board %d ready bit 0x%x for %s timeout.", boardNumber(), image.ready_bit,
                image.path.c_str());
    return -1;
  }
  std::printf("Device ready to load %s\n", image.path.c_str());
  return 0;
}

int ImageLoader::loadImageToAddress(const ImageDesc& image) {
  // The transfer takes an int length: a bigger image is refused before it is read.
  struct stat st;
  std::string bytes;
  const bool readable = zn::platform::Stat(image.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (readable && st.st_size <= INT_MAX &&
      zn::platform::ReadFileUpTo(image.path, static_cast<size_t>(st.st_size) + 1, &bytes) != 0) {
    bytes.clear();
  }
  if (!readable || (st.st_size <= INT_MAX && bytes.size() != static_cast<size_t>(st.st_size))) {
    std::printf("board %d image %s cannot be read\n", boardNumber(), image.path.c_str());
    log_message(ERROR, "board %d image %s cannot be read.", boardNumber(), image.path.c_str());
    return -1;
  }
  if (st.st_size > INT_MAX) {
    std::printf("board %d image %s is larger than %d bytes\n", boardNumber(), image.path.c_str(), INT_MAX);
    log_message(ERROR, "board %d image %s is larger than %d bytes.", boardNumber(), image.path.c_str(), INT_MAX);
    return -1;
  }
  // An empty image moves nothing: the transfer refuses a zero length.
  if (!bytes.empty() &&
      znpcie_transfer_write(board_, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size()), image.load_address) != 0) {
    std::printf("board %d transfer of %s to 0x%llx failed\n", boardNumber(), image.path.c_str(),
                static_cast<unsigned long long>(image.load_address));
    log_message(ERROR, "board %d transfer of %s to 0x%llx failed.", boardNumber(), image.path.c_str(),
                static_cast<unsigned long long>(image.load_address));
    return -1;
  }
  std::printf("load %s to 0x%llx done\n", image.path.c_str(), static_cast<unsigned long long>(image.load_address));
  return 0;
}

void ImageLoader::notifyImageLoadDone(const ImageDesc& image) {
  znpcie_write_sysctrl_reg(board_, kRegDone, image.ready_bit);
}

int ImageLoader::loadImage(const ImageDesc& image) {
  if (waitDeviceReady(image) != 0) return -1;
  const int rc = loadImageToAddress(image);
  notifyImageLoadDone(image);
  return rc;
}

int ImageLoader::loadSequence(const ImageDesc* images, int count) {
  for (int i = 0; i < count; ++i) {
    // A board that never becomes ready for an image takes none of the rest;
    // an image that failed to load is left to the board's boot code.
    if (waitDeviceReady(images[i]) != 0) return -1;
    loadImageToAddress(images[i]);
    notifyImageLoadDone(images[i]);
  }
  return 0;
}

int ImageLoader::bringupBoardOS_bl2(char* image_directory) {
  const ImageDesc bl2(Joined(image_directory, "bl2.img"), kBl2.For(0), kBitBl2);
  return loadSequence(&bl2, 1);
}

namespace {
std::vector<ImageDesc> DieImages(const char* image_directory, int selector, const char* device_tree_directory,
                                 const char* rootfs) {
  return {ImageDesc(Joined(image_directory, "bl31.img"), kBl31.For(selector), kBitBl31),
          ImageDesc(Joined(device_tree_directory, "q710.dtb.img"), kDtb.For(selector), kBitDtbRootfs),
          ImageDesc(Joined(image_directory, rootfs), kRootfs.For(selector), kBitDtbRootfs),
          ImageDesc(Joined(image_directory, "Image.img"), kKernel.For(selector), kBitKernel)};
}
}  // namespace

int ImageLoader::bringupBoardOS_vesk0(char* image_directory, int selector, char* device_tree_directory) {
  const auto images = DieImages(image_directory, selector, device_tree_directory, "rootfs.cpio");
  return loadSequence(images.data(), static_cast<int>(images.size()));
}

int ImageLoader::bringupBoardOS_vesk1(char* image_directory, int selector, char* device_tree_directory) {
  const auto images = DieImages(image_directory, selector, device_tree_directory, "rootfs_vesk1_vesk2.cpio");
  return loadSequence(images.data(), static_cast<int>(images.size()));
}

int ImageLoader::bringupBoardOS(char* image_directory, int selector, znpcie_board_struct* board) {
  setZnPCIeBoard(board);
  static const char* const kConfigs[] = {"/ddr0_cfg.bin", "/ddr1_cfg.bin", "/ddr2_cfg.bin"};
  for (int k = 0; k < 3; ++k) {
    ddr_trainning(k, (std::string(image_directory != nullptr ? image_directory : "") + kConfigs[k]).c_str());
  }
  const ImageDesc images[] = {
      ImageDesc(Joined(image_directory, "bl2.img"), kBl2.For(selector), kBitBl2),
      ImageDesc(Joined(image_directory, "bl31.img"), kBl31.For(selector), kBitBl31),
      ImageDesc(Joined(image_directory, "vesk-fpga.dtb.img"), kDtb.For(selector), kBitDtbRootfs),
      ImageDesc(Joined(image_directory, "rootfs.cpio"), kRootfs.For(selector), kBitDtbRootfs),
      ImageDesc(Joined(image_directory, "Image.img"), kKernel.For(selector), kBitKernel),
  };
  return loadSequence(images, 5);
}

unsigned ImageLoader::prcm_read(unsigned offset) {
  uint32_t v = 0;
  return znpcie_read_prcm_reg(board_, offset, &v) == 0 ? v : 0;
}

void ImageLoader::prcm_write(unsigned offset, unsigned value) { znpcie_write_prcm_reg(board_, offset, value); }

// Picture names, picture files and the plain file helpers. Lengths are
// counted in int, so files above INT_MAX bytes are refused; a written file is
// put in place whole (the platform's writer: a new file renamed over the
// name, so a symbolic link there is replaced, never followed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "zncv/zncv.h"

namespace {

struct FormatName {
  int format;
  const char* text;
  const char* ext;
};
constexpr FormatName kFormats[] = {
    {ZN_FORMAT_YUV420SP_NV12, "nv12", "yuv"},
    {ZN_FORMAT_YUV420SP_NV21, "nv21", "yuv"},
    {ZN_FORMAT_RGBA, "rgba", "rgb"},
    {ZN_FORMAT_RGB, "rgb", "rgb"},
};

const FormatName* FindFormat(int format) {
  for (const FormatName& f : kFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

// Opens an existing regular file for reading (without waiting on a FIFO);
// prints the open error otherwise.
int OpenForReading(const char* path, off_t* length) {
  const int fd = path == nullptr ? -1 : zn::platform::OpenRegularFile(path);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "Error: Cannot open file %s for reading\n",
            path == nullptr ? "(null)" : zn::platform::PrintableFileName(path).c_str());
    return -1;
  }
  if (st.st_size > INT_MAX) {
    close(fd);
    fprintf(stderr, "Error: file %s is longer than %d bytes\n", zn::platform::PrintableFileName(path).c_str(), INT_MAX);
    return -1;
  }
  *length = st.st_size;
  return fd;
}

// Reads or writes length bytes (io is read or write); returns the count done,
// short only when the file ends or fails.
template <typename Io>
int TransferAll(int fd, char* buffer, int length, Io io) {
  int done = 0;
  while (done < length) {
    const ssize_t n = io(fd, buffer + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

// Joins directory and name; false when the path would exceed the limit.
bool JoinPicPath(const char* directory, const char* name, std::string* path) {
  if (directory == nullptr) return false;
  *path = std::string(directory) + name;
  return path->size() <= ZNCV_MAX_PIC_PATH;
}

// Capacity of a picture's plane-0 buffer as the int the file helpers count in.
int PicBufferSize(const _zn_pic* pic) { return pic->size > INT_MAX ? INT_MAX : static_cast<int>(pic->size); }

int WritePic(const std::string& path, _zn_pic* pic) {
  if (pic->vir_addr[0] == nullptr || pic->size > INT_MAX) return -1;
  const int length = static_cast<int>(pic->size);
  return write_buf_to_file(path.c_str(), static_cast<char*>(pic->vir_addr[0]), length) == length ? 0 : -1;
}

}  // namespace

extern "C" const char* format2str(int format) {
  const FormatName* f = FindFormat(format);
  return f == nullptr ? "nv12" : f->text;
}

extern "C" int str2format(const char* text) {
  if (text == nullptr) return 0;
  for (const FormatName& f : kFormats) {
    if (strcmp(f.text, text) == 0) return f.format;
  }
  return 0;
}

extern "C" const char* format2ext(int format) {
  const FormatName* f = FindFormat(format);
  return f == nullptr ? "bin" : f->ext;
}

extern "C" const char* datatype2str(int /*data_type*/) { return "u8"; }

extern "C" int filename_from_pic(const _zn_pic* pic, char* name, size_t size) {
  if (pic == nullptr || name == nullptr) return -1;
  const int n = snprintf(name, size, "%d_%d/%d_%d_%s_%s.%s", pic->width, pic->height, pic->width, pic->height,
                         datatype2str(pic->data_type), format2str(pic->format), format2ext(pic->format));
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

extern "C" int load_pic_from_file(const char* directory, _zn_pic* pic) {
  char name[ZNCV_MAX_PIC_PATH + 1];
  std::string path;
  if (pic == nullptr || pic->vir_addr[0] == nullptr || filename_from_pic(pic, name, sizeof(name)) < 0 ||
      !JoinPicPath(directory, name, &path)) {
    return -1;
  }
  // The whole file must fit the picture; a shorter file fills its start.
  const int expected = get_file_len(path.c_str());
  if (expected < 0) return -1;
  return read_file_to_buf(path.c_str(), static_cast<char*>(pic->vir_addr[0]), PicBufferSize(pic)) == expected ? 0 : -1;
}

extern "C" int save_pic_to_file(const char* directory, _zn_pic* pic) {
  char name[ZNCV_MAX_PIC_PATH + 1];
  std::string path;
  if (pic == nullptr || filename_from_pic(pic, name, sizeof(name)) < 0 || !JoinPicPath(directory, name, &path)) {
    return -1;
  }
  return WritePic(path, pic);
}

extern "C" int save_pic_to_file_by_moreinfo(const char* directory, _zn_pic* src, _zn_pic* result, _zn_pic* third) {
  if (src == nullptr || result == nullptr || third == nullptr) return -1;
  char name[ZNCV_MAX_PIC_PATH + 1];
  const int n = snprintf(name, sizeof(name), "%d_%d/%d_%d_%s_to_%d_%d_%s_%s_scale.%s", src->width, src->height,
                         src->width, src->height, format2str(src->format), result->width, result->height,
                         format2str(result->format), format2str(third->format), format2ext(result->format));
  std::string path;
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name) || !JoinPicPath(directory, name, &path)) return -1;
  return WritePic(path, result);
}

extern "C" int get_file_len(const char* path) {
  off_t length = 0;
  const int fd = OpenForReading(path, &length);
  if (fd < 0) return -1;
  close(fd);
  return static_cast<int>(length);
}

extern "C" int read_file_to_buf(const char* path, char* buffer, int buffer_size) {
  if (buffer == nullptr) return -1;
  off_t length = 0;
  const int fd = OpenForReading(path, &length);
  if (fd < 0) return -1;
  if (length > buffer_size) {
    printf("buf not large enough to hold all data. size:%d buf_size:%d \n", static_cast<int>(length), buffer_size);
    close(fd);
    return -1;
  }
  const int done = TransferAll(fd, buffer, static_cast<int>(length), read);
  close(fd);
  return done;
}

extern "C" int write_buf_to_file(const char* path, char* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  if (path == nullptr) {
    fprintf(stderr, "Error: Cannot open file %s for reading\n", "(null)");
    return -1;
  }
  // Mode 0644: what the old creation mode 0666 gave under the usual mask.
  zn::platform::PrivateFileWriter file(path, 0644);
  if (!file.ok()) {
    fprintf(stderr, "Error: Cannot open file %s for reading\n", zn::platform::PrintableFileName(path).c_str());
    return -1;
  }
  if (!file.Write(data, static_cast<size_t>(length)) || file.Commit() != 0) return -1;
  return length;
}

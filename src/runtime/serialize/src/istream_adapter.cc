// Byte source of the model file reader over a caller's std::istream.
#include <algorithm>

#include "serialize/diagnosis.h"
#include "serialize/inline_container.h"

namespace zn {
namespace serialize {

IStreamAdapter::IStreamAdapter(std::istream* istream) : istream_(istream) {
  if (istream_ == nullptr) {
    ZNS_ERROR_LINE() << "istream reader failed: no stream.";
    return;
  }
  const auto prev = istream_->tellg();
  if (!validate("getting the current position")) return;
  istream_->seekg(0, istream_->end);
  if (!validate("seeking to end")) return;
  const auto end = istream_->tellg();
  if (!validate("getting size") || end < 0) return;
  istream_->seekg(prev);
  if (!validate("seeking to the original position")) return;
  size_ = static_cast<size_t>(end);
  ok_ = true;
}

IStreamAdapter::~IStreamAdapter() = default;

size_t IStreamAdapter::size() const { return size_; }

bool IStreamAdapter::validate(const char* what) const {
  if (istream_->fail()) {
    ZNS_ERROR_LINE() << "istream reader failed: " << what << ".";
    istream_->clear();
    return false;
  }
  return true;
}

size_t IStreamAdapter::read(uint64_t pos, void* buf, size_t n, const char* what) const {
  if (!ok_ || pos >= size_ || buf == nullptr) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
  istream_->seekg(static_cast<std::streamoff>(pos));
  if (!validate(what)) return 0;
  istream_->read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
  const size_t got = static_cast<size_t>(istream_->gcount());
  if (!validate(what)) return got;
  return n;
}

}  // namespace serialize
}  // namespace zn

// A model description (header, library record, constant data and the
// description graph) and its binary archive: written to a file, read from a
// file, a memory buffer or a string stream. Failures are thrown as the archive
// library's exceptions (cereal::Exception; std::logic_error for a null buffer
// or handle); nothing here logs.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/desc_graph.h"

// Header record of a model description; its text, number and kind belong to
// the writer.
struct ModelDescHeader {
  std::string text_;
  int32_t magic_ = 0x19823764;
  int32_t number_ = 0;
  int32_t kind_ = 0;
};

// Library record of a model description; never interpreted.
struct LibraryDesc {
  std::string first_;
  std::string second_;
};

namespace zndriver {

// One block of constant data; data_ may hold any bytes, zero bytes included.
struct ConstDataDesc {
  std::string name_;
  std::string data_;
  int64_t value_ = 0;
};

struct ModelDesc {
  std::shared_ptr<ModelDescHeader> header_;
  std::shared_ptr<LibraryDesc> library_;
  std::vector<std::shared_ptr<ConstDataDesc>> constDatas_;
  std::shared_ptr<DAGraph> graph_;
};

// Creates or truncates the file and writes the archive of the description.
void serializeToFile(const char* path, const ModelDesc& desc);
// Reads the archive in the file into desc, replacing its four members.
void deserializeFromFile(const char* path, ModelDesc& desc);

// The three handle readers create a new ModelDesc, read into it and store its
// address through the handle (which a failure leaves untouched); they return 1.
// The caller releases the description with ReleaseModelDesc.
int DeserializeFromFile(const char* path, void** handle);
// The buffer is copied first and not kept.
int DeserializeFromMem(const void* data, uint64_t size, void** handle);
// Reads from the stream's read position and consumes exactly the archive.
int DeserializeFromMemStream(std::stringstream& stream, void** handle);
// Destroys the description the handle holds and sets it to null; a null
// handle or a handle holding null is left alone.
void ReleaseModelDesc(void** handle);

}  // namespace zndriver

// Accuracy mode: runs a model over a data set of .npy samples on every given
// device, and either scores the top-1 class of each sample against the label
// in its file name or writes the model's outputs as .npy files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cnpy.h"

namespace zno_executor {

// Model name -> (correct samples, samples run), over all models and devices.
using AccMap = std::map<std::string, std::pair<int32_t, int32_t>>;

// One queue item: a model batch of samples.
struct AccuracyItem {
  // One array per model input; samples stacked along the first dimension.
  std::vector<cnpy111::NpyArray> arrays;
  // (file stem, label) per sample of the item.
  std::vector<std::pair<std::string, std::string>> names;
};

// Runs one model on every device (one thread per device). Returns 0 when every
// device loaded the model and ran its whole data set with successful runs;
// 1 when iteration is not a multiple of model_batch, or a device could not
// load the model, found no sample, met an unreadable sample or a failed run.
int ZnoExecute(const std::vector<int>& devices, const std::string& model_path, const std::string& data_dir,
               AccMap& acc_map, int iteration, int stream, int model_batch, int batch_size, int accuracy_eval,
               int repeat, int input_number, bool acc_debug, bool infer_sync, const std::string& output_dir,
               int not_graph, const std::string& iv_path, int src_len);

// The label of a sample file stem (see the data-set layout): with scoring the
// text after the last "_"; for several-input samples the text before it.
std::string SampleLabel(const std::string& stem, int accuracy_eval, size_t files_per_sample);

}  // namespace zno_executor

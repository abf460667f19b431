// Information mode: prints the module configuration documents of model files.
#pragma once

#include <string>
#include <vector>

namespace model_info {

// 0 when every model was printed; -1 when a model file cannot be opened, its
// configuration cannot be decoded or a module's configuration is missing or
// not JSON (the models after it are not printed).
int GetModelInfo(const std::vector<std::string>& models);

}  // namespace model_info

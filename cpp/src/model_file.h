// Reading model files (NumPy .npz archives, format versions 1 and 2) with
// the checks and the messages of the Python package's tavrel.modelfile.read.
// Every member's shape and dtype come from its .npy header and are checked
// against the model's sizes before its data is decompressed; a member is
// decompressed only when its declared size is exactly its header and data,
// and the members together may declare at most max(64 MiB, 256 x the file's
// size), so a damaged or hostile file costs no more memory than that.
#ifndef TAVREL_SRC_MODEL_FILE_H_
#define TAVREL_SRC_MODEL_FILE_H_

#include <string>
#include <vector>

#include "tavrel/matrix.h"
#include "tavrel/model.h"

namespace tavrel::internal {

struct LayerData {
  int rows = 0;
  int cols = 0;
  std::vector<float> weights;  // rows x cols
  std::vector<int> mask;       // rows x cols, 0 and 1
  std::vector<float> bias;     // rows
};

struct ModelData {
  Metadata metadata;
  LayerData recurrent, out1, out2;
  Matrix embed;  // 256 x 3H
  Matrix phase_embed;  // (bins + 1) x 3H with a pitch-phase input, else empty
};

// The checked contents of a model file: std::system_error when it cannot be
// opened, ModelFileError ("path: ...") for anything else.
ModelData read_model_file(const std::string& path);

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_MODEL_FILE_H_

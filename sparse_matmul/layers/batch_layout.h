// The layout of a batch of vectors for the batched block-sparse product.
//
// A batch of B vectors ("streams") of length n is stored quad by quad: the
// elements are taken in quads of four (i / 4), and for each quad the four
// values of stream 0, then of stream 1, ..., then of stream B - 1:
//
//   element i of stream b  at  (i / 4 * B + b) * 4 + i % 4.
//
// So the four right-hand values one 4 x 4 block multiplies are 16 contiguous
// bytes for each stream, and one block column's values of all streams are
// contiguous (B * 16 bytes); likewise the four results of one block row. A
// batch of B vectors of length n takes BatchLength(n, B) floats (n rounded
// up to a multiple of 4); the elements past n in the last quad are padding,
// which the product neither reads nor writes. For B = 1 and n a multiple of
// 4 the layout is the plain vector.
//
// A range of whole quads [q0, q1) holds the same elements of every stream,
// and is contiguous: (q1 - q0) * 4 * B floats starting at q0 * 4 * B. For
// example the first H rows of a 3H-row result are the first H * B floats.
// Streams leave a batch by compaction into a batch of fewer streams (a new
// B): the layout has no room for absent streams.
#ifndef SPARSE_MATMUL_LAYERS_BATCH_LAYOUT_H_
#define SPARSE_MATMUL_LAYERS_BATCH_LAYOUT_H_

#include <cstddef>

namespace csrblocksparse {

// Floats taken by a batch of `num_streams` vectors of length `n`.
constexpr std::size_t BatchLength(int n, int num_streams) {
  return (static_cast<std::size_t>(n) + 3) / 4 * 4 *
         static_cast<std::size_t>(num_streams);
}

// Position of element `i` of stream `stream` in a batch of `num_streams`.
constexpr std::size_t BatchIndex(int i, int stream, int num_streams) {
  return (static_cast<std::size_t>(i) / 4 *
              static_cast<std::size_t>(num_streams) +
          static_cast<std::size_t>(stream)) *
             4 +
         static_cast<std::size_t>(i) % 4;
}

// Copies the `n` values of `vector` into stream `stream` of `batch`.
inline void CopyToBatch(const float* vector, int n, int stream, int num_streams,
                        float* batch) {
  for (int i = 0; i < n; ++i)
    batch[BatchIndex(i, stream, num_streams)] = vector[i];
}

// Copies stream `stream` of `batch` into the `n` values of `vector`.
inline void CopyFromBatch(const float* batch, int n, int stream,
                          int num_streams, float* vector) {
  for (int i = 0; i < n; ++i)
    vector[i] = batch[BatchIndex(i, stream, num_streams)];
}

}  // namespace csrblocksparse

#endif  // SPARSE_MATMUL_LAYERS_BATCH_LAYOUT_H_

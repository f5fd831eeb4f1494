/*
 * Multiplies a layer with interleaved streams by way of the single-vector product: directly for
 * one stream, otherwise by gathering, multiplying and scattering one stream after another.
 */
#include "tavrel_mod/stream_product.h"

#include "tavrel_mod/stream_set.h"

namespace tavrel {

void StreamProduct(const Layer& layer, const Vector& rhs, int streams,
                   const Vector& bias, Vector* out, bool relu, int tid,
                   ProductScratch* scratch) {
  if (streams == 1 && rhs.rows() == static_cast<std::uint64_t>(layer.cols())) {
    layer.SpMM_bias(rhs, bias, out, relu, tid, /*barrier=*/nullptr);
    return;
  }
  // One stream at a time, through copies of its column.
  const int cols = layer.cols();
  // Thread tid copies back just its own output rows, [first, last), so threads that each bring
  // their own scratch can fill one shared out.
  const int first = layer.thread_bounds().bias_starts()[tid];
  const int last = layer.thread_bounds().bias_starts()[tid + 1];
  for (int b = 0; b < streams; ++b) {
    float* input = scratch->input.data();
    for (int k = 0; k < cols; ++k) input[k] = rhs[StreamIndex(k, b, streams)];
    layer.SpMM_bias(scratch->input, bias, &scratch->output, relu, tid,
                    /*barrier=*/nullptr);
    for (int r = first; r < last; ++r) {
      (*out)[StreamIndex(r, b, streams)] = scratch->output[r];
    }
  }
}

}  // namespace tavrel

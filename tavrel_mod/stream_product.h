// A layer's product for a set of streams stored element-major.
#ifndef TAVREL_MOD_STREAM_PRODUCT_H_
#define TAVREL_MOD_STREAM_PRODUCT_H_

#include "tavrel_mod/recurrent_layer.h"

namespace tavrel {

// One thread's gathered copies of a stream's input and output.
struct ProductScratch {
  Vector input;
  Vector output;
};

// out = layer x rhs + 4 bias, then ReLU when `relu` is set, for the output
// rows of thread `tid` of the layer's partition and for `streams` streams:
// rhs holds the layer's cols() inputs and out its rows() outputs of every
// stream, laid out as StreamIndex (stream_set.h) says. Each stream's
// results are bit for bit those of SpMM_bias on that stream alone.
// `scratch` is used when streams > 1: input of cols() values, output of at
// least rows().
void StreamProduct(const Layer& layer, const Vector& rhs, int streams,
                   const Vector& bias, Vector* out, bool relu, int tid,
                   ProductScratch* scratch);

}  // namespace tavrel

#endif  // TAVREL_MOD_STREAM_PRODUCT_H_

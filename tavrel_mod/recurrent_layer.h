// The GRU's recurrent layer, divided among the threads of a step by
// elements of the hidden state.
#ifndef TAVREL_MOD_RECURRENT_LAYER_H_
#define TAVREL_MOD_RECURRENT_LAYER_H_

#include <vector>

#include "sparse_matmul/layers/csr_blocksparse_matrix.h"
#include "sparse_matmul/storage/cache_aligned_vector.h"

namespace tavrel {

using Layer = csrblocksparse::CsrBlockSparseMatrix<float, float, short>;
using Vector = csrblocksparse::CacheAlignedVector<float>;

// The layer is 3H x H: rows 0 .. H-1 feed the update gate, H .. 2H-1 the
// reset gate and 2H .. 3H-1 the candidate. Element k of the state needs
// rows k, H + k and 2H + k, so thread t, which owns elements
// [first_element(t), first_element(t + 1)), holds exactly those rows of the
// three gates as one matrix of its own, its slice: its n update rows, then
// its n reset rows, then its n candidate rows, each row with the blocks it
// has in the whole layer. Each thread then computes the recurrent values of
// its own elements without waiting for any other, and each row's
// arithmetic is the whole layer's. With one thread the one slice is the
// whole layer. The slices together hold what the whole layer holds.
//
// Split points are multiples of 16 elements (64 bytes of floats, and a
// whole number of vectors of any width up to 16), balanced by the work of
// the stored blocks of the three gates and of the elements (StepCosts).
// How the elements are divided changes the speed only, never a result.
// What the division balances, in sixteenths of one stored 4 x 4 block's
// product (a 1 x 1 block costs 1, a 4 x 4 block 16): the element-wise work
// of one element (gates, candidate, state update), and the work thread 0
// does besides its share (the draw).
struct StepCosts {
  int per_element = 0;
  int thread0_extra = 0;
};

class RecurrentLayer {
 public:
  RecurrentLayer() = default;

  // The whole layer (3H x H), divided for `num_threads` threads.
  RecurrentLayer(Layer whole, int num_threads, const StepCosts& costs);

  // The same layer divided for `num_threads` threads. Throws std::bad_alloc
  // when the new slices cannot be built.
  RecurrentLayer Divided(int num_threads, const StepCosts& costs) const;

  int hidden_size() const { return hidden_size_; }
  int num_threads() const { return static_cast<int>(slices_.size()); }
  int first_element(int tid) const { return splits_[tid]; }
  int elements(int tid) const { return splits_[tid + 1] - splits_[tid]; }
  // Rows 0 .. 3n - 1 as above; a slice of a 1 x 1 layer may have one more
  // row, a spare (see the source). Empty when the thread owns no element.
  const Layer& slice(int tid) const { return slices_[tid]; }
  // The whole layer's block shape (4 for 4 x 4 blocks, 1 for 1 x 1).
  int block_size() const { return block_size_; }
  // Compact storage for every slice (Layer::MakeCompact). Throws
  // std::bad_alloc, changing nothing, when the compact values cannot be
  // allocated.
  void MakeCompact();
  // Back to the float kernels over the (rounded) values.
  void DropCompact();

  // Thread t's part of a vector of 3H values indexed like the whole
  // layer's rows (the quarter bias): its slice's rows, in the slice's order.
  // Sized to the slice's rows; a spare row gets 0.
  Vector SliceRows(const Vector& whole, int tid) const;

 private:
  int hidden_size_ = 0;
  int block_size_ = 1;
  std::vector<int> splits_;  // num_threads + 1 element split points
  std::vector<Layer> slices_;
};

}  // namespace tavrel

#endif  // TAVREL_MOD_RECURRENT_LAYER_H_

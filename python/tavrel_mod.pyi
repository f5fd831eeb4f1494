"""Block-sparse GRU sample generator (the C++ extension)."""

from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

# The engine's contract.
NUM_CLASSES: int
"""Sample classes: 256, one embedding row and one logit each."""
FIRST_PREVIOUS_CLASS: int
"""The previous class of a stream's first step: 127."""
MAX_SEED: int
"""The largest seed `Tavrel.seed` takes: 2147483645."""
BLOCK_SIZE: int
"""The side of the square blocks of stored weights: 4; H is a multiple of it."""
MAX_HIDDEN_SIZE: int
"""The largest hidden size: 8192."""
MAX_THREADS: int
"""The most threads `Tavrel.num_threads` takes: 64."""

class Tavrel:
    """One model: hidden size H (a positive multiple of 4, at most 8192) and R
    samples per conditioning frame."""

    def __init__(self, hidden_size: int, samples_per_frame: int, /) -> None: ...
    @property
    def hidden_size(self) -> int:
        """H, the width of the hidden state."""
    @property
    def samples_per_frame(self) -> int:
        """R, the samples generated per feature row."""
    def load_embed(self, table: npt.ArrayLike, /) -> None:
        """Copies the 256 x 3H embedding table (float32; any layout)."""
    def load_phase_embed(self, table: npt.ArrayLike, /) -> None:
        """Copies the pitch-phase table (2..256 rows of 3H float32; 0 rows
        remove it): row c is added to the input of each step whose phase class
        is c, after the embedding row and the features. Raises ValueError,
        changing nothing, for other shapes or non-finite values."""
    @property
    def phase_classes(self) -> int:
        """Rows of the pitch-phase table; 0 for a model without one."""
    def load_weights(
        self,
        recurrent_weights: npt.ArrayLike,
        recurrent_mask: npt.ArrayLike,
        recurrent_bias: npt.ArrayLike,
        out1_weights: npt.ArrayLike,
        out1_mask: npt.ArrayLike,
        out1_bias: npt.ArrayLike,
        out2_weights: npt.ArrayLike,
        out2_mask: npt.ArrayLike,
        out2_bias: npt.ArrayLike,
        /,
    ) -> None:
        """Replaces the three layers: weights (float32) and 0/1 masks (int32) of
        3H x H, H x H and 256 x H, and their biases of 3H, H and 256 values.
        Non-finite weights or biases and masks of other values than 0 and 1
        raise ValueError naming the array; the model is then unchanged."""
    def inference(self, features: npt.ArrayLike, temperature: float, /) -> list[int]:
        """R sample classes (0..255) per row of `features` (frames x 3H float32;
        columns beyond 3H are ignored, fewer raise ValueError), from a zero
        hidden state and previous class 127, for a model without a pitch-phase
        table (one with refuses: see `generate`). A temperature of 0 (or
        one whose float32 inverse is infinite) decodes greedily; NaN, negative
        temperatures and non-finite features raise ValueError. Releases the
        interpreter lock and raises KeyboardInterrupt on a pending signal."""
    def generate(
        self,
        features: npt.ArrayLike,
        temperature: float,
        reset: bool = True,
        seed: Optional[int] = None,
        phases: Optional[npt.ArrayLike] = None,
    ) -> npt.NDArray[np.uint8]:
        """As `inference`, as a uint8 array, for features of exactly 3H values
        per frame (ValueError otherwise); reset=False continues from the state
        the last generation left. With a seed it first does what seed(seed)
        does, in the same call under the model's lock: threads sharing a model
        pass their seed here, since seed() then generate() are two calls
        between which another thread may generate. A model with a pitch-phase
        table needs `phases`, the phase class (uint8, below phase_classes) of
        each sample these rows make; one without refuses them (ValueError).
        Releases the interpreter lock and raises KeyboardInterrupt on a
        pending signal."""
    def generate_batch(
        self,
        features_list: Sequence[npt.ArrayLike],
        temperature: float,
        seeds: Optional[Sequence[int]] = None,
        phases_list: Optional[Sequence[npt.ArrayLike]] = None,
    ) -> list[npt.NDArray[np.uint8]]:
        """Generates several streams together over the model's weights (each
        stored block read once per step for all of them) and returns one uint8
        array per feature matrix (any number of frames, each frames x 3H).
        Stream b's samples are exactly those a newly constructed model with the
        same weights gives for generate(features_list[b], temperature), its
        generator starting where seed(seeds[b]) puts it, or where a new model's
        starts when seeds is None, and phases_list[b] its phase classes as for
        generate (a model with a pitch-phase table needs them). Streams that
        end early leave the batch. The model's own stream (state, previous
        class, generator) is left alone, so seeds given here are safe for
        threads sharing the model. A matrix of another width than 3H or with
        non-finite values raises ValueError
        naming its index, as do seeds of the wrong number or out of range.
        Releases the interpreter lock and raises KeyboardInterrupt on a
        pending signal."""
    @property
    def num_threads(self) -> int:
        """The number of threads one generation step runs on (default 1). It
        takes 1..64 (ValueError otherwise) but runs on no more threads than
        the cores this process may use when it is set (its affinity mask, as
        taskset or os.sched_setaffinity narrow it), and reads back the number
        that runs. Samples, hidden state and generator come out bit for bit
        the same for every value. Idle workers sleep."""
    @num_threads.setter
    def num_threads(self, value: int) -> None: ...
    @property
    def fast_math(self) -> bool:
        """Fast mode (default False): sigmoids, tanh and the softmax
        exponentials through vector math instead of libm. Deterministic on one
        machine and build, for any num_threads, but not bit-identical to exact
        mode nor across machines."""
    @fast_math.setter
    def fast_math(self, value: bool) -> None: ...
    @property
    def compact(self) -> bool:
        """Compact mode (default False): the three layers' weights rounded to
        bfloat16 and read as bfloat16 by the products, half the bytes through
        the caches; weights loaded later are made compact too.
        Samples are reproducible from the seed, and the same for any
        num_threads, batch or fast_math setting as with those rounded weights
        in float. Turning it off keeps the rounded weights until
        load_weights."""
    @compact.setter
    def compact(self, value: bool) -> None: ...
    def seed(self, value: int) -> None:
        """Puts the sampling generator in state value + 1, for value in
        0..2147483645 (0 is the state of a new model); other values raise
        ValueError. The hidden state is not touched. Threads sharing a model
        pass the seed to `generate` instead."""

class TrainingRecurrence:
    """The GRU recurrence of training over a batch of sequences, with the
    recurrent weight (3H x H, float32) stored as the 4 x 4 blocks that hold a
    nonzero value, and its bias (3H). The arrays of `forward` and `backward`
    are C-contiguous float32 (anything else raises TypeError), read and
    written in place; a wrong shape raises ValueError."""

    def __init__(self, weight: npt.NDArray[np.float32], bias: npt.NDArray[np.float32]) -> None: ...
    @property
    def hidden_size(self) -> int:
        """H."""
    def forward(self, x: npt.NDArray[np.float32], a: npt.NDArray[np.float32],
                gates: npt.NDArray[np.float32], candidate: npt.NDArray[np.float32],
                out: npt.NDArray[np.float32]) -> None:
        """From h = 0 over the steps of x (steps x streams x 3H): writes
        a = W h + b (3H), the update and reset gates (2H), the candidate (H)
        and each step's new state (H)."""
    def backward(self, grad_out: npt.NDArray[np.float32], coeff: npt.NDArray[np.float32],
                 keep: npt.NDArray[np.float32], carry: npt.NDArray[np.float32],
                 da: npt.NDArray[np.float32], dh: npt.NDArray[np.float32]) -> None:
        """Steps span - 1 down to 0 (span = len(grad_out)): dh = grad_out +
        carry, da = coeff * dh (coeff: span x streams x 3 x H), carry =
        W^T da + keep * dh; carry (streams x H) is updated in place."""

#!/usr/bin/env python3
"""Where more threads stop paying for one stream: samples per second of the
bundled voice (H = 256, dense) and of a random H = 384 model at sparsity 0.9
(R = 160), exact mode, against the threads per step, measured in turns.
`tavrel.vocoder.DEFAULT_THREADS` is chosen from it.

    python bench/threads.py [--threads 1 2 3 4 6 8] [--seconds 2]
"""

import argparse
import sys

from tavrel import Vocoder, benchmark, reference

R = 160


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 3, 4, 5, 6, 8])
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args(argv)
    sparse = reference.random_model(384)
    makers = {"bundled voice, H=256 dense": lambda: Vocoder.load(threads=1).model,
              "random H=384, sparsity 0.9": lambda: sparse.build(R)}
    for name, make in makers.items():
        runs = []
        for threads in args.threads:  # a model of its own for each thread count
            model = make()
            model.num_threads = threads
            features = reference.random_features(model.hidden_size, 50)
            runs.append(lambda model=model, features=features: len(model.generate(features, 1.0)))
        rates = benchmark._interleaved_rates(runs, args.seconds)
        print(f"{name}: " + ", ".join(f"{t} threads {rate:,.0f} samples/s ({rate / rates[0]:.2f}x)"
                                      for t, rate in zip(args.threads, rates)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Runs the resize and detection benchmark (Upsample_float of [8, 128, 128, 64]
to 256 x 256 by each method with half-pixel centres; NMS_float of 10,000
boxes; ROIAlign_float of 1,000 boxes at 7 x 7, sampling 2, on
[2, 64, 64, 256]) and the same cases in the peers, and prints ours, the
peer's and the ratio for each case in one run.

usage: compare_detection_resize.py [--bench PATH] [--repetitions N] [--threads N]
PATH defaults to build/bin/bench_detection_resize (or $ZN_BUILD_DIR/bin/...).
Peers: F.interpolate (nearest, bilinear, bicubic, align_corners=False) on
channels-last memory with PyTorch on N threads (by default the chunk count of
the operators' task pool, 8); torchvision.ops.nms and torchvision.ops.roi_align
(NCHW, its own layout) on one thread, as our operators run. PyTorch allocates
its outputs, ours are preallocated.
ratio = our time / the peer's time; targets: at most 1.0 for Upsample, at
most 1.5 for NMS and ROIAlign.
Also reached as compare_numpy.py --detection-resize.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_json import benchmark_times, best_us  # noqa: E402  (one reader of the benchmark's JSON)

POOL_THREADS = 8
RESIZE_IN = (8, 128, 128, 64)
RESIZE_OUT = (256, 256)
METHODS = {"nearestneighbor": "nearest", "bilinear": "bilinear", "bicubic": "bicubic"}
BOXES = 10000
FEATURES = (2, 64, 64, 256)
ROIS = 1000


def resize_us(torch, method, reps, threads):
    torch.set_num_threads(threads)
    rng = np.random.default_rng(31)
    x = torch.from_numpy(rng.uniform(-1, 1, RESIZE_IN).astype(np.float32)).permute(0, 3, 1, 2)  # channels-last memory
    mode = METHODS[method]
    kwargs = {} if mode == "nearest" else {"align_corners": False}
    return best_us(lambda: torch.nn.functional.interpolate(x, size=RESIZE_OUT, mode=mode, **kwargs), reps, number=2)


def nms_us(torch, torchvision, reps):
    """The benchmark's input rule: boxes of 10 to 60 pixels over 1,000 x 1,000,
    distinct scores (the draws differ, the statistics do not)."""
    torch.set_num_threads(1)
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 1000, (BOXES, 2))
    boxes = np.concatenate([xy, xy + rng.uniform(10, 60, (BOXES, 2))], axis=1).astype(np.float32)
    scores = ((np.arange(BOXES) * 7919 % BOXES + 0.5) / BOXES).astype(np.float32)
    b, s = torch.from_numpy(boxes), torch.from_numpy(scores)
    return best_us(lambda: torchvision.ops.nms(b, s, 0.5), reps, number=2)


def roi_align_us(torch, torchvision, reps):
    torch.set_num_threads(1)
    rng = np.random.default_rng(11)
    x = torch.from_numpy(rng.uniform(-1, 1, FEATURES).astype(np.float32).transpose(0, 3, 1, 2).copy())
    xy = rng.uniform(0, 200, (ROIS, 2))
    rois = np.concatenate([(np.arange(ROIS) % FEATURES[0])[:, None], xy, xy + rng.uniform(16, 128, (ROIS, 2))],
                          axis=1).astype(np.float32)
    r = torch.from_numpy(rois)
    return best_us(lambda: torchvision.ops.roi_align(x, r, (7, 7), spatial_scale=0.25, sampling_ratio=2,
                                                     aligned=False), reps, number=2)


def main(argv=None):
    default_build = os.environ.get("ZN_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                "build"))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", default=os.path.join(default_build, "bin", "bench_detection_resize"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=POOL_THREADS)
    args = parser.parse_args(argv)
    if not os.path.exists(args.bench):
        print("benchmark program not found: %s (build target bench_detection_resize)" % args.bench, file=sys.stderr)
        return 2
    try:
        import torch
        import torchvision
    except ImportError:
        print("PyTorch and torchvision are needed (python3-torch, python3-torchvision): nothing to compare with",
              file=sys.stderr)
        return 2
    ours = benchmark_times(args.bench)
    rows = [("Upsample_float/" + m, resize_us(torch, m, args.repetitions, args.threads),
             "F.interpolate %s, %d threads" % (METHODS[m], args.threads)) for m in METHODS]
    rows.append(("NMS_float/10000", nms_us(torch, torchvision, args.repetitions), "torchvision nms, 1 thread"))
    rows.append(("ROIAlign_float/1000x7x7", roi_align_us(torch, torchvision, args.repetitions),
                 "torchvision roi_align, 1 thread"))
    print("%-32s %12s %12s %8s  %s" % ("case", "ours(ms)", "peer(ms)", "ratio", "peer"))
    for name, peer, what in rows:
        t = ours[name]
        print("%-32s %12.2f %12.2f %7.2fx  %s" % (name, t / 1e3, peer / 1e3, t / peer, what))
    print("ratio = our time / the peer's time; targets: Upsample at most 1.0, NMS and ROIAlign at most 1.5")
    print("machine load (1, 5, 15 min): %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""NMS, AllNMS, NMSRotated, ROIAlign, ROIAlignRotated and RoiBilinearCoefGen
through op_run, against torchvision (ops.nms, ops.roi_align on the
channel-last features transposed) where its rules agree, against small
geometric oracles (polygon clipping for rotated boxes, linear features for
"max" cells) where it has no operator, and tables of the die's own rules.
Scores are distinct, so no tie decides a selection."""
import math

import numpy as np
import pytest

from op_tester import TYPES_EIGHT, assert_refused, assert_same_bits, run_op, run_op_all

torch = pytest.importorskip("torch")
torchvision = pytest.importorskip("torchvision")


def random_boxes(rng, n, dtype, span=50.0):
    xy = rng.uniform(0, span, size=(n, 2))
    wh = rng.uniform(2, 20, size=(n, 2))
    return np.concatenate([xy, xy + wh], axis=1).astype(dtype)


def distinct_scores(rng, n, dtype):
    return (rng.permutation(n) / n + 0.5 / n).astype(dtype)


def torch_nms(boxes, scores, iou, score_threshold, limit):
    keep = np.nonzero(scores.astype(np.float64) > score_threshold)[0]
    order = torchvision.ops.nms(torch.from_numpy(boxes[keep].astype(np.float64)),
                                torch.from_numpy(scores[keep].astype(np.float64)), iou).numpy()
    kept = keep[order]
    return kept if limit < 0 else kept[:max(limit, 1)]


def nms_attr(limit, iou, score, pad=None):
    text = "I:max_output_size=%d;F:iou_threshold=%r;F:score_threshold=%r" % (limit, iou, score)
    return text if pad is None else text + ";B:has_pad=%s" % ("true" if pad else "false")


@pytest.mark.parametrize("key,dtype", [("NMS_float", np.float32), ("NMS_double", np.float64), ("NMS", np.float32)])
@pytest.mark.parametrize("iou,score,limit", [(0.5, 0.0, -1), (0.3, 0.2, -1), (0.7, 0.5, 5), (0.5, 0.0, 1),
                                             (0.5, 0.0, 0), (0.0, 0.0, -1), (1.0, 0.0, -1)])
def test_nms_matches_torchvision(key, dtype, iou, score, limit):
    rng = np.random.default_rng(3)
    boxes = random_boxes(rng, 60, dtype)
    scores = distinct_scores(rng, 60, dtype)
    proc, got = run_op(key, [boxes, scores], out_dtype="int32", attr=nms_attr(limit, iou, score))
    assert got is not None, proc.stdout + proc.stderr
    assert_same_bits(got, torch_nms(boxes, scores, np.float32(iou), score, limit).astype(np.int32))


@pytest.mark.parametrize("limit,want_len", [(8, 8), (2, 2), (0, 0), (-3, 0)])
def test_nms_has_pad_writes_at_most_the_padded_length(limit, want_len):
    rng = np.random.default_rng(4)
    boxes = random_boxes(rng, 20, np.float32)
    scores = distinct_scores(rng, 20, np.float32)
    proc, got = run_op("NMS_float", [boxes, scores], out_dtype="int32", attr=nms_attr(limit, 0.3, 0.0, True))
    assert got is not None, proc.stdout
    kept = torch_nms(boxes, scores, np.float32(0.3), 0.0, -1)[:want_len]
    want = np.zeros(want_len, np.int32)
    want[:len(kept)] = kept
    assert_same_bits(got, want)


def test_nms_rules_at_the_thresholds():
    """A score equal to the threshold is dropped; an IoU equal to the
    threshold does not suppress; two empty boxes (NaN IoU) never suppress."""
    boxes = np.array([[0, 0, 4, 4], [0, 0, 4, 2], [10, 10, 10, 10], [10, 10, 10, 10], [30, 30, 31, 31]], np.float32)
    scores = np.array([0.9, 0.8, 0.7, 0.6, 0.25], np.float32)
    # IoU of boxes 0 and 1 is 8 / 16 = 0.5 exactly.
    proc, got = run_op("NMS_float", [boxes, scores], out_dtype="int32",
                       attr=nms_attr(-1, 0.5, float(np.float32(0.25))))
    assert got is not None, proc.stdout
    assert_same_bits(got, np.array([0, 1, 2, 3], np.int32))


def test_nms_refusals():
    boxes = np.zeros((3, 4), np.float32)
    proc, got = run_op("NMS_float", [boxes, np.ones(4, np.float32)], out_dtype="int32", attr=nms_attr(-1, 0.5, 0))
    assert got is None and "box values" in proc.stdout
    proc, got = run_op("NMS_float", [boxes, np.ones(3, np.float32)], out_dtype="int32",
                       attr="I:max_output_size=2;F:score_threshold=0.1")
    assert got is None and "iou_threshold" in proc.stdout
    proc, got = run_op("NMS_float", [boxes, np.ones(3, np.float32)], out_dtype="int64", attr=nms_attr(-1, 0.5, 0))
    assert got is None
    proc, got = run_op("NMS_float", [boxes, np.ones(3, np.float32)], out_dtype="int32",
                       attr=nms_attr(-1, 0.5, 0) + ";I:has_pad=1")
    assert got is None and "has_pad" in proc.stdout


def all_nms_inputs(boxes, scores, iou, score, limit):
    return [boxes, scores, np.array([iou], np.float32), np.array([score], np.float32), np.array([limit], np.int64)]


@pytest.mark.parametrize("dtype,key", [(np.float32, "AllNMS_float"), (np.float64, "AllNMS_double"),
                                       (np.float32, "AllNMS")])
@pytest.mark.parametrize("iou,score,limit", [(0.5, 0.1, -1), (0.3, 0.4, 3), (0.6, 0.0, 1), (0.6, 0.0, 0)])
@pytest.mark.parametrize("centre", [False, True])
def test_all_nms_matches_torchvision_per_batch_and_class(dtype, key, iou, score, limit, centre):
    rng = np.random.default_rng(8)
    b, c, n = 2, 3, 25
    corners = np.stack([random_boxes(rng, n, np.float64) for _ in range(b)])
    boxes = corners.astype(dtype)
    if centre:
        wh = corners[..., 2:] - corners[..., :2]
        boxes = np.concatenate([corners[..., :2] + wh / 2, wh], axis=-1).astype(dtype)
        corners = np.concatenate([boxes[..., :2] - boxes[..., 2:] / 2, boxes[..., :2] + boxes[..., 2:] / 2], axis=-1)
    scores = np.stack([np.stack([distinct_scores(rng, n, dtype) for _ in range(c)]) for _ in range(b)])
    attr = "B:center_point_box=%s" % ("true" if centre else "false")
    proc, got = run_op(key, all_nms_inputs(boxes, scores, iou, score, limit), out_dtype="int64", attr=attr)
    assert got is not None, proc.stdout + proc.stderr
    rows = []
    for bi in range(b):
        for ci in range(c):
            s = scores[bi, ci]
            for k in torch_nms(corners[bi], s, np.float32(iou), np.float64(np.float32(score)), limit):
                rows.append((bi, ci, k))
    assert_same_bits(got, np.array(rows, np.int64).reshape(-1, 3))


def test_all_nms_refusals_and_empty():
    boxes = np.zeros((2, 3, 4), np.float32)
    scores = np.ones((2, 1, 4), np.float32)
    proc, got = run_op("AllNMS_float", all_nms_inputs(boxes, scores, 0.5, 0.1, -1), out_dtype="int64")
    assert got is None and "boxes per batch" in proc.stdout
    proc, got = run_op("AllNMS_float", all_nms_inputs(boxes, np.ones((3, 1, 3), np.float32), 0.5, 0.1, -1),
                       out_dtype="int64")
    assert got is None and "do not match" in proc.stdout
    proc, got = run_op("AllNMS_float", all_nms_inputs(boxes, np.ones((2, 1, 3), np.float32), 0.5, 0.1, -1),
                       out_dtype="int32")
    assert got is None
    proc, got = run_op("AllNMS_float", all_nms_inputs(boxes, np.zeros((2, 1, 3), np.float32), 0.5, 0.1, -1),
                       out_dtype="int64")
    assert got is not None and got.shape == (0, 3), proc.stdout


def polygon_area(poly):
    if len(poly) < 3:
        return 0.0
    x, y = np.array(poly).T
    return 0.5 * abs(np.dot(x, np.roll(y, 1)) - np.dot(y, np.roll(x, 1)))


def corners_of(box):
    cx, cy, w, h, a = box
    c, s = math.cos(a), math.sin(a)
    return [(cx + c * dx - s * dy, cy + s * dx + c * dy) for dx, dy in ((-w / 2, -h / 2), (w / 2, -h / 2),
                                                                      (w / 2, h / 2), (-w / 2, h / 2))]


def clip(subject, clipper):
    """Sutherland-Hodgman: subject polygon clipped by a convex
    counter-clockwise clipper."""
    def inside(p, a, b):
        return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]) >= 0

    def cross_point(p, q, a, b):
        d = (p[0] - q[0]) * (a[1] - b[1]) - (p[1] - q[1]) * (a[0] - b[0])
        t = ((p[0] - a[0]) * (a[1] - b[1]) - (p[1] - a[1]) * (a[0] - b[0])) / d
        return (p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]))

    out = subject
    for i in range(len(clipper)):
        a, b = clipper[i], clipper[(i + 1) % len(clipper)]
        src, out = out, []
        for j in range(len(src)):
            p, q = src[j], src[(j + 1) % len(src)]
            if inside(q, a, b):
                if not inside(p, a, b):
                    out.append(cross_point(p, q, a, b))
                out.append(q)
            elif inside(p, a, b):
                out.append(cross_point(p, q, a, b))
        if not out:
            break
    return out


def rotated_iou(a, b):
    inter = polygon_area(clip(corners_of(a), corners_of(b)))
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def rotated_nms_oracle(boxes, scores, iou, score):
    order = [i for i in np.argsort(-scores, kind="stable") if scores[i] > score]
    kept, dropped = [], set()
    for pos, i in enumerate(order):
        if i in dropped:
            continue
        kept.append(i)
        for j in order[pos + 1:]:
            if j not in dropped and rotated_iou(boxes[i], boxes[j]) >= iou:
                dropped.add(j)
    return np.array(kept, np.int64)


def rotated_attr(iou, score):
    return "F:iou_threshold=%r;F:score_threshold=%r" % (iou, score)


@pytest.mark.parametrize("iou,score", [(0.5, 0.0), (0.2, 0.3), (0.05, 0.0)])
def test_nms_rotated_matches_a_polygon_clipping_oracle(iou, score):
    rng = np.random.default_rng(21)
    n = 40
    boxes = np.concatenate([rng.uniform(0, 30, (n, 2)), rng.uniform(3, 12, (n, 2)),
                            rng.uniform(-math.pi, math.pi, (n, 1))], axis=1).astype(np.float32)
    scores = distinct_scores(rng, n, np.float32)
    b64 = boxes.astype(np.float64)
    near = [abs(rotated_iou(b64[i], b64[j]) - iou) for i in range(n) for j in range(i)]
    assert min(near) > 1e-5  # no pair decided by rounding
    proc, got = run_op("NMSRotated_float", [boxes, scores], out_dtype="int64", attr=rotated_attr(iou, score))
    assert got is not None, proc.stdout + proc.stderr
    assert_same_bits(got, rotated_nms_oracle(b64, scores, iou, score))


# Two boxes (the second scored lower), a threshold, whether the second is
# kept: identical boxes have IoU 1, disjoint ones 0, a unit square and its
# 45-degree turn intersect in 2(sqrt(2) - 1), IoU 0.7071.
PAIRS = [
    ([5, 5, 4, 2, 0.3], [5, 5, 4, 2, 0.3], 0.99, False),
    ([0, 0, 2, 2, 0], [10, 0, 2, 2, 0.5], 1e-6, True),
    ([0, 0, 1, 1, 0], [0, 0, 1, 1, math.pi / 4], 0.70, False),
    ([0, 0, 1, 1, 0], [0, 0, 1, 1, math.pi / 4], 0.71, True),
    # a 90-degree turn with width and height exchanged is the same box
    ([3, 4, 6, 2, 0], [3, 4, 2, 6, math.pi / 2], 0.99, False),
]


@pytest.mark.parametrize("first,second,iou,kept", PAIRS)
def test_nms_rotated_pairs(first, second, iou, kept):
    boxes = np.array([first, second], np.float32)
    proc, got = run_op("NMSRotated", [boxes, np.array([0.9, 0.8], np.float32)], out_dtype="int64",
                       attr=rotated_attr(iou, 0.0))
    assert got is not None, proc.stdout
    assert_same_bits(got, np.array([0, 1] if kept else [0], np.int64))


def test_nms_rotated_refusals():
    proc, got = run_op("NMSRotated", [np.zeros((3, 4), np.float32), np.ones(3, np.float32)], out_dtype="int64",
                       attr=rotated_attr(0.5, 0.0))
    assert got is None and "rows of five" in proc.stdout
    proc, got = run_op("NMSRotated", [np.zeros((3, 5), np.float32), np.ones(2, np.float32)], out_dtype="int64",
                       attr=rotated_attr(0.5, 0.0))
    assert got is None and "rows of five" in proc.stdout


def align_attr(out_hw, scale, ratio, aligned):
    return "A:output_size=[%d,%d];F:spatial_scale=%r;I:sampling_ratio=%d;B:aligned=%s" % (
        *out_hw, scale, ratio, "true" if aligned else "false")


def torch_roi_align(features, rois, out_hw, scale, ratio, aligned):
    x = torch.from_numpy(np.ascontiguousarray(features.astype(np.float64).transpose(0, 3, 1, 2)))
    r = torch.from_numpy(rois.astype(np.float64))
    y = torchvision.ops.roi_align(x, r, out_hw, spatial_scale=scale, sampling_ratio=ratio, aligned=aligned)
    return y.numpy().transpose(0, 2, 3, 1)


def random_rois(rng, r, n, span, dtype):
    xy = rng.uniform(-3, span, (r, 2))
    wh = rng.uniform(0.3, span / 2, (r, 2))
    batch = rng.integers(0, n, (r, 1))
    return np.concatenate([batch, xy, xy + wh], axis=1).astype(dtype)


@pytest.mark.parametrize("feat_dtype,key", [(np.float32, "ROIAlign_float"), (np.float64, "ROIAlign_double"),
                                            (np.float32, "ROIAlign")])
@pytest.mark.parametrize("rois_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("ratio", [2, 0, -1])
@pytest.mark.parametrize("aligned", [False, True])
def test_roi_align_matches_torchvision(feat_dtype, key, rois_dtype, ratio, aligned):
    rng = np.random.default_rng(17)
    features = rng.standard_normal((2, 12, 14, 5)).astype(feat_dtype)
    rois = random_rois(rng, 7, 2, 20.0, rois_dtype)
    scale = 0.5
    proc, got = run_op(key, [features, rois], attr=align_attr((3, 4), scale, ratio, aligned))
    assert got is not None, proc.stdout + proc.stderr
    want = torch_roi_align(features, rois, (3, 4), scale, ratio, aligned)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_roi_align_batch_wraps_and_truncates():
    """Batch values from N up wrap (4 reads image 1 of 3), 1.9 reads image 1."""
    rng = np.random.default_rng(2)
    features = rng.standard_normal((3, 6, 6, 2)).astype(np.float32)
    rois = np.array([[4, 1, 1, 4, 4], [1.9, 0, 0, 5, 3], [1, 1, 1, 4, 4]], np.float32)
    proc, got = run_op("ROIAlign_float", [features, rois], attr=align_attr((2, 2), 1.0, 2, False))
    assert got is not None, proc.stdout
    want = torch_roi_align(features, np.array([[1, 1, 1, 4, 4], [1, 0, 0, 5, 3], [1, 1, 1, 4, 4]]), (2, 2), 1.0, 2,
                           False)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def test_roi_align_integer_instances_truncate_each_sample():
    """The int instance truncates every sample before averaging: samples 0.5
    and 1.5 (grid 1 by 2) give 0, where truncating their mean would give 1."""
    features = np.array([0, 1, 2], np.int32).reshape(1, 1, 3, 1)
    # aligned: x from 0 to 2 at one cell, grid 1 x 2, samples at x 0.5 and 1.5.
    rois = np.array([[0, 0.5, 0, 2.5, 1]], np.float32)
    proc, got = run_op("ROIAlign_int32_t", [features, rois], attr=align_attr((1, 1), 1.0, 0, True))
    assert got is not None, proc.stdout
    assert_same_bits(got, np.zeros((1, 1, 1, 1), np.int32))
    proc, got = run_op("ROIAlign_float", [features.astype(np.float32), rois], attr=align_attr((1, 1), 1.0, 0, True))
    assert_same_bits(got, np.ones((1, 1, 1, 1), np.float32))


@pytest.mark.parametrize("type_name", ["uint8_t", "int8_t", "uint16_t", "int16_t", "int32_t", "int64_t"])
def test_roi_align_integer_types_truncate_samples_and_mean(type_name):
    """Below the exact mean by less than 2: each sample loses under 1 to its
    truncation, the mean under 1 more."""
    dtype = TYPES_EIGHT[type_name]
    rng = np.random.default_rng(6)
    features = rng.integers(0, 100, (1, 8, 8, 3)).astype(dtype)
    rois = random_rois(rng, 4, 1, 8.0, np.float32)
    proc, got = run_op("ROIAlign_" + type_name, [features, rois], attr=align_attr((2, 3), 1.0, 2, False))
    assert got is not None and got.dtype == dtype, proc.stdout
    want = torch_roi_align(features, rois, (2, 3), 1.0, 2, False)
    diff = got.astype(np.float64) - want
    assert np.all((diff <= 1e-9) & (diff > -2)), diff


def test_roi_align_refusals():
    features = np.ones((2, 4, 4, 3), np.float32)
    rois = np.array([[0, 0, 0, 2, 2]], np.float32)
    attr = align_attr((2, 2), 1.0, 2, False)
    proc, got = run_op("ROIAlign_float", [features, np.array([[-1, 0, 0, 2, 2]], np.float32)], attr=attr)
    assert got is None and "negative batch" in proc.stdout
    proc, got = run_op("ROIAlign_float", [features, rois.astype(np.int32)], attr=attr)
    assert got is None and "float32 or float64" in proc.stdout
    proc, got = run_op("ROIAlign_float", [np.ones((2, 4, 4), np.float32), rois], attr=attr)
    assert got is None
    proc, got = run_op("ROIAlign_float", [features, rois], attr="A:output_size=[2,2];F:spatial_scale=1.0")
    assert got is None and "sampling_ratio" in proc.stdout
    proc, got = run_op("ROIAlign_float", [features, np.zeros((0, 5), np.float32)], attr=attr)
    assert got is not None and got.shape == (0, 2, 2, 3), proc.stdout


# (rois, rois type, output size, sampling_ratio, refused): a box takes at
# most 16 Mi samples (cells times grid points), judged for every box before
# the first is resampled.
ROI_SAMPLE_BOUND = [
    ([[0, 0, 0, 1e12, 1e12]], np.float32, (2, 2), 0, True),
    ([[0, 0, 0, 1e12, 1e12]], np.float64, (2, 2), 0, True),
    ([[0, 0, 0, 2, 2]], np.float32, (2, 2), 1000000000, True),
    ([[0, 0, 0, 2, 2], [0, 0, 0, 1e12, 1e12]], np.float32, (1, 1), 0, True),
    ([[0, 0, 0, 2, 2]], np.float32, (1, 1), 4097, True),      # 4097^2 > 2^24
    ([[0, 0, 0, 2, 2]], np.float32, (1, 1), 2**63 - 1, True),  # 2^63 in float: saturated
    ([[0, 0, 0, 2, 2]], np.float64, (1, 1), 2**63 - 1, True),
    ([[0, 0, 0, 2, 2]], np.float32, (2, 2), 2048, False),     # 4 x 2048^2 = 2^24
    ([[0, 0, 0, 3, 3]], np.float64, (2, 2), -1, False),
]


@pytest.mark.parametrize("rois,rois_dtype,out_hw,ratio,refused", ROI_SAMPLE_BOUND)
def test_roi_align_bounds_the_samples_per_box(rois, rois_dtype, out_hw, ratio, refused):
    features = np.ones((1, 4, 4, 1), np.float32)
    proc, got = run_op("ROIAlign_float", [features, np.array(rois, rois_dtype)],
                       attr=align_attr(out_hw, 1.0, ratio, False))
    if refused:
        assert_refused(proc, got, "needs more than 16777216 samples")
    else:
        assert proc.returncode == 0, proc.stdout
        assert got.shape == (len(rois),) + out_hw + (1,)


def rotated_align_attr(out_hw, scale, ratio, mode="avg", aligned=0, clockwise=0):
    return ("I:output_height=%d;I:output_width=%d;F:spatial_scale=%r;I:sampling_ratio=%d;S:mode=%s;"
            "I:aligned=%d;I:clockwise=%d" % (*out_hw, scale, ratio, mode, aligned, clockwise))


@pytest.mark.parametrize("ratio", [2, 0])
@pytest.mark.parametrize("aligned", [0, 1])
def test_roi_align_rotated_at_angle_zero_equals_roi_align(ratio, aligned):
    rng = np.random.default_rng(12)
    features = rng.standard_normal((2, 10, 12, 4)).astype(np.float32)
    rois = random_rois(rng, 6, 2, 14.0, np.float64)
    # Boxes of at least one scaled pixel: below that the unaligned rotated
    # box grows around its centre, the axis-aligned one from its corner.
    rois[:, 3:5] = rois[:, 1:3] + np.maximum(rois[:, 3:5] - rois[:, 1:3], 2.0)
    centre = (rois[:, 1:3] + rois[:, 3:5]) / 2
    size = rois[:, 3:5] - rois[:, 1:3]
    rotated = np.concatenate([rois[:, :1], centre, size, np.zeros((6, 1))], axis=1).astype(np.float32)
    proc, got = run_op("ROIAlignRotated_float", [features, rotated],
                       attr=rotated_align_attr((3, 3), 0.75, ratio, aligned=aligned))
    assert got is not None, proc.stdout + proc.stderr
    want = torch_roi_align(features, rois, (3, 3), 0.75, ratio, bool(aligned))
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_roi_align_rotated_clockwise_mirrors_the_angle():
    rng = np.random.default_rng(14)
    features = rng.standard_normal((1, 9, 9, 3)).astype(np.float32)
    rois = np.array([[0, 4, 4.5, 5, 3, 0.6], [0, 3, 5, 2, 4, -1.2]], np.float32)
    mirrored = rois.copy()
    mirrored[:, 5] *= -1
    _, a = run_op("ROIAlignRotated", [features, rois], attr=rotated_align_attr((2, 3), 1.0, 2, clockwise=1))
    _, b = run_op("ROIAlignRotated", [features, mirrored], attr=rotated_align_attr((2, 3), 1.0, 2, clockwise=0))
    assert a is not None and b is not None
    assert_same_bits(a, b)


def test_roi_align_rotated_max_mode():
    """Linear features f(y, x) = 10 y + x are interpolated exactly, so a
    "max" cell is f at its largest sample; a box wholly outside gives 0; a
    quarter turn makes the long side run along y."""
    h, w = 12, 12
    yy, xx = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")
    features = (10.0 * yy + xx).astype(np.float32).reshape(1, h, w, 1)
    rois = np.array([[0, 5, 6, 4, 2, 0], [0, 100, 100, 2, 2, 0], [0, 6, 5, 4, 2, math.pi / 2]], np.float32)
    proc, got = run_op("ROIAlignRotated_float", [features, rois], attr=rotated_align_attr((2, 2), 1.0, 2, "max"))
    assert got is not None, proc.stdout
    # Box 0: x from 3 to 7, y from 5 to 7; cell (i, j) samples x at
    # 3 + 2j + {0.5, 1.5}, y at 5 + i + {0.25, 0.75}: the largest are 4.5 + 2j and 5.75 + i.
    want0 = np.array([[10 * (5.75 + i) + 4.5 + 2 * j for j in range(2)] for i in range(2)], np.float32)
    np.testing.assert_allclose(got[0, :, :, 0], want0, rtol=1e-6)
    assert_same_bits(got[1], np.zeros((2, 2, 1), np.float32))
    # Box 2 turned by a quarter: its width runs along -y (rows 7 down to 3),
    # its height along x (columns 5 to 7); the largest sample of cell (i, j)
    # lies at y = 6.5 - 2j, x = 5.75 + i.
    want2 = np.array([[10 * (6.5 - 2 * j) + 5.75 + i for j in range(2)] for i in range(2)], np.float32)
    np.testing.assert_allclose(got[2, :, :, 0], want2, atol=1e-3)


def test_roi_align_rotated_refusals():
    features = np.ones((2, 4, 4, 1), np.float32)
    attr = rotated_align_attr((2, 2), 1.0, 2)
    proc, got = run_op("ROIAlignRotated", [features, np.array([[2, 1, 1, 2, 2, 0]], np.float32)], attr=attr)
    assert got is None and "outside [0, 2)" in proc.stdout
    proc, got = run_op("ROIAlignRotated", [features, np.array([[0, 1, 1, 2, 2, 0]], np.float32)],
                       attr=rotated_align_attr((2, 2), 1.0, 2, "Avg"))
    assert got is None
    proc, got = run_op("ROIAlignRotated", [features, np.array([[0, 1, 1, 1e6, 1e6, 0]], np.float32)],
                       attr=rotated_align_attr((2, 2), 1.0, 0))
    assert got is None and "samples" in proc.stdout
    proc, got = run_op("ROIAlignRotated", [features, np.array([[0, 1, 1, 2, 2, 0]], np.float32)],
                       attr=rotated_align_attr((1, 1), 1.0, 2**63 - 1))
    assert_refused(proc, got, "box 0 needs more than 16777216 samples")
    proc, got = run_op("ROIAlignRotated", [features, np.array([[0, 1, 1, 2, 2, 0]], np.float32)],
                       attr=attr.replace("I:aligned=0", "B:aligned=false"))
    assert got is None and "aligned" in proc.stdout


def coef_inputs(x0, y0, sh, sw, oh, ow):
    return [np.array([x0, y0], np.float32)] + [np.array([v], np.float32) for v in (sh, sw, oh, ow)]


# (start, source h, w, output h, w, is_quant, expected coefficients)
COEFS = [
    # columns at x 1 and 3: t = 0, then floor 3 >= 3 gives (1, 0)
    ((0, 0), 4, 4, 0, 2, False, [1, 0, 1, 0]),
    # x 1.25, 3.25, 5.25, 7.25: (0.75, 0.25) three times, then (1, 0)
    ((0.25, 0), 2, 8, 0, 4, False, [0.75, 0.25] * 3 + [1, 0]),
    # x0 = -3: the columns whose floor is negative take (1, 0)
    ((-3, 0), 2, 4, 0, 4, False, [1, 0, 1, 0, 1, 0, 0.5, 0.5]),
    # columns first, then rows
    ((0, 0.5), 4, 4, 2, 2, False, [1, 0, 1, 0, 0.5, 0.5, 1, 0]),
    # four weights: y and x take 0.5 and 2.5, every weight 0.25
    ((0.5, 0.5), 4, 4, 2, 2, True, [0.25] * 16),
]


@pytest.mark.parametrize("start,sh,sw,oh,ow,quant,want", COEFS)
@pytest.mark.parametrize("key", ["RoiBilinearCoefGen", "RoiBilinearCoefGen_int8_t"])
def test_roi_bilinear_coef_gen(key, start, sh, sw, oh, ow, quant, want):
    proc, got = run_op(key, coef_inputs(*start, sh, sw, oh, ow), attr="B:is_quant=%s" % ("true" if quant else "false"))
    assert got is not None, proc.stdout + proc.stderr
    assert_same_bits(got, np.array(want, np.float32))


def test_roi_bilinear_coef_gen_shapes_and_refusals():
    proc, got = run_op("RoiBilinearCoefGen", coef_inputs(0, 0, 4, 4, 3, 5), attr="B:is_quant=false")
    assert got is not None and got.shape == (16,), proc.stdout
    proc, got = run_op("RoiBilinearCoefGen", coef_inputs(0, 0, 4, 4, 3, 5), attr="B:is_quant=true")
    assert got is not None and got.shape == (60,), proc.stdout
    for bad in (2.5, -1, float("inf"), float("nan"), 1e9):
        proc, got = run_op("RoiBilinearCoefGen", coef_inputs(0, 0, 4, 4, bad, 2), attr="B:is_quant=false")
        assert got is None and "whole" in proc.stdout, bad
    proc, got = run_op("RoiBilinearCoefGen", coef_inputs(0, 0, 4, 4, 2, 2), attr="I:is_quant=1")
    assert got is None and "is_quant" in proc.stdout


# (source h, source w, is_quant, refused): the four-weights form takes the
# source sizes as int32, so sizes without an int32 value are refused there;
# the separable form computes in float and takes them.
COEF_SOURCE_SIZES = [
    (2.0**31, 4, True, True), (4, 2.0**31, True, True), (3e9, 3e9, True, True), (-3e9, 4, True, True),
    (1e30, 4, True, True), (2.0**31 - 128, 4, True, False), (-(2.0**31), 4, True, False),
    (2.0**31, 3e9, False, False),
]


@pytest.mark.parametrize("sh,sw,quant,refused", COEF_SOURCE_SIZES)
def test_roi_bilinear_coef_gen_source_sizes(sh, sw, quant, refused):
    proc, got = run_op("RoiBilinearCoefGen", coef_inputs(0, 0, sh, sw, 2, 2),
                       attr="B:is_quant=%s" % ("true" if quant else "false"))
    if refused:
        assert_refused(proc, got, "the four-weights form needs source sizes from -2^31 to below 2^31")
    else:
        assert proc.returncode == 0, proc.stdout
        assert got.shape == ((16,) if quant else (8,))

"""compute_array_stats and compute_batch_stats against numpy."""
import math

import numpy as np
import pytest

from _zelvorin_native import compute_array_stats, compute_batch_stats

KEYS = ["mean", "std", "var", "min", "max", "range", "median", "sum",
        "up_mean", "up_std", "up_min", "up_max", "up_sum", "up_count",
        "down_mean", "down_std", "down_min", "down_max", "down_sum", "down_count", "count"]
INT_KEYS = {"up_count", "down_count", "count"}


def side(values):
    """(mean, population std, min, max, sum, count) of a side, 0s when empty."""
    if values.size == 0:
        return 0.0, 0.0, 0.0, 0.0, 0.0, 0
    return (values.mean(), values.std(), values.min(), values.max(), values.sum(), values.size)


def oracle(values):
    v = np.asarray(values, dtype=np.float64).ravel()
    m = np.abs(v)
    up = side(v[v > 0])
    dn = side(-v[v < 0])
    return dict(zip(KEYS, [
        m.mean(), m.std(), m.var(), m.min(), m.max(), m.max() - m.min(), np.median(m), m.sum(),
        up[0], up[1], up[2], up[3], up[4], up[5],
        dn[0], dn[1], dn[2], dn[3], dn[4], dn[5], v.size]))


def assert_stats(got, expected):
    assert list(got) == KEYS
    for k in KEYS:
        assert type(got[k]) is (int if k in INT_KEYS else float), k
        assert got[k] == pytest.approx(expected[k], rel=1e-12, abs=1e-12), k


@pytest.mark.parametrize("values, spot", [
    ([5.0], {"mean": 5, "std": 0, "median": 5, "up_mean": 5, "up_count": 1, "down_count": 0}),
    ([3, -4, 0], {"mean": 7 / 3, "min": 0, "max": 4, "median": 3, "sum": 7, "up_count": 1,
                  "up_mean": 3, "down_count": 1, "down_mean": 4, "down_sum": 4, "count": 3}),
    ([1, 2, 3, 4], {"median": 2.5}),
    ([4, 1, 3], {"median": 3}),
    ([[1, -2], [3, -4]], {"count": 4, "up_count": 2, "down_count": 2, "median": 2.5}),
    ([0, 0, 0], {"count": 3, "up_count": 0, "down_count": 0, "max": 0}),
])
def test_array_stats_cases(values, spot):
    got = compute_array_stats(np.array(values, dtype=float))
    assert_stats(got, oracle(values))
    for k, v in spot.items():
        assert got[k] == pytest.approx(v)


def test_array_stats_random_against_numpy():
    rng = np.random.default_rng(11)
    for n in [1, 2, 3, 10, 101, 1000]:
        for _ in range(5):
            values = rng.normal(0, 100, n).round(rng.integers(0, 3))
            assert_stats(compute_array_stats(values), oracle(values))


@pytest.mark.parametrize("empty", [[], np.zeros((0,)), np.zeros((3, 0))])
def test_array_stats_of_nothing_is_empty_dict(empty):
    assert compute_array_stats(empty) == {}


def test_array_stats_converts_like_float64():
    ref = compute_array_stats(np.array([1.0, -2.0, 7.0]))
    assert compute_array_stats([1, -2, 7]) == ref
    assert compute_array_stats(np.array([1, -2, 7], dtype=np.float32)) == ref
    assert compute_array_stats((1, -2, 7)) == ref
    assert compute_array_stats(np.array([1.0, 9.0, -2.0, 9.0, 7.0])[::2]) == ref  # strided view
    assert compute_array_stats(3)["count"] == 1


@pytest.mark.parametrize("bad", ["abc", object(), [1, "x"], {"a": 1}])
def test_array_stats_refuses_non_numeric(bad):
    with pytest.raises(TypeError):
        compute_array_stats(bad)


def test_array_stats_nan_does_not_break_selection():
    got = compute_array_stats([math.nan, 1.0, 2.0, math.nan, 3.0])
    assert got["count"] == 5
    assert got["up_count"] == 3
    assert math.isnan(got["mean"])


def test_batch_stats_layout():
    names, flat = compute_batch_stats({"a": np.array([1.0, -2.0]), "b": np.array([]), "c": [7.0]})
    assert names == ["a", "c"]
    assert isinstance(flat, np.ndarray) and flat.dtype == np.float64 and flat.shape == (42,)
    assert flat[13] == 1.0  # up_count of a
    for i, arr in enumerate([[1.0, -2.0], [7.0]]):
        row = flat[21 * i: 21 * (i + 1)]
        assert list(row) == [float(v) for v in compute_array_stats(arr).values()]


def test_batch_stats_order_and_edge_inputs():
    names, flat = compute_batch_stats({})
    assert names == [] and flat.shape == (0,)

    class Sub(dict):
        pass

    d = Sub(z=[1.0], a=[[2.0, 3.0]], m=np.arange(4))
    names, flat = compute_batch_stats(d)
    assert names == ["z", "a", "m"]  # dict order, not sorted
    assert flat[20::21].tolist() == [1.0, 2.0, 4.0]


def test_batch_stats_conversion_error_propagates():
    with pytest.raises(ValueError):
        compute_batch_stats({"a": [1.0], "b": ["not a number"]})
    with pytest.raises(TypeError):
        compute_batch_stats([("a", [1.0])])

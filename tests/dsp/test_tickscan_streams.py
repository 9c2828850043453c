"""Random multi-block streams: the compiled kernels agree with the plain reference bit for bit."""

import math

import numpy as np
import pytest

import tickscan_reference as ref
from conftest import assert_same_floats, assert_same_result, quiet_ring

TH_HIGH, TH_LOW = 0.625, 0.25  # exact in both widths


def random_block(rng, n, dtype):
    """Envelope values around the thresholds, with exact threshold hits, NaN and infinities."""
    x = rng.random(n)
    # Long loud and quiet stretches so the hold kernel sees runs, not just noise.
    runs = np.repeat(rng.random(max(1, n // 16 + 1)) < 0.4, 16)[:n]
    x = np.where(runs, 0.5 + x, x * 0.6)
    pick = rng.random(n)
    x[pick < 0.02] = math.nan
    x[(pick >= 0.02) & (pick < 0.03)] = math.inf
    x[(pick >= 0.03) & (pick < 0.04)] = -math.inf
    x[(pick >= 0.04) & (pick < 0.07)] = TH_HIGH
    x[(pick >= 0.07) & (pick < 0.10)] = TH_LOW
    return x.astype(dtype)


STREAMS = [
    # (seed, dtype, hold_n, sample_rate_hz, min_sep_s)
    (1, np.float32, 1, 48000.0, 0.0),
    (2, np.float64, 1, 48000.0, 0.002),
    (3, np.float32, 2, 1000.0, 0.01),
    (4, np.float64, 3, 44100.0, 0.0005),
    (5, np.float32, 5, 8000.0, 0.001),
    (6, np.float64, 8, 48000.0, 0.0),
    (7, np.float32, 48, 48000.0, 0.004),
    (8, np.float64, 48, 96000.0, 0.0002),
]


@pytest.mark.parametrize("seed,dtype,hold_n,rate,min_sep", STREAMS)
def test_core_stream_matches_reference(ts, seed, dtype, hold_n, rate, min_sep):
    rng = np.random.default_rng(seed)
    prev, armed, has_last, last_s, t0 = 0.0, True, False, 0.0, 0.0
    total = 0
    for _ in range(40):
        env = random_block(rng, int(rng.integers(0, 400)), dtype)
        args = (TH_HIGH, TH_LOW, 3, 7, min_sep, rate, t0, prev, armed, has_last, last_s)
        got = ts.detect_core(env, *args)
        assert_same_result(got, ref.detect_core(env, *args))
        total += len(got[0])
        prev, armed, has_last, last_s = got[3:]
        t0 += len(env) / rate
    assert total > 5


@pytest.mark.parametrize("seed,dtype,hold_n,rate,min_sep", STREAMS)
def test_hold_stream_matches_reference(ts, seed, dtype, hold_n, rate, min_sep):
    rng = np.random.default_rng(seed + 100)
    ring, state = quiet_ring(hold_n)
    ref_ring, ref_state = ring.copy(), state.copy()
    prev, armed, has_last, last_s, t0 = 0.0, True, False, 0.0, 0.0
    total = 0
    for _ in range(40):
        env = random_block(rng, int(rng.integers(0, 400)), dtype)
        args = (TH_HIGH, TH_LOW, 0, 0, min_sep, rate, t0, prev, armed, has_last, last_s, hold_n)
        got = ts.detect_hold(env, *args, ring, state)
        assert_same_result(got, ref.detect_hold(env, *args, ref_ring, ref_state))
        assert_same_floats(ring, ref_ring)
        assert_same_floats(state, ref_state)
        total += len(got[0])
        prev, armed, has_last, last_s = got[3:]
        t0 += len(env) / rate
    assert total > 2


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
def test_odd_parameters_match_reference(ts, kernel):
    """NaN, infinite and zero parameters follow the IEEE rules in both."""
    rng = np.random.default_rng(77)
    odd = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-300, 1e300]
    for trial in range(60):
        env = random_block(rng, 64, np.float64)
        p = [TH_HIGH, TH_LOW, 0, 0, 0.001, 1000.0, 3.0, 0.0, True, bool(trial % 2), 2.5]
        for slot in rng.choice([0, 1, 4, 5, 6, 10], size=2, replace=False):
            p[slot] = float(rng.choice(odd))
        if kernel == "detect_core":
            assert_same_result(ts.detect_core(env, *p), ref.detect_core(env, *p))
        else:
            ring, state = quiet_ring(3)
            rr, rs = ring.copy(), state.copy()
            assert_same_result(ts.detect_hold(env, *p, 3, ring, state), ref.detect_hold(env, *p, 3, rr, rs))
            assert_same_floats(ring, rr)
            assert_same_floats(state, rs)


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
def test_same_values_in_both_widths_give_identical_results(ts, kernel):
    rng = np.random.default_rng(5)
    for _ in range(20):
        env32 = random_block(rng, 300, np.float32)
        env64 = env32.astype(np.float64)
        args = (TH_HIGH, TH_LOW, 0, 0, 0.001, 48000.0, 1.5, 0.0, True, True, 1.4999)
        if kernel == "detect_core":
            assert_same_result(ts.detect_core(env32, *args), ts.detect_core(env64, *args))
        else:
            r32, s32 = quiet_ring(4)
            r64, s64 = quiet_ring(4)
            assert_same_result(ts.detect_hold(env32, *args, 4, r32, s32), ts.detect_hold(env64, *args, 4, r64, s64))
            assert_same_floats(r32, r64)
            assert_same_floats(s32, s64)


def test_thresholds_between_float32_values_widen_samples_first(ts):
    """A 32-bit sample is compared as its exact double, not rounded against a double threshold."""
    x = np.float32(0.1)  # slightly above 0.1 as a double
    env = np.array([0.0, x], dtype=np.float32)
    th = float(x) - 1e-12  # below the widened sample, above 0.1
    args = (th, 0.0, 0, 0, 0.0, 1000.0, 0.0, 0.0, True, False, 0.0)
    assert list(ts.detect_core(env, *args)[0]) == [1]
    assert list(ts.detect_core(env, float(x) + 1e-12, *args[1:])[0]) == []


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
@pytest.mark.parametrize("global_time_s,sample_rate_hz", [
    (math.nan, 0.0),        # 0 / 0 gives the hardware's own NaN
    (math.nan, -math.nan),
    (-math.nan, math.nan),
])
def test_a_nan_block_start_keeps_its_payload_in_the_beat_time(ts, kernel, global_time_s, sample_rate_hz):
    """global_time_s + k / rate with two NaN operands carries the first one, as the expression reads."""
    env = np.array([1.0])  # a beat at k = 0
    args = (TH_HIGH, TH_LOW, 0, 0, 0.0, sample_rate_hz, global_time_s, 0.0, True, False, 0.0)
    if kernel == "detect_core":
        got, want = ts.detect_core(env, *args), ref.detect_core(env, *args)
    else:
        ring, state = quiet_ring(1)
        got = ts.detect_hold(env, *args, 1, ring, state)
        want = ref.detect_hold(env, *args, 1, *quiet_ring(1))
    assert list(got[0]) == [0]
    assert_same_floats([got[6]], [global_time_s])
    assert_same_result(got, want)


@pytest.mark.parametrize("hold_n,offset", [(1, 0), (3, 2), (8, 5), (48, 30), (48, 96)])
def test_hold_with_env_inside_the_ring_reads_each_sample_when_it_comes(ts, monkeypatch, hold_n, offset):
    """A caller may hand one buffer as both: every vote written before a sample is read is seen."""
    monkeypatch.setattr(ref, "_samples", lambda env: (float(x) for x in env))
    rng = np.random.default_rng(hold_n * 7 + offset)
    span = 2 * hold_n
    total = 0
    for _ in range(10):
        store = random_block(rng, span + 300, np.float64)
        ref_store = store.copy()
        n = int(rng.integers(1, 300))
        env, ring = store[offset:offset + n], store[:span]
        ref_env, ref_ring = ref_store[offset:offset + n], ref_store[:span]
        wi = int(rng.integers(0, span))
        votes = np.roll(ring, -wi)  # oldest first
        state = np.array([float(wi), float(np.sum(votes[:hold_n] < 0.5)), float(np.sum(votes[hold_n:] >= 0.5)), 0.0])
        ref_state = state.copy()
        args = (TH_HIGH, TH_LOW, 0, 0, 0.0, 48000.0, 0.0, 0.0, True, False, 0.0, hold_n)
        got = ts.detect_hold(env, *args, ring, state)
        assert_same_result(got, ref.detect_hold(ref_env, *args, ref_ring, ref_state))
        assert_same_floats(store, ref_store)
        assert_same_floats(state, ref_state)
        total += len(got[0])
    assert total > 0

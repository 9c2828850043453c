"""Call contract: variant choice, argument binding and conversion, refused hold states, results."""

import array
import decimal
import fractions
import inspect
import math

import numpy as np
import pytest

from conftest import assert_same_result, quiet_ring

CORE = dict(th_high=0.5, th_low=0.25, pre_samples=0, post_samples=0, min_sep_s=0.0, sample_rate_hz=1000.0,
            global_time_s=0.0, prev_env=0.0, armed=True, has_last_beat=False, last_beat_s=0.0)
CORE_ARGS = tuple(CORE.values())
ENV = [0.0, 1.0, 0.0, 1.0]


def hold_args(hold_n=2):
    ring, state = quiet_ring(hold_n)
    return CORE_ARGS + (hold_n, ring, state)


def call(ts, kernel, env, *, hold_n=2):
    if kernel == "detect_core":
        return ts.detect_core(env, *CORE_ARGS)
    return ts.detect_hold(env, *hold_args(hold_n))


# ---------------------------------------------------------------- variant choice

def float_view():
    return memoryview(np.array(ENV, dtype=np.float32))


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
@pytest.mark.parametrize("make_env,variant", [
    (lambda: np.array(ENV, dtype=np.float32), "float"),
    (lambda: np.array(ENV, dtype=np.float64), "double"),
    (float_view, "float"),
    (lambda: array.array("f", ENV), "float"),
    (lambda: array.array("d", ENV), "double"),
    (lambda: np.array(ENV, dtype=np.float32).view(np.ndarray), "float"),
], ids=["f32", "f64", "memoryview-f32", "array-f", "array-d", "view"])
def test_the_envelope_picks_the_variant(ts, kernel, make_env, variant):
    fn = getattr(ts, kernel)
    got = call(ts, kernel, make_env())
    assert list(got[0]) == [1, 3] if kernel == "detect_core" else len(got[0]) >= 1
    other = "double" if variant == "float" else "float"
    with pytest.raises(ValueError, match="dtype mismatch"):
        fn[other](make_env(), *(CORE_ARGS if kernel == "detect_core" else hold_args()))
    assert_same_result(fn[variant](make_env(), *(CORE_ARGS if kernel == "detect_core" else hold_args())), got)


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
@pytest.mark.parametrize("env", [
    np.zeros(4, dtype=np.int64),
    np.zeros(4, dtype=np.int32),
    np.zeros((2, 2), dtype=np.float32),
    np.zeros((2, 2), dtype=np.float64),
    np.zeros(4, dtype=np.float16),
    np.zeros(4, dtype=np.complex64),
    np.float32(1.0),
    [0.0, 1.0],
    b"abcdefgh",
    "text",
    3.0,
    array.array("l", [0, 1]),
], ids=["i64", "i32", "f32-2d", "f64-2d", "f16", "c64", "scalar", "list", "bytes", "str", "float", "array-l"])
def test_no_matching_signature(ts, kernel, env):
    with pytest.raises(TypeError, match="^No matching signature found$"):
        call(ts, kernel, env)


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
def test_byte_order_is_checked_by_the_variant(ts, kernel):
    swapped = np.zeros(4, dtype=">f4" if np.little_endian else "<f4")
    with pytest.raises(ValueError, match="dtype mismatch"):
        call(ts, kernel, swapped)


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
def test_none_is_an_empty_block(ts, kernel):
    args = CORE_ARGS if kernel == "detect_core" else hold_args()
    got = getattr(ts, kernel)(None, *args[:7], 0.75, *args[8:])
    assert [len(a) for a in got[:3]] == [0, 0, 0]
    assert got[3:] == (0.75, True, False, 0.0)
    assert_same_result(getattr(ts, kernel)["float"](None, *args[:7], 0.75, *args[8:]), got)


@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_read_only_and_non_contiguous_envelopes_fail_in_their_variant(ts, kernel, dtype):
    ro = np.array(ENV, dtype=dtype)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        call(ts, kernel, ro)
    with pytest.raises(ValueError, match="contiguous"):
        call(ts, kernel, np.zeros(8, dtype=dtype)[::2])


def test_the_envelope_may_come_by_keyword(ts):
    got = ts.detect_core(env=np.array(ENV), **CORE)
    assert list(got[0]) == [1, 3]
    ring, state = quiet_ring(2)
    kw = dict(vote_state=state, env=np.array(ENV, dtype=np.float32), vote_ring=ring, hold_n=2, **CORE)
    assert list(ts.detect_hold(**kw)[0]) == [1]


def test_variants_by_key(ts):
    for fn in (ts.detect_core, ts.detect_hold):
        assert set(fn.__signatures__) == {"float", "double"}
        assert fn["float"] is fn.__signatures__["float"]
        assert fn["float"].__doc__ == fn.__doc__
        with pytest.raises(KeyError):
            fn["int"]


# ---------------------------------------------------------------- argument binding

HOLD_NAMES = list(CORE) + ["hold_n", "vote_ring", "vote_state"]


@pytest.mark.parametrize("kernel,names", [("detect_core", ["env", *CORE]), ("detect_hold", ["env", *HOLD_NAMES])])
def test_signature_names_every_argument_without_defaults(ts, kernel, names):
    fn = getattr(ts, kernel)
    for callable_ in (fn, fn["float"], fn["double"]):
        params = inspect.signature(callable_).parameters
        assert list(params) == names
        assert {p.kind for p in params.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
        assert all(p.default is inspect.Parameter.empty for p in params.values())
    assert fn["float"].__doc__ == fn["double"].__doc__ == fn.__doc__


@pytest.mark.parametrize("kernel,count", [("detect_core", 12), ("detect_hold", 15)])
def test_argument_count_and_names(ts, kernel, count):
    fn = getattr(ts, kernel)
    env = np.array(ENV)
    args = CORE_ARGS if kernel == "detect_core" else hold_args()
    assert len(args) + 1 == count
    cases = [
        ((), {}),
        ((), {"env": env}),
        ((env,) + args[:-1], {}),
        ((env,) + args + (0,), {}),
        ((env,) + args, {"extra": 1}),
        ((env,) + args, {"th_high": 0.5}),
        ((env,) + args[:-1], {"Last_beat_s" if kernel == "detect_core" else "vote_State": args[-1]}),
    ]
    for pos, kw in cases:
        with pytest.raises(TypeError) as err:
            fn(*pos, **kw)
        if pos:
            assert kernel in str(err.value), (pos, kw, err.value)


def test_missing_argument_is_named(ts):
    with pytest.raises(TypeError, match=r"detect_core\(\) missing required argument 'last_beat_s'"):
        ts.detect_core(np.array(ENV), *CORE_ARGS[:-1])
    with pytest.raises(TypeError, match=r"detect_hold\(\) got multiple values for argument 'th_high'"):
        ts.detect_hold(np.array(ENV), *hold_args(), th_high=1.0)
    with pytest.raises(TypeError, match=r"detect_hold\(\) got an unexpected keyword argument 'hold'"):
        ts.detect_hold(np.array(ENV), *hold_args()[:-1], hold=2)


def test_keywords_and_positions_give_the_same_result(ts):
    env = np.array(ENV * 4)
    assert_same_result(ts.detect_core(env, *CORE_ARGS), ts.detect_core(**dict(CORE, env=env)))
    r1, s1 = quiet_ring(2)
    r2, s2 = quiet_ring(2)
    kw = dict(reversed(list(dict(CORE, env=env, hold_n=2, vote_ring=r2, vote_state=s2).items())))
    assert_same_result(ts.detect_hold(env, *CORE_ARGS, 2, r1, s1), ts.detect_hold(**kw))
    assert list(s1) == list(s2) and list(r1) == list(r2)


# ---------------------------------------------------------------- conversions

def with_arg(name, value, kernel="detect_core"):
    names = list(CORE) if kernel == "detect_core" else list(CORE) + ["hold_n", "vote_ring", "vote_state"]
    args = list(CORE_ARGS if kernel == "detect_core" else hold_args())
    args[names.index(name)] = value
    return args


@pytest.mark.parametrize("name,value,error", [
    ("th_high", "0.5", TypeError),
    ("th_high", None, TypeError),
    ("min_sep_s", [0.0], TypeError),
    ("th_low", 10 ** 400, OverflowError),
    ("pre_samples", "3", TypeError),
    ("post_samples", None, TypeError),
    ("pre_samples", 2 ** 63, OverflowError),
    ("post_samples", -(2 ** 63) - 1, OverflowError),
    ("pre_samples", math.inf, OverflowError),
    ("post_samples", math.nan, ValueError),
    ("armed", np.array([True, False]), ValueError),
])
def test_refused_conversions(ts, name, value, error):
    with pytest.raises(error):
        ts.detect_core(np.array(ENV), *with_arg(name, value))


@pytest.mark.parametrize("name,value", [
    ("th_high", 1),
    ("th_high", np.float32(0.5)),
    ("th_high", fractions.Fraction(1, 2)),
    ("th_high", decimal.Decimal("0.5")),
    ("sample_rate_hz", True),
    ("pre_samples", 2.9),
    ("pre_samples", -7.5),
    ("post_samples", decimal.Decimal("4.2")),
    ("post_samples", np.int16(3)),
    ("pre_samples", 2 ** 63 - 1),
    ("armed", "yes"),
    ("armed", 1.0),
    ("has_last_beat", None),
])
def test_accepted_conversions(ts, name, value):
    ts.detect_core(np.array(ENV), *with_arg(name, value))


def test_flags_take_the_truth_value(ts):
    env = np.array([1.0, 0.0, 1.0])
    assert list(ts.detect_core(env, *with_arg("armed", []))[0]) == [2]
    assert list(ts.detect_core(env, *with_arg("armed", [0]))[0]) == [0, 2]
    assert list(ts.detect_core(env, *with_arg("armed", None))[0]) == [2]
    args = with_arg("has_last_beat", None)
    args[10] = math.nan  # a carried time that would fail every separation test
    assert list(ts.detect_core(env, *args)[0]) == [0, 2]


def test_hold_n_is_truncated(ts):
    env = np.array([0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1.0])
    ring2, state2 = quiet_ring(2)
    want = ts.detect_hold(env, *CORE_ARGS, 2, ring2, state2)
    ring, state = quiet_ring(2)
    assert_same_result(ts.detect_hold(env, *CORE_ARGS, 2.9, ring, state), want)
    assert list(ring) == list(ring2) and list(state) == list(state2)


def test_the_first_refused_argument_wins(ts):
    env32 = np.array(ENV, dtype=np.float32)
    with pytest.raises(ValueError, match="dtype mismatch"):
        ts.detect_core["double"](env32, "x", *CORE_ARGS[1:])
    with pytest.raises(TypeError, match="real number"):
        ts.detect_core(env32, "x", 0.25, "3", *CORE_ARGS[3:])
    with pytest.raises(TypeError, match="integer"):
        ts.detect_core(env32, 0.5, 0.25, "3", 0, "x", *CORE_ARGS[5:])


@pytest.mark.parametrize("name,value,error", [
    ("pre_samples", "2", TypeError),
    ("last_beat_s", "soon", TypeError),
    ("hold_n", "2", TypeError),
    ("vote_ring", np.zeros(4, dtype=np.float32), ValueError),
    ("vote_ring", np.zeros((2, 2)), ValueError),
    ("vote_ring", [0.0] * 4, TypeError),
    ("vote_state", np.zeros(8)[::2], ValueError),
])
def test_a_refused_argument_leaves_the_ring_and_state_untouched(ts, name, value, error):
    args = with_arg(name, value, "detect_hold")
    ring, state = args[-2], args[-1]
    if name != "vote_ring":
        ring[:] = [1.0, 0.0, 1.0, 0.0]
    if name != "vote_state":
        state[:] = [1.0, 1.0, 2.0, 0.5]
    before = (np.array(ring, copy=True), np.array(state, copy=True))
    with pytest.raises(error):
        ts.detect_hold(np.array(ENV * 3), *args)
    assert np.array_equal(ring, before[0]) and np.array_equal(state, before[1])


def test_read_only_ring_and_state_are_refused(ts):
    for idx in (13, 14):
        args = [np.array(ENV)] + list(hold_args())
        args[idx].flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            ts.detect_hold(*args)


# ---------------------------------------------------------------- refused hold states

HOLD_REFUSALS = [
    # (name, hold_n, ring length, vote_state)
    ("hold_n 0", 0, 4, [0.0, 0.0, 0.0, 0.0]),
    ("negative hold_n", -3, 4, [0.0, 0.0, 0.0, 0.0]),
    ("ring shorter than 2 * hold_n", 3, 5, [0.0, 3.0, 0.0, 0.0]),
    ("ring of None", 2, None, [0.0, 2.0, 0.0, 0.0]),
    ("huge hold_n", 2 ** 62, 4, [0.0, 0.0, 0.0, 0.0]),
    ("vote_state of 3", 2, 4, [0.0, 2.0, 0.0]),
    ("vote_state of None", 2, 4, None),
    ("negative wi", 2, 4, [-1.0, 2.0, 0.0, 0.0]),
    ("wi equal to span", 2, 8, [4.0, 2.0, 0.0, 0.0]),
    ("wi past span", 2, 4, [9.0, 2.0, 0.0, 0.0]),
    ("NaN wi", 2, 4, [math.nan, 2.0, 0.0, 0.0]),
    ("infinite wi", 2, 4, [math.inf, 2.0, 0.0, 0.0]),
    ("huge wi", 2, 4, [1e300, 2.0, 0.0, 0.0]),
]


@pytest.mark.parametrize("width", [np.float32, np.float64])
@pytest.mark.parametrize("empty", [False, True])
@pytest.mark.parametrize("name,hold_n,ring_len,state", HOLD_REFUSALS, ids=[c[0] for c in HOLD_REFUSALS])
def test_unsafe_hold_states_are_refused_before_any_sample(ts, width, empty, name, hold_n, ring_len, state):
    ring = None if ring_len is None else np.arange(ring_len, dtype=np.float64) % 2
    vs = None if state is None else np.array(state)
    env = np.zeros(0 if empty else 16, dtype=width)
    ring_before = None if ring is None else ring.copy()
    state_before = None if vs is None else vs.copy()
    with pytest.raises(ValueError, match="detect_hold"):
        ts.detect_hold(env, *CORE_ARGS, hold_n, ring, vs)
    if ring is not None:
        assert np.array_equal(ring, ring_before)
    if vs is not None:
        assert np.array_equal(vs, state_before, equal_nan=True)


@pytest.mark.parametrize("wi,ring_len", [(-0.5, 4), (3.9, 4), (0.0, 4), (3.0, 9)])
def test_edge_hold_states_are_accepted(ts, wi, ring_len):
    """wi is truncated first, and a longer ring uses only its first span votes."""
    ring = np.zeros(ring_len)
    ring[4:] = 7.0
    state = np.array([wi, 2.0, 0.0, 0.0])
    ts.detect_hold(np.array([0.0, 1.0, 1.0]), *CORE_ARGS, 2, ring, state)
    assert list(ring[4:]) == [7.0] * (ring_len - 4)


# ---------------------------------------------------------------- results

@pytest.mark.parametrize("kernel", ["detect_core", "detect_hold"])
def test_result_arrays_are_separate_contiguous_and_owned(ts, kernel):
    got = call(ts, kernel, np.tile([0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0], 4))
    cross, offs, peak = got[:3]
    assert len(cross) > 1
    for a, dtype in ((cross, np.int64), (offs, np.int64), (peak, np.float64)):
        assert a.dtype == dtype and a.flags.c_contiguous and a.flags.owndata and a.flags.writeable
        assert a.base is None
    assert not np.shares_memory(cross, offs)
    assert np.array_equal(cross, offs) and not peak.any()
    assert type(got[3]) is float and type(got[4]) is bool and type(got[5]) is bool and type(got[6]) is float

"""Per-sample rules of the threshold-crossing kernel, as a table of small blocks."""

import math

import numpy as np
import pytest

import tickscan_reference as ref
from conftest import assert_same_result

NAN = math.nan
STEP = 0.0078125  # 8 samples at 1024 Hz, exact in binary

# Envelope values are exact in both widths.
BASE = dict(th_high=0.5, th_low=0.25, pre_samples=0, post_samples=0, min_sep_s=0.0, sample_rate_hz=1024.0,
            global_time_s=0.0, prev_env=0.0, armed=True, has_last_beat=False, last_beat_s=0.0)

# (name, envelope, changed arguments, beats, armed after, has_last after, last_s after or None)
CASES = [
    ("crossing at index 0 against prev_env", [0.875], dict(global_time_s=2.5), [0], False, True, 2.5),
    ("no crossing at index 0 when prev_env is already over", [0.875], dict(prev_env=0.6), [], True, False, None),
    ("a sample equal to th_high after one below crosses", [0.125, 0.5], {}, [1], False, True, 1 / 1024),
    ("a sample equal to th_high after one equal does not", [0.5, 0.5], dict(prev_env=0.5), [], True, False, None),
    ("separation of exactly min_sep_s is enough", [0.0] * 8 + [0.875],
     dict(has_last_beat=True, min_sep_s=STEP), [8], False, True, STEP),
    ("one ulp more is dropped and disarms", [0.0] * 8 + [0.875, 0.375, 0.875],
     dict(has_last_beat=True, min_sep_s=math.nextafter(STEP, 1.0)), [], False, True, 0.0),
    ("after a dropped crossing a fall to th_low re-arms", [0.0] * 8 + [0.875, 0.25, 0.875],
     dict(has_last_beat=True, min_sep_s=math.nextafter(STEP, 1.0)), [10], False, True, 10 / 1024),
    ("a dropped crossing below th_low keeps the detector armed", [0.125, 0.875, 0.125, 0.875],
     dict(th_low=1.0, has_last_beat=True, last_beat_s=0.0, min_sep_s=2 / 1024), [3], True, True, 3 / 1024),
    ("one beat per loud run", [0.0, 0.875, 0.875, 0.375, 0.875, 0.625], {}, [1], False, True, 1 / 1024),
    ("re-armed by a fall to th_low, a second beat", [0.0, 0.875, 0.125, 0.875], {}, [1, 3], False, True, 3 / 1024),
    ("without has_last_beat the first crossing counts whatever the rest",
     [0.0, 0.875], dict(min_sep_s=1e300, last_beat_s=NAN), [1], False, True, 1 / 1024),
    ("disarmed on entry: the re-arming sample itself cannot cross", [0.5],
     dict(armed=False, th_low=0.5, prev_env=0.0), [], True, False, None),
    ("disarmed on entry: armed again only at or below th_low", [0.875, 0.375, 0.875, 0.125, 0.875],
     dict(armed=False), [4], False, True, 4 / 1024),
    ("a NaN sample never crosses and blocks the next crossing", [NAN, 0.875], {}, [], True, False, None),
    ("a NaN sample never re-arms", [NAN, NAN], dict(armed=False), [], False, False, None),
    ("a NaN th_high prevents every crossing", [0.0, 0.875, 0.0, 0.875], dict(th_high=NAN), [], True, False, None),
    ("a NaN th_low prevents re-arming", [0.0, 0.875, 0.0, 0.875], dict(th_low=NAN), [1], False, True, 1 / 1024),
    ("a NaN th_low prevents the disarm of a dropped crossing", [0.0, 0.875, 0.0, 0.875],
     dict(th_low=NAN, has_last_beat=True, last_beat_s=0.0, min_sep_s=1.0), [], True, True, 0.0),
    ("a NaN last_s fails every separation test", [0.0, 0.875, 0.0, 0.875],
     dict(has_last_beat=True, last_beat_s=NAN), [], False, True, NAN),
    ("beat time is global_time_s + k / rate", [0.0, 0.0, 0.0, 0.875],
     dict(global_time_s=0.1, sample_rate_hz=3.0), [3], False, True, 0.1 + 3 / 3.0),
    ("a zero rate gives an infinite time and passes the first separation", [0.0, 0.875],
     dict(sample_rate_hz=0.0), [1], False, True, math.inf),
]


@pytest.mark.parametrize("width", [np.float32, np.float64])
@pytest.mark.parametrize("name,env,changes,beats,armed,has_last,last_s", CASES, ids=[c[0] for c in CASES])
def test_crossing_rule(ts, width, name, env, changes, beats, armed, has_last, last_s):
    kwargs = dict(BASE, **changes)
    block = np.array(env, dtype=width)
    got = ts.detect_core(block, **kwargs)
    assert list(got[0]) == beats
    assert (got[4], got[5]) == (armed, has_last)
    want_last = kwargs["last_beat_s"] if last_s is None else last_s
    assert got[6] == want_last or (math.isnan(got[6]) and math.isnan(want_last))
    assert_same_result(got, ref.detect_core(block, **kwargs))


def test_prev_is_the_last_sample_widened(ts):
    env = np.array([0.0, 0.1], dtype=np.float32)
    assert ts.detect_core(env, **BASE)[3] == float(np.float32(0.1))


def test_empty_block_hands_the_state_back(ts):
    kwargs = dict(BASE, prev_env=0.7, armed=False, has_last_beat=True, last_beat_s=3.25)
    got = ts.detect_core(np.zeros(0, dtype=np.float64), **kwargs)
    assert [len(a) for a in got[:3]] == [0, 0, 0]
    assert got[3:] == (0.7, False, True, 3.25)

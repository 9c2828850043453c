"""Per-sample rules of the hold kernel, as a table of small blocks over a prepared vote ring."""

import math

import numpy as np
import pytest

import tickscan_reference as ref
from conftest import assert_same_floats, assert_same_result, quiet_ring, ring_from_history

NAN = math.nan
RATE = 1024.0
Q, L = 0.0, 0.875  # a quiet and a loud sample, exact in both widths

BASE = dict(th_high=0.5, th_low=0.25, pre_samples=0, post_samples=0, min_sep_s=0.0, sample_rate_hz=RATE,
            global_time_s=0.0, prev_env=0.0, armed=True, has_last_beat=False, last_beat_s=0.0)

# (name, hold_n, votes before the block (oldest first) or None for a quiet ring, envelope, changed
#  arguments, beats, latched after)
CASES = [
    ("hold_n 1: quiet then loud records at the loud sample", 1, None, [Q, L], {}, [1], 1.0),
    ("hold_n 1: a loud previous vote blocks the beat", 1, [0, 1], [L], {}, [], 0.0),
    ("a boundary two samples back in the previous block", 4, [0, 0, 0, 0, 0, 0, 1, 0], [Q], {}, [-2], 1.0),
    ("a boundary at -1 is never taken", 4, [0, 0, 0, 0, 0, 0, 0, 1], [Q] * 4, {}, [], 0.0),
    ("after a boundary at -1 the beat comes later at 0", 4, [0, 0, 0, 0, 0, 0, 0, 1], [L] * 4, {}, [0], 1.0),
    ("the beat is the first loud vote even when the current sample is quiet", 4, None,
     [0.375] * 8 + [L, Q, 0.375], dict(armed=False), [8], 1.0),
    ("one beat per loud run", 2, None, [Q] * 4 + [L] * 20, {}, [4], 1.0),
    ("a new run after a re-arm gives a second beat", 2, None, [Q] * 4 + [L] * 6 + [Q] * 4 + [L] * 3, {}, [4, 14], 1.0),
    ("a dropped boundary leaves the latch clear", 4, None, [Q] * 8 + [L, Q],
     dict(has_last_beat=True, min_sep_s=1.0), [], 0.0),
    ("a dropped boundary is searched again and a later one recorded", 4, None, [Q] * 8 + [L, Q, Q, Q, L, Q],
     dict(has_last_beat=True, min_sep_s=10 / RATE), [12], 1.0),
    ("not armed: no beat until a sample at or below th_low", 2, None, [0.375, 0.375, L, L], dict(armed=False), [], 0.0),
    ("a NaN sample votes quiet", 1, None, [Q, NAN, L], {}, [2], 1.0),
    ("a NaN th_high makes every vote quiet", 2, None, [Q, L, L, Q, L], dict(th_high=NAN), [], 0.0),
    ("a NaN last_s fails every separation test", 2, None, [Q, L, L],
     dict(has_last_beat=True, last_beat_s=NAN), [], 0.0),
]


def run_both(ts, width, hold_n, votes, env, kwargs):
    ring, state = quiet_ring(hold_n) if votes is None else ring_from_history(votes, hold_n)
    ref_ring, ref_state = ring.copy(), state.copy()
    block = np.array(env, dtype=width)
    got = ts.detect_hold(block, **kwargs, hold_n=hold_n, vote_ring=ring, vote_state=state)
    assert_same_result(got, ref.detect_hold(block, **kwargs, hold_n=hold_n, vote_ring=ref_ring, vote_state=ref_state))
    assert_same_floats(ring, ref_ring)
    assert_same_floats(state, ref_state)
    return got, ring, state


@pytest.mark.parametrize("width", [np.float32, np.float64])
@pytest.mark.parametrize("name,hold_n,votes,env,changes,beats,latched", CASES, ids=[c[0] for c in CASES])
def test_hold_rule(ts, width, name, hold_n, votes, env, changes, beats, latched):
    kwargs = dict(BASE, **changes)
    got, _, state = run_both(ts, width, hold_n, votes, env, kwargs)
    assert list(got[0]) == beats
    assert state[3] == latched
    if beats:
        assert got[6] == kwargs["global_time_s"] + beats[-1] / RATE


def test_boundary_in_an_earlier_block_lies_before_the_block_start(ts):
    got, _, _ = run_both(ts, np.float64, 4, [0, 0, 0, 0, 0, 0, 1, 0], [Q], dict(BASE, global_time_s=5.0))
    assert list(got[0]) == [-2] and got[6] == 5.0 + (-2) / RATE


@pytest.mark.parametrize("hold_n,quiet_need,loud_need", [(1, 1, 1), (2, 1, 1), (3, 2, 1), (5, 3, 2), (8, 4, 2)])
def test_needed_counts(ts, hold_n, quiet_need, loud_need):
    """A beat needs quiet_need quiet votes in the older half and loud_need loud ones in the newer."""
    m = loud_need
    # After m loud samples the older half is votes[m:m + hold_n] and the newer half ends in them.
    for quiet, louds, expect in ((quiet_need, m, [0]), (quiet_need - 1, m, []), (quiet_need, m - 1, [])):
        votes = [1.0] * m + [1.0] * (hold_n - quiet) + [0.0] * quiet + [0.0] * (hold_n - m)
        got, _, _ = run_both(ts, np.float64, hold_n, votes, [L] * louds + [Q] * (m - louds), BASE)
        assert list(got[0]) == expect, (quiet, louds)


def test_hold_n_1_is_the_crossing_rule_with_the_previous_vote(ts):
    rng = np.random.default_rng(11)
    ring, state = quiet_ring(1)
    core_state = (0.0, True, False, 0.0)
    hold_state = (0.0, True, False, 0.0)
    t0 = 0.0
    for _ in range(30):
        env = np.where(rng.random(200) < 0.5, rng.random(200), 0.5 + rng.random(200))
        args = (0.625, 0.25, 0, 0, 0.003, 1000.0, t0)
        core = ts.detect_core(env, *args, *core_state)
        hold = ts.detect_hold(env, *args, *hold_state, 1, ring, state)
        assert list(core[0]) == list(hold[0])
        assert core[4:] == hold[4:]
        core_state, hold_state = core[3:], hold[3:]
        t0 += 0.2


def test_inconsistent_counts_never_give_a_beat(ts):
    ring = np.zeros(8)
    state = np.zeros(4)
    env = np.tile(np.array([Q] * 8 + [L] * 8), 20)
    got = ts.detect_hold(env, **BASE, hold_n=4, vote_ring=ring, vote_state=state)
    assert list(got[0]) == []


def test_votes_put_in_by_the_caller_follow_the_reference(ts):
    """NaN and fractional stored votes: not quiet when leaving, quiet/not loud when moving."""
    rng = np.random.default_rng(3)
    for _ in range(50):
        votes = rng.choice([0.0, 1.0, 0.5, 0.4999, NAN, -1.0, 7.0], size=6)
        ring, state = ring_from_history(list(votes), 3)
        ref_ring, ref_state = ring.copy(), state.copy()
        env = np.where(rng.random(24) < 0.5, Q, L)
        got = ts.detect_hold(env, **BASE, hold_n=3, vote_ring=ring, vote_state=state)
        assert_same_result(got, ref.detect_hold(env, **BASE, hold_n=3, vote_ring=ref_ring, vote_state=ref_state))
        assert_same_floats(ring, ref_ring)
        assert_same_floats(state, ref_state)


def test_kernel_writes_only_whole_votes(ts):
    ring, state = quiet_ring(3)
    ts.detect_hold(np.array([Q, L, NAN, 0.5, 0.4], dtype=np.float32), **BASE, hold_n=3, vote_ring=ring, vote_state=state)
    assert set(ring.tolist()) <= {0.0, 1.0}
    assert list(ring[:5]) == [0.0, 1.0, 0.0, 1.0, 0.0]


@pytest.mark.parametrize("before,after", [
    ([2.7, 3.9, -0.5, 0.5], [2.0, 3.0, 0.0, 1.0]),
    ([1.0, 2.0, 1.0, NAN], [1.0, 2.0, 1.0, 1.0]),
    ([3.0, -2.5, 7.2, 0.0], [3.0, -2.0, 7.0, 0.0]),
])
def test_empty_block_only_normalises_vote_state(ts, before, after):
    ring = np.array([0.0, 1.0, 0.0, 1.0])
    state = np.array(before)
    kwargs = dict(BASE, prev_env=0.7, armed=False, has_last_beat=True, last_beat_s=3.25)
    got = ts.detect_hold(np.zeros(0, dtype=np.float32), **kwargs, hold_n=2, vote_ring=ring, vote_state=state)
    assert [len(a) for a in got[:3]] == [0, 0, 0]
    assert got[3:] == (0.7, False, True, 3.25)
    assert_same_floats(state, after)
    assert list(ring) == [0.0, 1.0, 0.0, 1.0]

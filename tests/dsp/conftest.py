"""Shared helpers of the kernel module tests."""

import struct

import numpy as np
import pytest


def bits(x):
    return struct.pack("<d", x)


def assert_same_result(got, want):
    """Both seven-element results agree bit for bit, element by element."""
    assert isinstance(got, tuple) and len(got) == 7
    for i, dtype in ((0, np.int64), (1, np.int64), (2, np.float64)):
        assert isinstance(got[i], np.ndarray), i
        assert got[i].dtype == dtype and got[i].ndim == 1, i
        assert got[i].tobytes() == np.asarray(want[i], dtype=dtype).tobytes(), (i, got[i], want[i])
    for i in (3, 6):
        assert type(got[i]) is float, i
        assert bits(got[i]) == bits(want[i]), (i, got[i], want[i])
    for i in (4, 5):
        assert type(got[i]) is bool, i
        assert got[i] is want[i], (i, got[i], want[i])


def assert_same_floats(got, want):
    assert [bits(float(x)) for x in got] == [bits(float(x)) for x in want]


def ring_from_history(votes, hold_n):
    """A consistent vote ring and state from the last 2 * hold_n votes, oldest first."""
    assert len(votes) == 2 * hold_n
    ring = np.array(votes, dtype=np.float64)
    older, newer = ring[:hold_n], ring[hold_n:]
    state = np.array([0.0, float(np.sum(older < 0.5)), float(np.sum(newer >= 0.5)), 0.0])
    return ring, state


def quiet_ring(hold_n):
    return ring_from_history([0.0] * (2 * hold_n), hold_n)


@pytest.fixture(scope="session")
def ts():
    from orvane.dsp import _tickscan
    return _tickscan

"""Plain Python twins of the two beat-detection kernels, used to check the compiled module.

Python floats are IEEE 754 doubles and every expression below is evaluated in the kernels' order,
so a correct compiled kernel agrees with these bit for bit (NaN signs included). The only help
needed is a division that follows IEEE rules for a zero divisor, where Python raises instead.
"""

import math

import numpy as np


def ieee_div(a, b):
    if b != 0.0 or math.isnan(b):
        return a / b
    if math.isnan(a):
        return a  # the dividend's NaN passes through, as in hardware
    if a == 0.0:
        return math.inf - math.inf  # the hardware's default NaN, sign included
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _int64(x):
    """Integer conversion of an argument: integers as they are, other objects through __int__."""
    if isinstance(x, int):
        return x
    return type(x).__int__(x)


def _result(beats, prev, armed_cur, has_last, last_s):
    cross = np.array(beats, dtype=np.int64)
    return (cross, cross.copy(), np.zeros(len(beats), dtype=np.float64), prev, armed_cur, has_last, last_s)


def _samples(env):
    return [] if env is None else [float(x) for x in env]


def detect_core(env, th_high, th_low, pre_samples, post_samples, min_sep_s, sample_rate_hz, global_time_s,
                prev_env, armed, has_last_beat, last_beat_s):
    th_high, th_low = float(th_high), float(th_low)
    min_sep_s, sample_rate_hz, global_time_s = float(min_sep_s), float(sample_rate_hz), float(global_time_s)
    prev, armed_cur, has_last, last_s = float(prev_env), bool(armed), bool(has_last_beat), float(last_beat_s)
    beats = []
    for k, e in enumerate(_samples(env)):
        if armed_cur and prev < th_high and th_high <= e:
            beat_time_s = global_time_s + ieee_div(float(k), sample_rate_hz)
            if not has_last or beat_time_s - last_s >= min_sep_s:
                beats.append(k)
                armed_cur = False
                has_last = True
                last_s = beat_time_s
            elif e >= th_low:
                armed_cur = False
        if not armed_cur and e <= th_low:
            armed_cur = True
        prev = e
    return _result(beats, prev, armed_cur, has_last, last_s)


def detect_hold(env, th_high, th_low, pre_samples, post_samples, min_sep_s, sample_rate_hz, global_time_s,
                prev_env, armed, has_last_beat, last_beat_s, hold_n, vote_ring, vote_state):
    """vote_ring and vote_state are changed in place (any mutable sequence of floats)."""
    th_high, th_low = float(th_high), float(th_low)
    min_sep_s, sample_rate_hz, global_time_s = float(min_sep_s), float(sample_rate_hz), float(global_time_s)
    prev, armed_cur, has_last, last_s = float(prev_env), bool(armed), bool(has_last_beat), float(last_beat_s)
    hold_n = _int64(hold_n)
    span = 2 * hold_n
    quiet_need = (hold_n + 1) // 2
    loud_need = (hold_n + 3) // 4
    wi = math.trunc(float(vote_state[0]))
    left_below = math.trunc(float(vote_state[1]))
    right_above = math.trunc(float(vote_state[2]))
    latched = float(vote_state[3]) != 0.0
    beats = []
    for k, e in enumerate(_samples(env)):
        mi = wi + hold_n
        if mi >= span:
            mi -= span
        oldest = float(vote_ring[wi])
        moved = float(vote_ring[mi])
        if oldest < 0.5:
            left_below -= 1
        if not moved >= 0.5:
            left_below += 1
        vote_ring[wi] = 1.0 if th_high <= e else 0.0
        if th_high <= e:
            right_above += 1
        wi += 1
        if wi == span:
            wi = 0
        if moved >= 0.5:
            right_above -= 1

        if right_above < loud_need:
            latched = False
        elif latched or not armed_cur or left_below < quiet_need:
            pass
        else:
            slot = wi + hold_n
            if slot >= span:
                slot -= span
            boundary_i = None
            for age in range(hold_n):
                if float(vote_ring[slot]) >= 0.5:
                    boundary_i = k - hold_n + 1 + age
                    break
                slot += 1
                if slot == span:
                    slot = 0
            if boundary_i is not None and boundary_i != -1:
                beat_time_s = global_time_s + ieee_div(float(boundary_i), sample_rate_hz)
                if not has_last or beat_time_s - last_s >= min_sep_s:
                    beats.append(boundary_i)
                    has_last = True
                    last_s = beat_time_s
                    latched = True
                    armed_cur = False
                elif e >= th_low:
                    armed_cur = False
        if not armed_cur and e <= th_low:
            armed_cur = True
        prev = e
    vote_state[0] = float(wi)
    vote_state[1] = float(left_below)
    vote_state[2] = float(right_above)
    vote_state[3] = 1.0 if latched else 0.0
    return _result(beats, prev, armed_cur, has_last, last_s)

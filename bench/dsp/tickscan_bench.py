#!/usr/bin/env python3
"""Speed of the compiled beat-detection kernels beside a plain Python and a NumPy-vectorised version.

Run with the build tree's module on the path (the build writes a wrapper that does it):
    build/bench/dsp/tickscan_bench [--quick]
Prints samples per second for both kernels, both widths, blocks of 10^3, 10^5 and 10^6 samples with
sparse and dense beats, and the per-call time for blocks of 0, 48 and 480 samples. Every faster
version is checked against the compiled result before it is timed.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "dsp"))  # the plain reference lives with the tests

import tickscan_reference as reference  # noqa: E402
from orvane.dsp import _tickscan  # noqa: E402

RATE = 48000.0
HOLD_N = 48  # 1 ms windows at 48 kHz
TH_HIGH, TH_LOW, MIN_SEP = 0.5, 0.25, 0.002
PATTERNS = {"sparse": (4800, 240), "dense": (128, 48)}  # (period, loud samples) in samples


# ---------------------------------------------------------------- NumPy-vectorised versions

def core_numpy(env, th_high, th_low, pre_samples, post_samples, min_sep_s, sample_rate_hz, global_time_s,
               prev_env, armed, has_last_beat, last_beat_s):
    """Crossings and re-arm points found with array operations; only crossings are walked in Python."""
    e = np.asarray(env, dtype=np.float64)
    has_last, last_s = bool(has_last_beat), float(last_beat_s)
    if len(e) == 0:
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty.copy(), np.zeros(0), float(prev_env), bool(armed), has_last, last_s
    prevs = np.concatenate(([prev_env], e[:-1]))
    cand = np.flatnonzero((prevs < th_high) & (th_high <= e))
    times = global_time_s + cand.astype(np.float64) / sample_rate_hz
    rearm = np.flatnonzero(e <= th_low)
    disarmed_at = None if armed else -1  # sample of the last disarm, re-armed by any later low sample
    beats = []
    for i, k in enumerate(cand):
        if disarmed_at is not None:
            j = np.searchsorted(rearm, disarmed_at)
            if j < len(rearm) and rearm[j] < k:
                disarmed_at = None
            else:
                continue
        t = times[i]
        if not has_last or t - last_s >= min_sep_s:
            beats.append(k)
            has_last, last_s, disarmed_at = True, float(t), k
        elif e[k] >= th_low:
            disarmed_at = k
    armed_end = disarmed_at is None or np.searchsorted(rearm, disarmed_at) < len(rearm)
    cross = np.array(beats, dtype=np.int64)
    return cross, cross.copy(), np.zeros(len(beats)), float(e[-1]), bool(armed_end), has_last, last_s


def hold_numpy(env, th_high, th_low, pre_samples, post_samples, min_sep_s, sample_rate_hz, global_time_s,
               prev_env, armed, has_last_beat, last_beat_s, hold_n, vote_ring, vote_state):
    """Window counts from a running sum over ring history plus block votes; candidates walked in Python.

    Takes rings of whole votes (0.0 and 1.0), as the kernel itself writes them.
    """
    e = np.asarray(env, dtype=np.float64)
    n, h = len(e), int(hold_n)
    span, quiet_need, loud_need = 2 * h, (h + 1) // 2, (h + 3) // 4
    wi0, lb0, ra0 = (int(x) for x in vote_state[:3])
    latched0 = vote_state[3] != 0.0
    history = np.concatenate((vote_ring[wi0:span], vote_ring[:wi0]))
    seq = np.concatenate((history >= 0.5, th_high <= e)).astype(np.int64)
    csum = np.concatenate(([0], np.cumsum(seq)))
    k = np.arange(n)
    loud_newer = csum[k + 1 + span] - csum[k + 1 + h]
    quiet_older = h - (csum[k + 1 + h] - csum[k + 1])
    lb = lb0 - (h - csum[h]) + quiet_older
    ra = ra0 - (csum[span] - csum[h]) + loud_newer
    ra_ok = ra >= loud_need
    not_ok = np.flatnonzero(~ra_ok)
    cand = np.flatnonzero(ra_ok & (lb >= quiet_need))
    # First loud vote at or after each position of the vote sequence.
    pos = np.where(seq.astype(bool), np.arange(len(seq)), len(seq))
    next_loud = np.minimum.accumulate(pos[::-1])[::-1]
    rearm = np.flatnonzero(e <= th_low)
    has_last, last_s = bool(has_last_beat), float(last_beat_s)
    disarmed_at = None if armed else -1
    latched_at = -1 if latched0 else None
    beats = []
    for kk in cand:
        if latched_at is not None:
            j = np.searchsorted(not_ok, latched_at, side="right")
            if j < len(not_ok) and not_ok[j] < kk:
                latched_at = None
            else:
                continue
        if disarmed_at is not None:
            j = np.searchsorted(rearm, disarmed_at)
            if j < len(rearm) and rearm[j] < kk:
                disarmed_at = None
            else:
                continue
        found = next_loud[kk + 1 + h]
        if found >= kk + 1 + span:
            continue
        b = int(found) - span
        if b == -1:
            continue
        t = global_time_s + float(b) / sample_rate_hz
        if not has_last or t - last_s >= min_sep_s:
            beats.append(b)
            has_last, last_s, latched_at, disarmed_at = True, t, kk, kk
        elif e[kk] >= th_low:
            disarmed_at = kk
    if latched_at is not None and np.searchsorted(not_ok, latched_at, side="right") < len(not_ok):
        latched_at = None
    armed_end = disarmed_at is None or np.searchsorted(rearm, disarmed_at) < len(rearm)
    wi = (wi0 + n) % span
    last_votes = seq[len(seq) - span:].astype(np.float64)
    vote_ring[(wi + np.arange(span)) % span] = last_votes
    vote_state[:] = (wi, lb[-1] if n else lb0, ra[-1] if n else ra0, 1.0 if latched_at is not None else 0.0)
    cross = np.array(beats, dtype=np.int64)
    prev = float(e[-1]) if n else float(prev_env)
    return cross, cross.copy(), np.zeros(len(beats)), prev, bool(armed_end), has_last, last_s


# ---------------------------------------------------------------- runs

def envelope(n, pattern, dtype, seed=1):
    period, loud = PATTERNS[pattern]
    rng = np.random.default_rng(seed)
    phase = np.arange(n) % period
    base = np.where(phase < loud, 0.6 + 0.4 * rng.random(n), 0.2 * rng.random(n))
    return base.astype(dtype)


def fresh_state():
    ring = np.zeros(2 * HOLD_N)
    state = np.array([0.0, float(HOLD_N), 0.0, 0.0])
    return ring, state


def core_call(fn, env):
    return fn(env, TH_HIGH, TH_LOW, 0, 0, MIN_SEP, RATE, 0.0, 0.0, True, False, 0.0)


def hold_call(fn, env):
    ring, state = fresh_state()
    result = fn(env, TH_HIGH, TH_LOW, 0, 0, MIN_SEP, RATE, 0.0, 0.0, True, False, 0.0, HOLD_N, ring, state)
    return result, ring, state


def same(a, b):
    if isinstance(a, tuple) and len(a) == 3 and isinstance(a[1], np.ndarray):  # hold: (result, ring, state)
        return same(a[0], b[0]) and np.array_equal(a[1], b[1]) and np.array_equal(a[2], b[2])
    return (all(np.array_equal(x, y) for x, y in zip(a[:3], b[:3]))
            and [float(a[3]), bool(a[4]), bool(a[5]), float(a[6])] == [float(b[3]), bool(b[4]), bool(b[5]), float(b[6])])


def best_time(fn, min_total):
    """Best seconds per call over repeated rounds lasting about min_total seconds in all."""
    calls, elapsed = 1, 0.0
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_total / 5 or calls > 10 ** 7:
            break
        calls *= 4
    best = elapsed / calls
    if elapsed >= min_total:  # slow versions: one round is enough
        return best
    for _ in range(4):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def throughput(args):
    """Prints the table; returns {(kernel, width, pattern, n): {"compiled"|"numpy"|"python": ns per sample}}."""
    sizes = [10 ** 3, 10 ** 5, 10 ** 6]
    times = {}
    print("Samples per second (millions) and ns per sample; hold_n = %d at %.0f Hz" % (HOLD_N, RATE))
    print("%-6s %-6s %-7s %8s %7s | %14s | %14s | %14s" % (
        "kernel", "width", "beats", "block", "found", "compiled", "numpy", "python"))
    for kernel, call, vec, ref in (("core", core_call, core_numpy, reference.detect_core),
                                   ("hold", hold_call, hold_numpy, reference.detect_hold)):
        for dtype, width in ((np.float32, "f32"), (np.float64, "f64")):
            for pattern in PATTERNS:
                for n in sizes:
                    env = envelope(n, pattern, dtype)
                    fn = getattr(_tickscan, "detect_" + kernel)
                    want = call(fn, env)
                    found = len((want[0] if kernel == "hold" else want)[0])
                    cells = []
                    row = times.setdefault((kernel, width, pattern, n), {})
                    for name, impl, budget in (("compiled", fn, args.budget), ("numpy", vec, args.budget),
                                               ("python", ref, args.budget)):
                        if impl is ref and n > args.max_reference:
                            cells.append("%14s" % "skipped")
                            continue
                        if impl is not fn and not same(call(impl, env), want):
                            raise SystemExit("%s %s %s %d: %s disagrees with the compiled kernel"
                                             % (kernel, width, pattern, n, impl.__name__))
                        seconds = best_time(lambda: call(impl, env), budget if impl is fn else budget / 2)
                        row[name] = seconds / n * 1e9
                        cells.append("%7.1f %5.2fns" % (n / seconds / 1e6, seconds / n * 1e9))
                    print("%-6s %-6s %-7s %8d %7d | %s" % (kernel, width, pattern, n, found, " | ".join(cells)))
    return times


def paired_times(env, rounds, calls):
    """Best seconds per call of the crossing and the hold kernel, timed in alternating rounds, so that a
    slower spell of the machine falls on both alike."""
    best = {"core": float("inf"), "hold": float("inf")}
    kernels = (("core", _tickscan.detect_core, core_call), ("hold", _tickscan.detect_hold, hold_call))
    for _ in range(rounds):
        for name, fn, call in kernels:
            t0 = time.perf_counter()
            for _ in range(calls):
                call(fn, env)
            best[name] = min(best[name], (time.perf_counter() - t0) / calls)
    return best["core"], best["hold"]


def summary(args):
    """One line per ratio, for the benchmark report."""
    print()
    n = 10 ** 6
    rounds = 10 if args.quick else 30
    for width, dtype in (("f32", np.float32), ("f64", np.float64)):
        for pattern in PATTERNS:
            core, hold = (t / n * 1e9 for t in paired_times(envelope(n, pattern, dtype), rounds, 5))
            print("kernels %s %s: hold/crossing ns-per-sample ratio %.2f (%.2f vs %.2f ns)"
                  % (width, pattern, hold / core, hold, core))


def peer_summary(times):
    for kernel in ("core", "hold"):
        for peer in ("numpy", "python"):
            ratios = [row["compiled"] / row[peer] for (k, _, _, _), row in times.items() if k == kernel and peer in row]
            if ratios:
                print("kernels %s: compiled/%s time ratio %.4f (worst block)" % (kernel, peer, max(ratios)))


def overhead(args):
    print()
    print("Time per call (microseconds), compiled kernels")
    print("%-6s %-6s %10s %10s %10s" % ("kernel", "width", "0", "48", "480"))
    calls = []
    for kernel, call in (("core", core_call), ("hold", hold_call)):
        fn = getattr(_tickscan, "detect_" + kernel)
        for dtype, width in ((np.float32, "f32"), (np.float64, "f64")):
            cells = []
            for n in (0, 48, 480):
                env = envelope(n, "dense", dtype)
                if kernel == "hold":
                    ring, state = fresh_state()
                    rest = (TH_HIGH, TH_LOW, 0, 0, MIN_SEP, RATE, 0.0, 0.0, True, False, 0.0, HOLD_N, ring, state)
                else:
                    rest = (TH_HIGH, TH_LOW, 0, 0, MIN_SEP, RATE, 0.0, 0.0, True, False, 0.0)
                us = best_time(lambda: fn(env, *rest), args.budget) * 1e6
                cells.append("%10.3f" % us)
                calls.append((kernel, width, n, us))
            print("%-6s %-6s %s" % (kernel, width, " ".join(cells)))
    print()
    for kernel, width, n, us in calls:
        print("kernels %s %s: %d-sample call %.3f us (aim: under 2 us)" % (kernel, width, n, us))
    print()
    print("Aims: crossing kernel <= 1 ns/sample on one core, hold kernel within 3x of it, < 2 us per small call.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter timing rounds, no Python run of 10^6")
    parser.add_argument("--max-reference", type=int, default=10 ** 6,
                        help="largest block the plain Python version is timed on (default: all)")
    args = parser.parse_args()
    args.budget = 0.05 if args.quick else 0.3
    if args.quick:
        args.max_reference = min(args.max_reference, 10 ** 5)
    times = throughput(args)
    overhead(args)
    summary(args)
    peer_summary(times)


if __name__ == "__main__":
    main()

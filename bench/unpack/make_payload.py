#!/usr/bin/env python3
"""Writes a payload-like tree for the unpack and tree-copy benchmarks.

Many small files of mixed sizes spread over nested folders, some medium ones, a few large ones and a few
relative links that stay inside the tree; on request also links leading out of it and files with set-id or
group/other-write bits (the tree copy's clean-up removes and clears those; an archive must hold neither). Contents are half random, half text, so the archive compresses
about as a real program tree does. The same seed gives the same tree.
"""
import argparse
import math
import os
import random


def pool_bytes(rng, size):
    # Alternating 4 KiB blocks of random bytes and of repeated words.
    words = b"tick tock beat escapement balance wheel pallet fork amplitude rate error ".split()
    out = bytearray()
    block = 4096
    while len(out) < size:
        if (len(out) // block) % 2 == 0:
            out += rng.randbytes(block)
        else:
            line = b" ".join(rng.choice(words) for _ in range(600))
            out += line[:block]
    return bytes(out[:size])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--mb", type=int, default=300, help="total size aimed at, in MiB")
    ap.add_argument("--large", type=int, default=4, help="number of large files")
    ap.add_argument("--folders", type=int, default=0, help="number of folders (default: files / 20)")
    ap.add_argument("--links", type=int, default=20, help="relative links inside the tree")
    ap.add_argument("--links-out", type=int, default=0, help="links leading out of the tree")
    ap.add_argument("--odd-modes", type=int, default=0, help="files with set-id or group/other-write bits")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    total_goal = args.mb << 20
    large_each = total_goal // 4 // max(args.large, 1)  # a quarter in the large files
    medium_n = max(args.files // 200, 1)
    medium_goal = total_goal // 4
    small_n = args.files - medium_n - args.large
    small_goal = total_goal - large_each * args.large - medium_goal

    # Log-uniform sizes, scaled so each group meets its share.
    def sizes(n, lo, hi, goal):
        raw = [math.exp(rng.uniform(math.log(lo), math.log(hi))) for _ in range(n)]
        k = goal / sum(raw)
        return [max(1, int(s * k)) for s in raw]

    all_sizes = sizes(small_n, 64, 64 * 1024, small_goal) + sizes(medium_n, 128 << 10, 4 << 20, medium_goal)
    all_sizes += [large_each] * args.large
    rng.shuffle(all_sizes)

    pool = pool_bytes(rng, 8 << 20)

    # Folders: a few top folders, each with nested subfolders up to five deep.
    folders = [""]
    for top in ("bin", "lib", "runtime", "share", "plugins"):
        folders.append(top)
    while len(folders) < max(args.folders or args.files // 20, 8):
        parent = rng.choice(folders)
        if parent.count("/") >= 4:
            continue
        folders.append((parent + "/" if parent else "") + "d%04d" % len(folders))
    for f in folders:
        os.makedirs(os.path.join(args.root, f), exist_ok=True)

    files = []
    written = 0
    for i, size in enumerate(all_sizes):
        folder = rng.choice(folders)
        rel = (folder + "/" if folder else "") + "f%05d.%s" % (i, rng.choice(("py", "so", "txt", "dat", "pyc")))
        path = os.path.join(args.root, rel)
        with open(path, "wb") as fh:
            left = size
            while left > 0:
                start = rng.randrange(0, len(pool) - 1)
                chunk = pool[start:start + min(left, len(pool) - start)]
                fh.write(chunk)
                left -= len(chunk)
        os.chmod(path, 0o755 if rel.endswith(".so") else 0o644)
        files.append(rel)
        written += size

    with open(os.path.join(args.root, "orvane-core"), "wb") as fh:
        fh.write(pool[:4096])
    os.chmod(os.path.join(args.root, "orvane-core"), 0o755)

    # A few relative links inside the tree, as shared libraries carry.
    picked = rng.sample(files, min(args.links + args.links_out + args.odd_modes, len(files)))
    inside, out, odd = (picked[:args.links], picked[args.links:args.links + args.links_out],
                        picked[args.links + args.links_out:])
    for rel in inside:
        folder, name = os.path.split(rel)
        os.symlink(name, os.path.join(args.root, folder, name + ".link"))
    for i, rel in enumerate(out):
        # Absolute and climbing targets, some of them dangling.
        depth = rel.count("/") + 1
        target = ("/etc/hostname", "../" * depth + "elsewhere", "/nonexistent/x")[i % 3]
        os.symlink(target, os.path.join(args.root, rel + ".out"))
    for i, rel in enumerate(odd):
        os.chmod(os.path.join(args.root, rel), (0o4755, 0o2755, 0o664, 0o666)[i % 4])

    print("tree: %d files, %d folders, %d links inside, %d out, %d odd modes, %.1f MiB" % (
        len(files) + 1, len(folders), len(inside), len(out), len(odd), written / 2**20))


if __name__ == "__main__":
    main()

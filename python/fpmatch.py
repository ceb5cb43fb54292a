"""Matching of chromaprint fingerprints (the raw 32-bit values `fpcalc -raw` prints, about
8 a second) without comparing every pair.

Candidates come from an inverted index: every value whose hash falls in one quarter of the
hash space (the same quarter for every track, so copies keep their common values) is posted
with its track and position; consecutive repeats within a track are posted once. Postings go
into 256 buckets by hash (small sorts stay in the caches), each bucket is sorted, and the
tracks sharing a value vote for the offset between their positions. A value with more than
MAX_POSTINGS postings keeps the first PER_TRACK of each track (a loop repeated all through
a track and its copies) and votes for nothing when that still leaves too many (silence and
test tones that many tracks share). A pair whose best offset (with its neighbours) collects
MIN_VOTES votes is verified: the bit error rate of the two fingerprints over their overlap,
at the best offset within +-2 positions of the voted one, must be at most MAX_BER, over an
overlap of at least MIN_OVERLAP of the longer fingerprint. Copies measure 0.00-0.08 (re-encodes
at other rates and codecs, seconds trimmed or padded with silence); different recordings
measure 0.40-0.50.

The work grows with the number of postings (linear in the library; the bucket sorts add a
logarithm) plus the number of shared values (the copies), never with the number of pairs.
"""
from __future__ import annotations

from array import array
from collections import Counter, defaultdict

ITEMS_PER_SEC = 11025 / 1365.33  # chromaprint's default: 4096-sample frames, 1/3 hop
MAX_POSTINGS = 64
PER_TRACK = 4
MIN_VOTES = 4
MAX_BER = 0.15
MIN_OVERLAP = 0.8
_HASH = 0x9E3779B1
_MASK32 = 0xFFFFFFFF
_BUCKETS = 256
_MAX_POS = 0xFFFF

try:
    _popcount = int.bit_count  # Python 3.10+

    def popcount(x):
        return _popcount(x)
except AttributeError:  # pragma: no cover - Python 3.9
    def popcount(x):
        return bin(x).count("1")


def ber(a, b, delta):
    """Bit error rate of a[i] against b[i + delta] over the overlap, and the overlap length."""
    start = max(0, -delta)
    end = min(len(a), len(b) - delta)
    n = end - start
    if n <= 0:
        return 1.0, 0
    errors = 0
    for i in range(start, end):
        errors += popcount(a[i] ^ b[i + delta])
    return errors / (32.0 * n), n


def best_ber(a, b, delta, spread=2):
    """The lowest bit error rate within `spread` positions of `delta`: (ber, overlap, delta)."""
    best = (1.0, 0, delta)
    for d in range(delta - spread, delta + spread + 1):
        e, n = ber(a, b, d)
        if n and e < best[0]:
            best = (e, n, d)
    return best


def _postings(fingerprints, wide, progress=None):
    """Sampled postings of every fingerprint, split into buckets by hash (tuples when `wide`,
    more tracks than 16 bits number, else packed into 64-bit integers)."""
    buckets = [([] if wide else array("Q")) for _ in range(_BUCKETS)]
    for t, fp in enumerate(fingerprints):
        prev = None
        for p, v in enumerate(fp[:_MAX_POS + 1]):
            if v == prev:
                continue
            prev = v
            h = (v * _HASH) & _MASK32
            if h & 3:
                continue
            buckets[h >> 24].append((v << 32) | (t << 16) | p if not wide else (v, t, p))
        if progress is not None:
            progress(t + 1)
    return buckets


def _votes(bucket, wide):
    """Counter of (track a, track b, offset) for the values shared in one bucket."""
    votes = Counter()
    if not bucket:
        return votes
    entries = sorted(bucket)
    if wide:
        keys = [e[0] for e in entries]
        posts_of = lambda run: [(e[1], e[2]) for e in run]  # noqa: E731
    else:
        keys = [e >> 32 for e in entries]
        posts_of = lambda run: [((e >> 16) & 0xFFFF, e & 0xFFFF) for e in run]  # noqa: E731
    # Most values occur once; only the runs of equal values are looked at.
    repeats = [i for i in range(1, len(keys)) if keys[i] == keys[i - 1]]
    pairs = []

    def flush(first, last):
        posts = posts_of(entries[first:last + 1])  # in track order, then position
        if len(posts) > MAX_POSTINGS:
            # A loop repeated all through a few copies counts a few times a track; a value
            # that many tracks share (silence) still votes for nothing.
            kept, seen = [], Counter()
            for t, p in posts:
                seen[t] += 1
                if seen[t] <= PER_TRACK:
                    kept.append((t, p))
            if len(kept) > MAX_POSTINGS:
                return
            posts = kept
        for i in range(len(posts)):
            ti, pi = posts[i]
            for j in range(i + 1, len(posts)):
                tj, pj = posts[j]
                if ti != tj:
                    pairs.append((ti, tj, pj - pi) if ti < tj else (tj, ti, pi - pj))

    first = last = None
    for i in repeats:
        if last is None or i - 1 != last:
            if first is not None:
                flush(first, last)
            first = i - 1
        last = i
    if first is not None:
        flush(first, last)
    votes.update(pairs)
    return votes


def candidate_pairs(fingerprints, progress=None):
    """{(a, b): best offset} for the pairs sharing enough aligned values (a < b)."""
    total = len(fingerprints)
    wide = total > 0xFFFF
    buckets = _postings(fingerprints, wide, progress and (lambda n: progress("index", n, total)))
    per_pair = defaultdict(dict)
    for i, bucket in enumerate(buckets):
        for (a, b, d), n in _votes(bucket, wide).items():
            per_pair[(a, b)][d] = per_pair[(a, b)].get(d, 0) + n
        buckets[i] = None
        if progress is not None:
            progress("vote", i + 1, _BUCKETS)
    pairs = {}
    for pair, offsets in per_pair.items():
        best_d, best_n = None, 0
        for d in offsets:
            n = offsets[d] + offsets.get(d - 1, 0) + offsets.get(d + 1, 0)
            if n > best_n:
                best_d, best_n = d, n
        if best_n >= MIN_VOTES:
            pairs[pair] = best_d
    return pairs


def align(a, b, tries=3):
    """(bit error rate, offset of b against a) at the best of the most voted offsets, or None
    when the two share no values. Looped material shares values at several offsets, so the
    few offsets with the most votes are all measured."""
    where = {}
    for p, v in enumerate(a):
        posts = where.setdefault(v, [])
        if len(posts) < 8:
            posts.append(p)
    votes = Counter()
    for q, v in enumerate(b):
        for p in where.get(v, ()):
            votes[q - p] += 1
    best = None
    for d, _n in votes.most_common(tries):
        e, n, d2 = best_ber(a, b, d)
        if n and (best is None or e < best[0]):
            best = (e, d2)
    return best


def verify(a, b, delta):
    """(is a copy, bit error rate, offset) for two fingerprints at a voted offset."""
    e, n, d = best_ber(a, b, delta)
    # Copies line up over (nearly) all of both; two tracks that only share a long section
    # (a track inside a longer mix, two mixes with one part in common) are not copies.
    longer = max(len(a), len(b))
    ok = longer > 0 and n >= MIN_OVERLAP * longer and e <= MAX_BER
    return ok, e, d


def match(fingerprints, progress=None):
    """Verified copies: {(a, b): (bit error rate, offset of b against a)}."""
    found = {}
    pairs = candidate_pairs(fingerprints, progress)
    for i, ((a, b), d) in enumerate(sorted(pairs.items())):
        ok, e, d2 = verify(fingerprints[a], fingerprints[b], d)
        if ok:
            found[(a, b)] = (e, d2)
        if progress is not None:
            progress("verify", i + 1, len(pairs))
    return found

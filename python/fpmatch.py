"""Matching of chromaprint fingerprints (the raw 32-bit values `fpcalc -raw` prints, about
8 a second) without comparing every pair.

Candidates come from an inverted index: every value whose two low bits are zero (one quarter
of the values, the same quarter for every track, so copies keep their common values) is posted
with its track and position; consecutive repeats within a track are posted once. Postings go
into 64 buckets by the values' top bits (a bucket's sort stays small), and each is sorted and
kept only as its runs of values that two or more tracks share. A value with more than
MAX_POSTINGS postings keeps the first PER_TRACK of each track (a loop repeated all through
a track and its copies) and is dropped when that still leaves too many (silence and test
tones that many tracks share).

The votes are then gathered one track at a time: for each shared value of the track, every
later track holding it votes for the offset between their positions; the best offset of each
later track (with its neighbours) that collects MIN_VOTES votes makes a candidate pair, and
the track's other votes are dropped before the next track. Memory is the index (the shared
values' postings), never a vote for every pair and offset: on a large library many pairs
of different recordings share a value or two by chance.

A candidate pair is verified: the bit error rate of the two fingerprints over their overlap,
at the best offset within +-2 positions of the voted one, must be at most MAX_BER, over an
overlap of at least MIN_OVERLAP of the longer fingerprint. Copies measure 0.00-0.08 (re-encodes
at other rates and codecs, seconds trimmed or padded with silence); different recordings
measure 0.40-0.50.

The work grows with the number of postings (linear in the library; the bucket sorts add a
logarithm) plus the number of values shared by chance or by copies.
"""
from __future__ import annotations

import operator
import sys
from array import array
from bisect import bisect_left
from collections import Counter
from itertools import compress, count, islice, repeat

ITEMS_PER_SEC = 11025 / 1365.33  # chromaprint's default: 4096-sample frames, 1/3 hop
MAX_POSTINGS = 64
PER_TRACK = 4
MIN_VOTES = 4
MAX_BER = 0.15
MIN_OVERLAP = 0.8
_BUCKETS = 64
_MAX_POS = 0xFFFF

try:
    _popcount = int.bit_count  # Python 3.10+

    def popcount(x):
        return _popcount(x)
except AttributeError:  # pragma: no cover - Python 3.9
    def popcount(x):
        return bin(x).count("1")


def _as_array(fp):
    return fp if isinstance(fp, array) and fp.typecode == "I" else array("I", fp)


def ber(a, b, delta):
    """Bit error rate of a[i] against b[i + delta] over the overlap, and the overlap length."""
    start = max(0, -delta)
    end = min(len(a), len(b) - delta)
    n = end - start
    if n <= 0:
        return 1.0, 0
    # The overlaps as two long integers: one XOR and one count of bits for all of them.
    x = int.from_bytes(_as_array(a)[start:end].tobytes(), "little")
    y = int.from_bytes(_as_array(b)[start + delta:end + delta].tobytes(), "little")
    return popcount(x ^ y) / (32.0 * n), n


def best_ber(a, b, delta, spread=2):
    """The lowest bit error rate within `spread` positions of `delta`: (ber, overlap, delta)."""
    best = (1.0, 0, delta)
    for d in range(delta - spread, delta + spread + 1):
        e, n = ber(a, b, d)
        if n and e < best[0]:
            best = (e, n, d)
    return best


# The sampled quarter is found from the low byte of each value, for a whole fingerprint at once.
_SAMPLED = bytes(int(not b & 3) for b in range(256))
_LOW_BYTE = 0 if sys.byteorder == "little" else 3
_BUCKET_SHIFT = 32 - (_BUCKETS.bit_length() - 1)  # a bucket holds the values of equal top bits


def _postings(fingerprints, wide, progress=None):
    """Sampled postings of every fingerprint, split into buckets by the values' top bits
    (tuples when `wide`, more tracks than 16 bits number, else packed into 64-bit integers
    value << 32 | track << 16 | position). Consecutive repeats within a track are posted
    here and dropped when the runs are read."""
    buckets = [([] if wide else array("Q")) for _ in range(_BUCKETS)]
    bounds = [k << (_BUCKET_SHIFT + 32) for k in range(1, _BUCKETS)]
    for t, fp in enumerate(fingerprints):
        fp = _as_array(fp[:_MAX_POS + 1])
        sampled = fp.tobytes()[_LOW_BYTE::4].translate(_SAMPLED)
        values = array("I", compress(fp, sampled))
        if wide:
            for v, p in zip(values, compress(range(len(fp)), sampled)):
                buckets[v >> _BUCKET_SHIFT].append((v, t, p))
        else:
            # The packed postings built from the bytes: the low and high halves of each.
            places = array("I", compress(range(t << 16, (t << 16) + len(fp)), sampled))
            halves = array("I", bytes(8 * len(values)))
            low, high = (places, values) if sys.byteorder == "little" else (values, places)
            halves[0::2], halves[1::2] = low, high
            entries = array("Q")
            entries.frombytes(halves.tobytes())
            entries = sorted(entries)
            lo = 0
            for k, bound in enumerate(bounds):
                hi = bisect_left(entries, bound, lo)
                buckets[k].extend(entries[lo:hi])
                lo = hi
            buckets[-1].extend(entries[lo:])
        if progress is not None:
            progress(t + 1)
    return buckets


_OFF = _MAX_POS + 1  # added to an offset to store it in 17 bits
_SMALL_RUN = 3  # a run of up to this many postings votes at once: as few votes as postings


def _pair_vote(ta, pa, tb, pb):
    """One vote packed into an integer: track a, track b (a < b) and the offset pb - pa."""
    return (ta << 40) | (tb << 17) | (pb - pa + _OFF)


def _shared_runs(bucket, wide, runs, starts, small):
    """Reads one bucket's values that two or more tracks share. A run of up to _SMALL_RUN
    postings (nearly every value shared by chance) adds its pair votes to `small`; a longer
    one goes to `runs` (postings track << 16 | position), `starts` saying where it ends."""
    if not bucket:
        return
    entries = sorted(bucket)
    if wide:
        keys = [e[0] for e in entries]
        posts_of = lambda run: [(e[1], e[2]) for e in run]  # noqa: E731
    else:
        keys = list(map(operator.rshift, entries, repeat(32)))
        posts_of = lambda run: [((e >> 16) & 0xFFFF, e & 0xFFFF) for e in run]  # noqa: E731
    # Most values occur once; only the runs of equal values are looked at.
    repeats = list(compress(count(1), map(operator.eq, keys, islice(keys, 1, None))))

    def flush(first, last):
        posts = posts_of(entries[first:last + 1])  # in track order, then position
        if posts[0][0] == posts[-1][0]:
            return  # repeats within one track only
        # A value held over consecutive positions is posted once, at the first.
        posts = [tp for tp, prev in zip(posts, [None] + posts)
                 if prev is None or prev[0] != tp[0] or prev[1] != tp[1] - 1]
        if len(posts) <= _SMALL_RUN:
            for i in range(len(posts)):
                ti, pi = posts[i]
                for tj, pj in posts[i + 1:]:
                    if ti != tj:
                        small.append(_pair_vote(ti, pi, tj, pj))
            return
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
        runs.extend((t << 16) | p for t, p in posts)
        starts.append(len(runs))

    if not wide:
        # Nearly every shared value is shared by two postings: those vote here at once.
        longer = []
        vote = small.append
        for i, before, after in zip(repeats, [-2] + repeats, repeats[1:] + [-2]):
            if before == i - 1 or after == i + 1:
                longer.append(i)
                continue
            e, f = entries[i - 1], entries[i]
            ta, tb = (e >> 16) & 0xFFFF, (f >> 16) & 0xFFFF
            if ta != tb:
                vote((ta << 40) | (tb << 17) | ((f & 0xFFFF) - (e & 0xFFFF) + _OFF))
        repeats = longer
    first = last = None
    for i in repeats:
        if last is None or i - 1 != last:
            if first is not None:
                flush(first, last)
            first = i - 1
        last = i
    if first is not None:
        flush(first, last)


def _runs_by_track(runs, starts, total):
    """For every track the runs it has postings in: (offsets, run numbers), the runs of track
    t being run numbers[offsets[t]:offsets[t + 1]] (a track posted twice in a run lists it
    twice)."""
    counts = array("Q", bytes(8 * (total + 1)))
    begin = 0
    for end in starts:
        for k in range(begin, end):
            counts[(runs[k] >> 16) + 1] += 1
        begin = end
    for t in range(total):
        counts[t + 1] += counts[t]
    offsets = array("Q", counts)
    member = array("Q", bytes(8 * len(runs)))
    begin = 0
    for r, end in enumerate(starts):
        for k in range(begin, end):
            t = runs[k] >> 16
            member[counts[t]] = r
            counts[t] += 1
        begin = end
    return offsets, member


def _best_offset(votes):
    """(votes, offset) of the offset that collects the most votes with its neighbours."""
    best_n, best_d = 0, None
    for d in votes:
        n = votes[d] + votes.get(d - 1, 0) + votes.get(d + 1, 0)
        if n > best_n:
            best_n, best_d = n, d
    return best_n, best_d


def candidate_pairs(fingerprints, progress=None):
    """{(a, b): best offset} for the pairs sharing enough aligned values (a < b).

    Values shared by two or three postings (by chance, or by copies) vote at once, packed
    into one integer a vote, as few votes as postings; the votes are sorted, and only a pair
    with MIN_VOTES of them is looked at. Longer runs are read one track at a time: a track's
    votes against every later track it shares them with, its candidates kept and the rest
    dropped before the next track. Nothing held grows with the number of pairs."""
    total = len(fingerprints)
    if total >= 1 << 23:
        raise ValueError("too many fingerprints to match (%d)" % total)
    wide = total > 0xFFFF
    buckets = _postings(fingerprints, wide, progress and (lambda n: progress("index", n, total)))
    runs, starts, small = array("Q"), array("Q"), array("Q")
    for i, bucket in enumerate(buckets):
        _shared_runs(bucket, wide, runs, starts, small)
        buckets[i] = None
        if progress is not None:
            progress("sort", i + 1, _BUCKETS)
    del buckets
    small = sorted(small)
    pair_of = operator.rshift
    # A pair whose first and fourth vote are the same pair has at least MIN_VOTES votes.
    enough = {small[i] >> 17 for i in compress(count(), map(
        operator.eq, map(pair_of, small, repeat(17)),
        map(pair_of, islice(small, MIN_VOTES - 1, None), repeat(17))))}

    def small_votes(pair, votes):
        lo = bisect_left(small, pair << 17)
        hi = bisect_left(small, (pair + 1) << 17, lo)
        for v in small[lo:hi]:
            d = (v & 0x1FFFF) - _OFF
            votes[d] = votes.get(d, 0) + 1

    pairs = {}
    offsets, member = _runs_by_track(runs, starts, total)
    for a in range(total):
        if offsets[a] == offsets[a + 1]:
            continue
        votes = {}
        seen = set()
        for k in range(offsets[a], offsets[a + 1]):
            r = member[k]
            if r in seen:
                continue  # a track posted twice in a run lists the run twice
            seen.add(r)
            posts = runs[starts[r - 1] if r else 0:starts[r]]
            mine = [e & 0xFFFF for e in posts if e >> 16 == a]
            for e in posts:
                t = e >> 16
                if t > a:
                    q = e & 0xFFFF
                    per = votes.setdefault(t, {})
                    for p in mine:
                        per[q - p] = per.get(q - p, 0) + 1
        for t, per in votes.items():
            pair = (a << 23) | t
            small_votes(pair, per)
            enough.discard(pair)
            n, d = _best_offset(per)
            if n >= MIN_VOTES:
                pairs[(a, t)] = d
        if progress is not None and a % 256 == 255:
            progress("vote", a + 1, total)
    for pair in enough:  # the pairs with small votes only
        per = {}
        small_votes(pair, per)
        n, d = _best_offset(per)
        if n >= MIN_VOTES:
            pairs[(pair >> 23, pair & 0x7FFFFF)] = d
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

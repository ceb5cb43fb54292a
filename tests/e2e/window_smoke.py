#!/usr/bin/env python3
"""Window smoke test: the real `tracklume` binary and its real web view under Xvfb,
driven through WebKitWebDriver (webkit2gtk-driver). Standard library only.

    window_smoke.py --binary build/dev/tracklume --screenshot build/dev/window-smoke.png

The app is started by the driver with --test-hooks (automation allowed, the test
operations "test:emit" and "test:opened_urls", opened URLs recorded instead of launched).
It checks: the start page loads from the asset table; a command answers through the
bridge and its answer lands in the DOM; the exact texts for an unknown
command and a missing argument; an event emitted from a worker thread reaches a listener;
route lookups and content types; a local file below ~/Library/Pioneer/rekordbox loads and
files outside it (directly, by a symbolic link, by an encoded "..") do not; a shell
operation outside the permissions is refused; a "_blank" link opens once; the window's
size, minimum size and title; large answers and page changes; the Library of an
18,652-track collection scrolled to its last row still draws its column headers (read
from a snapshot of the window); a cancelled analysis run reads as cancelled; every page at
1024 x 720 and 1440 x 900 with nothing cut or covered (snapshots in window-pages/); the log
file; then saves a screenshot.
"""
import argparse
import base64
import json
import os
import shutil
import sys
import tempfile
import time

from window_harness import Window, check, window_env, FAILURES, PASSED

STRESS_TRACKS = 3318


def seed_library(db_path, n):
    """Rows as an import leaves them, with the long paths and tags of a real collection."""
    import sqlite3
    con = sqlite3.connect(db_path, timeout=30)
    genres = ["Techno", "House", "Deep House", "Drum & Bass", "Disco", "Ambient"]
    flags = ['[]', '["clipping"]', '["low_bitrate","short_clip"]',
             '["clipping_risk","very_hot","low_loudness","truncated_3min","suspect_truncated","low_bitrate"]']
    rows = []
    for i in range(n):
        folder = f"/Users/dj/Music/Collection/{genres[i % 6]}/Label Nummer {i % 97}/Release {i // 7} (Remastered)"
        rows.append((f"t{i:05d}", f"Track {i} — Rivière Extended Vocal Mix", f"Artist {i % 211} & Friend {i % 13}",
                     f"Album Title {i % 401}", genres[i % 6], f"Label {i % 97}", 120 + (i % 60) * 0.5,
                     f"{i % 12 + 1}A", (i % 6) * 51, 300 + i % 200, 320, 44100, 9_000_000 + i,
                     f"{folder}/{i:05d} - Artist {i % 211} - Track {i}.mp3", f"{i:05d}.mp3",
                     '["warmup","peak time","vocal"]', flags[i % 4],
                     "2026-01-01T00:00:00Z" if i % 3 else None))
    con.executemany(
        "INSERT INTO tracks (id, title, artist, album, genre, label, bpm, key, rating, length_sec,"
        " bitrate_kbps, sample_rate, filesize_bytes, path, filename, my_tags, quality_flags, analyzed_at)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.commit()
    con.close()


def stress_bridge(d, db_path):
    """Many large answers and page changes in the real window: answers are built in the
    page message's own JavaScript context, and WebKit's reply objects are released on the
    main thread, or the web view crashes within a minute of use like this."""
    seed_library(db_path, STRESS_TRACKS)
    alive = True
    try:
        r = d.run_async("""
            const b = window.__TRACKLUME__;
            const limits = [8, 25, 60, 150, 300];
            const sizes = [];
            let wrong = [];
            for (let round = 0; round < 20; round++) {
              const calls = [];
              for (let k = 0; k < 12; k++) {
                const limit = limits[(round + k) % limits.length];
                const offset = ((round * 12 + k) * 37) % 3000;
                calls.push(b.invoke("get_tracks", {query: {limit, offset, sort: "title", dir: "asc"}})
                  .then((v) => {
                    sizes.push(JSON.stringify(v).length);
                    const want = Math.min(limit, arguments[0] - offset);
                    if (v.total !== arguments[0] || v.tracks.length !== want) wrong.push([limit, offset, v.total, v.tracks.length]);
                  }));
              }
              await Promise.all(calls);
            }
            const full = await b.invoke("get_tracks", {query: {limit: 5000}});
            sizes.push(JSON.stringify(full).length);
            return {sizes, wrong, full: full.tracks.length};""", STRESS_TRACKS)
        v = r.get("v") or {}
        sizes = v.get("sizes", [])
        in_range = [n for n in sizes if 2_000 <= n <= 200_000]
        check(r["ok"] and not v.get("wrong") and v.get("full") == STRESS_TRACKS and len(sizes) == 241,
              "241 get_tracks calls answered with the right rows", {k: v.get(k) for k in ("wrong", "full")} or r)
        check(len(in_range) >= 200, f"at least 200 answers of 2-200 KB (largest {max(sizes, default=0)} bytes)",
              len(in_range))

        def click(selector):
            el = d.s("POST", "/element", {"using": "css selector", "value": selector})
            d.s("POST", f"/element/{list(el.values())[0]}/click", {})

        def wait_for(script, what, tries=200):
            for _ in range(tries):
                if d.run(script):
                    return True
                time.sleep(0.05)
            check(False, what)
            return False

        library_ready = ("return /3[,.\u202f\u00a0]?318 tracks/.test(document.body.innerText)"
                         " && document.querySelectorAll('[data-track-id]').length > 0;")
        changes = 0
        for _ in range(12):
            click('nav a[href="/library"]')
            if not wait_for(library_ready, "the Library lists the seeded tracks"):
                break
            click('nav a[href="/"]')
            if not wait_for("return location.pathname === '/' && !!document.querySelector('h1');",
                            "back on the Dashboard"):
                break
            changes += 2
        check(changes == 24, "24 page changes between Dashboard and Library", changes)

        click('nav a[href="/library"]')
        wait_for(library_ready, "the Library lists the seeded tracks again")
        sorts = 0
        for i in range(32):
            title = ["Title", "Artist", "BPM", "★", "Plays"][i % 5]
            before = d.run("return document.querySelector('[data-track-id]')?.dataset.trackId;")
            d.run("""for (const th of document.querySelectorAll('thead th'))
                       if (th.textContent.replace(/[↑↓]/g, '').trim() === arguments[0]) { th.click(); break; }""",
                  title)
            if wait_for("return document.querySelector('thead th[aria-sort]')?.textContent.startsWith(arguments[0]);"
                        .replace("arguments[0]", json.dumps(title)), f"sorted by {title}"):
                sorts += 1
            del before
        check(sorts == 32, "32 clicks on sort headers", sorts)
        time.sleep(1)
        r = d.run_async('return (await window.__TRACKLUME__.invoke("get_stats", {})).counts.tracks;')
        check(r == {"ok": True, "v": STRESS_TRACKS}, "the window still answers after the stress", r)
        click('nav a[href="/"]')
        wait_for("return location.pathname === '/';", "back on the Dashboard for the screenshots")
    except (RuntimeError, OSError) as e:
        alive = False
        check(False, "the window survived large answers and page changes", str(e)[:500])
    return alive


def read_png(path, max_rows=None):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG, as GdkPixbuf
    saves it; only the first `max_rows` rows when given."""
    import struct
    import zlib
    data = open(path, "rb").read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6) or body[12] != 0:
                raise ValueError(f"unexpected PNG format {depth}/{colour}/{body[12]}")
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(min(height, max_rows or height)):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


LONG_LIBRARY = 18652


def snapshot(d, path):
    """The window as the X server shows it, saved to `path`."""
    r = d.run_async('return await window.__TRACKLUME__.__shell("test:snapshot", {path: arguments[0]});',
                    os.path.abspath(path))
    return r.get("ok") and os.path.isfile(path)


def header_band(d, path):
    """Pixels of the Library's column header row where the page says it is, read from a
    snapshot of the window: (pixels, the header's box)."""
    box = d.run("""const th = [...document.querySelectorAll('[data-track-head] th')];
                   const a = th[0].getBoundingClientRect(), b = th[th.length - 1].getBoundingClientRect();
                   return [Math.round(a.left), Math.round(a.top), Math.round(b.right), Math.round(a.bottom)];""")
    if not snapshot(d, path):
        return None, box
    left, top, right, bottom = box
    _, _, rows = read_png(path, bottom)
    return [rows[y][x] for y in range(top + 2, bottom - 2) for x in range(left + 2, right - 2)], box


def long_library_header(d, db_path, shots):
    """The Library of an 18,652-track collection scrolled to its last row: the column
    headers are still drawn at the top of the main area."""
    import sqlite3
    con = sqlite3.connect(db_path, timeout=30)
    have = con.execute("SELECT count(*) FROM tracks").fetchone()[0]
    con.close()
    seed_more(db_path, have, LONG_LIBRARY)
    d.s("POST", "/window/rect", {"width": 1400, "height": 900})
    el = d.s("POST", "/element", {"using": "css selector", "value": 'nav a[href="/library"]'})
    d.s("POST", f"/element/{list(el.values())[0]}/click", {})
    for _ in range(300):
        if d.run("return /18[,.\u202f\u00a0]?652 tracks · showing first 5[,.\u202f\u00a0]?000\\./"
                 ".test(document.querySelector('header p')?.textContent ?? '')"
                 " && document.querySelectorAll('[data-track-id]').length > 0;"):
            break
        time.sleep(0.05)
    else:
        check(False, "the Library shows the first 5,000 of 18,652 tracks")
        return
    # Far enough down for the header to be pinned, near the top: the reference.
    d.run("document.querySelector('main').scrollTo(0, 3000);")
    time.sleep(0.8)
    ref, ref_box = header_band(d, os.path.join(shots, "library-header-near.png"))
    # The last of the 5,000 rows.
    d.run("const m = document.querySelector('main'); m.scrollTo(0, m.scrollHeight);")
    for _ in range(100):
        if d.run("return !!document.querySelector('[data-track-id]') && [...document.querySelectorAll('[data-track-id]')]"
                 ".some((r) => r.getBoundingClientRect().bottom > document.querySelector('main').clientHeight - 60);"):
            break
        time.sleep(0.05)
    time.sleep(0.8)
    state = d.run("""const m = document.querySelector('main');
                     const th = document.querySelector('[data-track-head] th').getBoundingClientRect();
                     const hit = document.elementFromPoint(th.left + 8, th.top + th.height / 2);
                     return {scrolled: Math.round(m.scrollTop), end: m.scrollTop + m.clientHeight >= m.scrollHeight - 2,
                             offset: Math.round(th.top - m.getBoundingClientRect().top), onTop: !!hit?.closest('th')};""")
    check(state["end"] and state["scrolled"] > 150_000, "the Library scrolled to its last row", state)
    check(state["offset"] == 0 and state["onTop"], "the column headers are at the top of the list at its end", state)
    end, end_box = header_band(d, os.path.join(shots, "library-header-end.png"))
    if ref is None or end is None:
        check(False, "snapshots of the window for the header row")
        return
    same = sum(1 for a, b in zip(ref, end) if max(abs(a[i] - b[i]) for i in range(3)) <= 24)
    text = sum(1 for p in end if max(p) > 90)  # the headers' muted text on the dark card
    check(ref_box == end_box and ref and same >= 0.97 * len(ref) and text > 200,
          f"the header row is drawn at the end of {state['scrolled']} px of rows",
          {"same": same, "of": len(ref), "text": text, "boxes": [ref_box, end_box]})


def seed_more(db_path, start, n):
    """Tracks `start` … `n - 1` as seed_library makes them."""
    import sqlite3
    con = sqlite3.connect(db_path, timeout=30)
    genres = ["Techno", "House", "Deep House", "Drum & Bass", "Disco", "Ambient"]
    rows = []
    for i in range(start, n):
        folder = f"/Users/dj/Music/Collection/{genres[i % 6]}/Label Nummer {i % 97}/Release {i // 7} (Remastered)"
        rows.append((f"t{i:05d}", f"Track {i} — Rivière Extended Vocal Mix", f"Artist {i % 211} & Friend {i % 13}",
                     genres[i % 6], 120 + (i % 60) * 0.5, f"{i % 12 + 1}A", (i % 6) * 51, 300 + i % 200, 320,
                     f"{folder}/{i:05d} - Track {i}.mp3", "[]", "2026-01-01T00:00:00Z" if i % 3 else None))
    con.executemany(
        "INSERT INTO tracks (id, title, artist, genre, bpm, key, rating, length_sec, bitrate_kbps, path,"
        " quality_flags, analyzed_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.commit()
    con.close()


SLOW_ANALYZER = """import json, sys, time
req = json.load(sys.stdin)
for t in req['tracks']:
    time.sleep(0.3)
    print(json.dumps({'id': t['id'], 'ok': True,
                      'result': {'codec': 'mp3', 'bit_rate_kbps': 320, 'integrated_lufs': -9.0, 'flags': []}}), flush=True)
print(json.dumps({'done': True}), flush=True)
"""


def install_slow_analyzer(project):
    """An analyser script that takes 0.3 s a track, so that a run can be cancelled."""
    py = os.path.join(project, "python")
    os.makedirs(os.path.join(py, ".venv", "bin"), exist_ok=True)
    shim = os.path.join(py, ".venv", "bin", "python")
    with open(shim, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
    os.chmod(shim, 0o755)
    with open(os.path.join(py, "audio_analyzer.py"), "w") as f:
        f.write(SLOW_ANALYZER)


def button(d, label):
    return d.s("POST", "/element", {"using": "xpath", "value": f"//main//button[normalize-space()='{label}']"})


def wait_js(d, script, tries=300):
    for _ in range(tries):
        if d.run(script):
            return True
        time.sleep(0.05)
    return False


def cancelled_scan(d, shots):
    """A run cancelled from the Scans page reads as cancelled, in muted text, not as Done."""
    el = d.s("POST", "/element", {"using": "css selector", "value": 'nav a[href="/scans"]'})
    d.s("POST", f"/element/{list(el.values())[0]}/click", {})
    if not wait_js(d, "return [...document.querySelectorAll('main button')].some((b) => b.textContent === 'Scan everything');"):
        check(False, "the Scans page offers Scan everything")
        return
    d.s("POST", f"/element/{list(button(d, 'Scan everything').values())[0]}/click", {})
    counting = wait_js(d, "return /^([2-9]|\\d\\d+) \\//.test(document.querySelector('[data-scan-counts]')?.textContent ?? '');", 600)
    check(counting, "the analysis run counts tracks", d.run("return document.querySelector('[data-run-card]')?.innerText;"))
    d.s("POST", f"/element/{list(button(d, 'Cancel').values())[0]}/click", {})
    ended = wait_js(d, "return [...document.querySelectorAll('main button')].some((b) => b.textContent === 'Scan everything');", 300)
    r = d.run("""const s = document.querySelector('[data-scan-stopped]');
                 return {done: !!document.querySelector('[data-scan-done]'), kind: s?.dataset.scanStopped ?? null,
                         text: s?.textContent ?? null, colour: s ? getComputedStyle(s).color : null,
                         counts: document.querySelector('[data-scan-counts]')?.textContent};""")
    import re
    m = re.match(r"^Cancelled — (\d+) of 5000 analyzed before the cancel\.$", r.get("text") or "")
    check(ended and not r["done"] and r["kind"] == "cancelled" and m and int(m.group(1)) >= 2
          and (r["counts"] or "").startswith(m.group(1) + " / 5000"),
          "a cancelled run says Cancelled with what it analysed, not Done", r)
    check(r["colour"] == "rgb(161, 161, 161)", "the cancelled run is in muted text", r["colour"])
    time.sleep(0.6)  # the window shows the page's last frame a moment later
    snapshot(d, os.path.join(shots, "scans-cancelled.png"))


PAGES = [("/", "dashboard"), ("/library", "library"), ("/rekordbox-playlists", "rekordbox-playlists"),
         ("/scans", "scans"), ("/duplicates", "duplicates"), ("/playlist-builder", "ai-builder"),
         ("/playlists", "ai-history"), ("/settings", "settings")]

# Buttons and links of the main area that are cut (their text wider than their box), lie
# past the main area's right edge, or are covered by something else at their centre.
CUT_OR_COVERED = """
const main = document.querySelector('main');
const m = main.getBoundingClientRect();
const right = m.left + main.clientWidth;
const bad = [];
const doc = document.documentElement;
if (doc.scrollWidth > doc.clientWidth || main.scrollWidth > main.clientWidth) {
  const wide = [...document.querySelectorAll('body *')].find((e) => e.getBoundingClientRect().right > doc.clientWidth + 0.5);
  bad.push(`wider than the window: ${doc.scrollWidth}/${doc.clientWidth}, main ${main.scrollWidth}/${main.clientWidth},`
           + ` ${wide ? wide.tagName + '#' + wide.id + '.' + wide.className : '?'}`);
}
for (const el of main.querySelectorAll('button, a, [data-track-head] th')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.bottom <= m.top || r.top >= m.bottom) continue;
  const label = (el.textContent || el.title || el.tagName).trim().slice(0, 40);
  if (el.scrollWidth > el.clientWidth + 1) bad.push('cut: ' + label);
  if (r.right > right + 0.5 || r.left < m.left - 0.5) bad.push('outside: ' + label);
  const y = Math.min(Math.max(r.top + r.height / 2, m.top + 1), m.bottom - 1);
  const hit = document.elementFromPoint(r.left + r.width / 2, y);
  if (hit && !el.contains(hit) && !hit.contains(el) && !hit.closest('[data-pinned-head]')) bad.push('covered: ' + label);
}
return bad;
"""


def page_sizes(d, shots):
    """Every page at the smallest window and at 1440 x 900: snapshots, and nothing cut or covered."""
    problems = {}
    # 1180 x 720: the AI Builder's two cards used to stay side by side up to about there.
    for w, h, every_page in ((1024, 720, True), (1180, 720, False), (1440, 900, True)):
        d.s("POST", "/window/rect", {"width": w, "height": h})
        wait_js(d, f"return window.innerWidth === {w} && window.innerHeight === {h};", 60)
        for route, name in PAGES if every_page else []:
            el = d.s("POST", "/element", {"using": "css selector", "value": f'nav a[href="{route}"]'})
            d.s("POST", f"/element/{list(el.values())[0]}/click", {})
            wait_js(d, f"return location.pathname === '{route}' && !!document.querySelector('main h1');")
            time.sleep(0.6)
            bad = d.run(CUT_OR_COVERED)
            if bad:
                problems[f"{name} {w}x{h}"] = bad
            snapshot(d, os.path.join(shots, f"{name}-{w}x{h}.png"))
        el = d.s("POST", "/element", {"using": "css selector", "value": 'nav a[href="/playlist-builder"]'})
        d.s("POST", f"/element/{list(el.values())[0]}/click", {})
        wait_js(d, "return !!document.querySelector('[data-brief-card]');")
        builder = d.run("""const b = [...document.querySelectorAll('main button')].find((x) => x.textContent === 'Generate playlist');
                           const c = document.querySelector('[data-brief-card]').getBoundingClientRect();
                           const r = document.querySelector('[data-result-card]').getBoundingClientRect();
                           const br = b.getBoundingClientRect();
                           return {inCard: br.right <= c.right - 8 && br.left >= c.left, stacked: r.top >= c.bottom,
                                   whole: b.scrollWidth <= b.clientWidth};""")
        want = {"inCard": True, "stacked": w < 1248, "whole": True}
        check(builder == want, f"AI Builder at {w}x{h}: the Generate button in its card, the cards "
              + ("stacked" if w < 1248 else "side by side"), builder)
    check(not problems, "no button, link or header cut or covered on any page at 1024x720 or 1440x900", problems)
    d.s("POST", "/window/rect", {"width": 1400, "height": 900})
    wait_js(d, "return window.innerWidth === 1400;", 60)


def visit_pages(d, checks):
    """Opens pages from the sidebar of the real window and checks that each shows an
    element filled from the core. `checks` holds (route, script that is true once the
    page shows it, what)."""
    seen = 0
    for route, ready, what in checks:
        el = d.s("POST", "/element", {"using": "css selector", "value": f'nav a[href="{route}"]'})
        d.s("POST", f"/element/{list(el.values())[0]}/click", {})
        for _ in range(200):
            if d.run(ready):
                seen += 1
                break
            time.sleep(0.05)
        else:
            check(False, what, d.run("return document.querySelector('main')?.innerText.slice(0, 400);"))
    check(seen == len(checks), f"{seen} of {len(checks)} pages opened from the sidebar show their live part")


HEALTH_PAGES = [
    ("/rekordbox-playlists",
     "return location.pathname === '/rekordbox-playlists'"
     " && /^\\d+ playlists from your library\\./.test(document.querySelector('header p')?.textContent ?? '');",
     "the Rekordbox playlists page counts the playlists"),
    ("/scans",
     "return location.pathname === '/scans'"
     " && /3[,.\u202f\u00a0]?318 analyzed\\./.test(document.querySelector('[data-run-card]')?.innerText ?? '');",
     "the Scans page shows the analysed count"),
    ("/duplicates",
     "return location.pathname === '/duplicates'"
     " && !!document.querySelector('[data-import-warning]')"
     " && [...document.querySelectorAll('button')].some((b) => b.textContent === 'Fast scan');",
     "the Duplicates page warns of the missing import"),
]


# The AI pages: each shows what get_settings or list_playlists answered.
AI_PAGES = [
    ("/playlist-builder",
     "return location.pathname === '/playlist-builder'"
     " && (!!document.querySelector('[data-no-engine]')"
     "     || /^AI: /.test(document.querySelector('[data-engine-link]')?.textContent ?? ''))"
     " && [...document.querySelectorAll('button')].some((b) => b.textContent === 'Generate playlist');",
     "the AI Builder page names the engine from the settings, or says there is none"),
    ("/playlists",
     "return location.pathname === '/playlists'"
     " && !!document.querySelector('[data-no-playlists], [data-history-id]');",
     "the AI History page lists the playlists, or says there are none"),
    ("/settings",
     "return location.pathname === '/settings'"
     " && !!document.querySelector('[data-engine-badge]') && !!document.querySelector('[data-key-badge]');",
     "the Settings page shows the engine and key badges"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--screenshot", required=True)
    ap.add_argument("--icon", required=True, help="a PNG to serve as artwork")
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tracklume-smoke-")
    home = os.path.join(work, "home")
    root = os.path.join(home, "Library", "Pioneer", "rekordbox")
    art = os.path.join(root, "share", "PIONEER", "Artwork", "00001", "a 1.png")
    os.makedirs(os.path.dirname(art))
    shutil.copy(opts.icon, art)
    outside = os.path.join(home, "outside.png")
    shutil.copy(opts.icon, outside)
    os.symlink(outside, os.path.join(root, "link.png"))
    data_home = os.path.join(work, "data")
    project = os.path.join(work, "project")  # no data/ folder: the database goes to the data home
    os.makedirs(project)
    install_slow_analyzer(project)

    env = window_env(work, project)
    win = Window(work, env)
    d = win.d
    try:
        started = time.time()
        win.open_session(opts.binary)
        print(f"session after {time.time() - started:.2f} s")

        # --- the start page from the asset table ---
        for _ in range(200):
            st = d.run("return [document.readyState, location.href, !!window.__TRACKLUME__, document.title];")
            if st[0] == "complete":
                break
            time.sleep(0.05)
        check(st[1] == "tracklume://localhost/", "start page is tracklume://localhost/", st)
        check(st[2], "the bridge object is defined", st)
        check(st[3] == "tracklume — Rekordbox AI tools", "page title", st[3])
        keys = d.run("return Object.keys(window.__TRACKLUME__).sort();")
        check(all(k in keys for k in ["invoke", "listen", "convertFileSrc", "window", "openUrl"]), "bridge members", keys)

        # --- a command through the bridge, its answer in the DOM ---
        r = d.run_async("""
            const v = await window.__TRACKLUME__.invoke("get_stats", {});
            let el = document.getElementById("smoke-answer");
            if (!el) { el = document.createElement("pre"); el.id = "smoke-answer"; document.body.appendChild(el); }
            el.textContent = JSON.stringify(v);
            return v;""")
        check(r["ok"], "get_stats answers", r)
        el = d.s("POST", "/element", {"using": "css selector", "value": "#smoke-answer"})
        text = d.s("GET", f"/element/{list(el.values())[0]}/text")
        try:
            stats = json.loads(text)
        except ValueError:
            stats = None
        check(isinstance(stats, dict) and stats == r.get("v") and "last_sync_at" in stats,
              "the answer is in the DOM", text)

        r = d.run_async('return await window.__TRACKLUME__.invoke("no_such_command");')
        check(r == {"ok": False, "e": "Command no_such_command not found"}, "unknown command text", r)
        r = d.run_async('return await window.__TRACKLUME__.invoke("Get_stats", {});')
        check(r == {"ok": False, "e": "Command Get_stats not found"}, "matching is case-sensitive", r)
        r = d.run_async('return await window.__TRACKLUME__.invoke("reveal_in_finder", {});')
        check(r == {"ok": False, "e": "invalid args `path` for command `reveal_in_finder`: "
                                      "command reveal_in_finder missing required key path"}, "missing key text", r)
        r = d.run_async('return await window.__TRACKLUME__.invoke("set_cluster_ignored",'
                        ' {clusterId: "c", ignored: "yes"});')
        check(not r["ok"] and r["e"].startswith("invalid args `ignored` for command `set_cluster_ignored`: "),
              "wrong type text", r)
        r = d.run_async('return await window.__TRACKLUME__.invoke("reveal_in_finder", new Uint8Array([1, 2]));')
        check(r == {"ok": False, "e": "invalid args `path` for command `reveal_in_finder`: command reveal_in_finder"
                                      " expected a value for key path but the IPC call used a bytes payload"},
              "bytes payload text", r)
        r = d.run_async('return await window.__TRACKLUME__.invoke("cancel_analyze");')
        check(r == {"ok": True, "v": None}, "a command without arguments answers null", r)

        # --- an event from a worker thread reaches a listener; unlisten stops it ---
        r = d.run_async("""
            const b = window.__TRACKLUME__;
            const got = [];
            const un = b.listen("test-event", (p) => got.push(p));
            const other = b.listen("other-event", () => got.push("wrong"));
            await b.__shell("test:emit", {payload: {n: 1, text: "é\\u2028"}});
            for (let i = 0; i < 250 && got.length < 1; i++) await new Promise((r) => setTimeout(r, 20));
            un(); other();
            await b.__shell("test:emit", {payload: {n: 2}});
            await new Promise((r) => setTimeout(r, 200));
            return got;""")
        check(r == {"ok": True, "v": [{"n": 1, "text": "é\u2028"}]}, "event delivered once, then unlistened", r)

        # --- asset table routes and content types ---
        r = d.run_async("""
            const out = {};
            for (const p of ["/", "/duplicates", "/library", "/no-such-route", "/404.html"]) {
              const res = await fetch(p);
              const body = await res.text();
              out[p] = [res.status, res.headers.get("content-type"), body.length];
            }
            return out;""")
        v = r.get("v") or {}
        check(r["ok"] and all(v[p][0] == 200 and v[p][1] == "text/html" for p in v), "routes served as text/html", r)
        check(r["ok"] and v["/no-such-route"][2] == v["/"][2], "an unknown route serves the start page", r)

        # --- the local-file scheme ---
        def load_img(path):
            return d.run_async("""
                const src = window.__TRACKLUME__.convertFileSrc(arguments[0]);
                return await new Promise((resolve) => {
                  const img = new Image();
                  img.onload = () => resolve("loaded " + img.naturalWidth);
                  img.onerror = () => resolve("refused");
                  img.src = src;
                  document.body.appendChild(img);
                });""", path)

        check(load_img(art) == {"ok": True, "v": "loaded 32"}, "artwork below Pioneer/rekordbox loads", load_img(art))
        check(load_img(outside) == {"ok": True, "v": "refused"}, "a file outside is refused")
        check(load_img(os.path.join(root, "link.png")) == {"ok": True, "v": "refused"},
              "a symbolic link pointing out is refused")
        check(load_img(root + "/../../../outside.png") == {"ok": True, "v": "refused"}, "`..` out is refused")
        check(load_img(os.path.join(root, "missing.png")) == {"ok": True, "v": "refused"}, "a missing file is refused")
        r = d.run_async("""
            const res = await fetch(window.__TRACKLUME__.convertFileSrc(arguments[0]));
            return [res.status, res.headers.get("content-type"), (await res.arrayBuffer()).byteLength];""", art)
        check(r["ok"] and r["v"][0] == 200 and r["v"][1] == "image/png" and r["v"][2] == os.path.getsize(art),
              "fetch of an allowed file (CORS)", r)

        # --- permissions ---
        r = d.run_async('return await window.__TRACKLUME__.__shell("window:set_title", {title: "x"});')
        check(not r["ok"] and "not allowed" in r["e"], "setting the title is refused", r)
        r = d.run_async('return await window.__TRACKLUME__.__shell("window:set_size", {width: 10, height: 10});')
        check(not r["ok"] and "not allowed" in r["e"], "setting the size is refused", r)
        r = d.run_async('return await window.__TRACKLUME__.__shell("shell:execute", {program: "sh"});')
        check(not r["ok"] and "not allowed" in r["e"], "running a program is refused", r)
        r = d.run_async('return await window.__TRACKLUME__.openUrl("file:///etc/passwd");')
        check(not r["ok"] and "not allowed" in r["e"], "opening a file URL is refused", r)
        r = d.run_async('return await window.__TRACKLUME__.window.title();')
        check(r == {"ok": True, "v": "tracklume"}, "window title", r)
        r = d.run_async('return await window.__TRACKLUME__.window.innerSize();')
        check(r == {"ok": True, "v": {"width": 1400, "height": 900}}, "window size at start", r)
        r = d.run_async('const w = window.__TRACKLUME__.window;'
                        'return [await w.isResizable(), await w.isDecorated(), await w.isVisible()];')
        check(r == {"ok": True, "v": [True, True, True]}, "resizable, decorated and visible", r)
        r = d.run_async('const w = window.__TRACKLUME__.window;'
                        'return [await w.startDragging(), await w.isMaximized(), await w.scaleFactor()];')
        check(r == {"ok": True, "v": [None, False, 1]}, "start dragging without a press is a no-op", r)
        r = d.run_async('return await window.__TRACKLUME__.__shell("window:unmaximize");')
        check(not r["ok"] and "not allowed" in r["e"], "unmaximize is not granted", r)
        r = d.run_async('return await window.__TRACKLUME__.app.getIdentifier();')
        check(r == {"ok": True, "v": "com.brightharborlab.tracklume"}, "identifier", r)

        # --- a "_blank" link opens once with the default application ---
        d.run("""
            const a = document.createElement("a");
            a.id = "smoke-link"; a.href = "https://example.org/smoke"; a.target = "_blank"; a.textContent = "external";
            a.style = "position:fixed;left:600px;top:300px;z-index:99999;padding:20px;background:#fff;color:#000";
            document.body.appendChild(a);""")
        el = d.s("POST", "/element", {"using": "css selector", "value": "#smoke-link"})
        d.s("POST", f"/element/{list(el.values())[0]}/click", {})
        for _ in range(50):
            r = d.run_async('return await window.__TRACKLUME__.__shell("test:opened_urls");')
            if r.get("v"):
                break
            time.sleep(0.1)
        time.sleep(0.5)  # a second opening would have arrived by now
        r = d.run_async('return await window.__TRACKLUME__.__shell("test:opened_urls");')
        check(r == {"ok": True, "v": ["https://example.org/smoke"]}, "a _blank link is opened once", r)
        check(d.run("return location.href;") == "tracklume://localhost/", "the page stayed where it was")
        d.run('document.getElementById("smoke-link").remove();')

        # --- the minimum size ---
        try:
            d.s("POST", "/window/rect", {"width": 800, "height": 500})
            for _ in range(30):
                time.sleep(0.1)
                r = d.run_async('return await window.__TRACKLUME__.window.innerSize();')
                if r.get("v") != {"width": 1400, "height": 900}:
                    break
            check(r == {"ok": True, "v": {"width": 1024, "height": 720}}, "a resize to 800 x 500 stops at 1024 x 720", r)
            d.s("POST", "/window/rect", {"width": 1400, "height": 900})
            time.sleep(0.3)
        except RuntimeError as e:
            check(False, "minimum size 1024 x 720", str(e))

        # --- large answers and page changes ---
        db_path = os.path.join(data_home, "com.brightharborlab.tracklume", "cache.db")
        if stress_bridge(d, db_path):
            # --- the library-health pages ---
            visit_pages(d, HEALTH_PAGES)
            visit_pages(d, AI_PAGES)
            # --- a long library, a cancelled run and every page at two sizes ---
            # What the earlier checks put into the page (a long line of JSON, images) goes first.
            d.run('const e = document.getElementById("smoke-answer"); if (e) e.remove();'
                  'document.querySelectorAll("body > img").forEach((i) => i.remove());')
            shots = os.path.join(os.path.dirname(os.path.abspath(opts.screenshot)), "window-pages")
            os.makedirs(shots, exist_ok=True)
            long_library_header(d, db_path, shots)
            cancelled_scan(d, shots)
            page_sizes(d, shots)
            el = d.s("POST", "/element", {"using": "css selector", "value": 'nav a[href="/"]'})
            d.s("POST", f"/element/{list(el.values())[0]}/click", {})
            # --- screenshot of the real window ---
            d.run('const e = document.getElementById("smoke-answer"); if (e) e.remove();'
                  'document.querySelectorAll("body > img").forEach((i) => i.remove());')
            time.sleep(0.5)
            png = base64.b64decode(d.s("GET", "/screenshot"))
            os.makedirs(os.path.dirname(os.path.abspath(opts.screenshot)), exist_ok=True)
            with open(opts.screenshot, "wb") as f:
                f.write(png)
            check(png.startswith(b"\x89PNG") and len(png) > 2000, f"screenshot saved to {opts.screenshot}", len(png))

            window_png = os.path.splitext(opts.screenshot)[0] + "-window.png"
            r = d.run_async('return await window.__TRACKLUME__.__shell("test:snapshot", {path: arguments[0]});',
                            os.path.abspath(window_png))
            check(r["ok"] and os.path.getsize(window_png) > 2000, f"window snapshot saved to {window_png}", r)

            log = os.path.join(data_home, "com.brightharborlab.tracklume", "logs", "tracklume.log")
            check(os.path.isfile(log) and "window main shown" in open(log).read(), "the log file has the shell's records")
            check(os.path.isfile(os.path.join(data_home, "com.brightharborlab.tracklume", "cache.db")),
                  "the setup step opened the database")
    finally:
        win.close()

    print(f"window smoke: {len(PASSED)} passed, {len(FAILURES)} failed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

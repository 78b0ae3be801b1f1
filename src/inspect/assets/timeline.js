// The timeline above the inspector's list: the deliveries in view over the
// time they were received, one mark each, as tall as its forward took and
// coloured by its status band, and the p50/p95/max of their durations. No
// DOM here: timeline_view.js draws what this lays out, and Node's test
// runner checks it (timeline_test.mjs). Loaded by the page as a plain
// script; it defines the global `inspectTimeline` there, and is a CommonJS
// module under Node.
'use strict';

((exports) => {
  // The bands, in the order they are drawn (later ones on top).
  const BANDS = ['pending', '2xx', '3xx', '4xx', '5xx', 'failure'];
  // The shortest mark, so that a delivery of 0 ms still shows.
  const MIN_MARK = 3;
  // How far from a mark, in pixels, a click still takes it.
  const REACH = 3;

  // The band of an entry of the model: its status's hundred, a failure, or
  // pending while the endpoint has not answered.
  function bandOf(entry) {
    const o = entry.outcome;
    if (!o) return 'pending';
    if (o.type === 'delivery.error') return 'failure';
    if (o.status >= 500) return '5xx';
    if (o.status >= 400) return '4xx';
    if (o.status >= 300) return '3xx';
    return '2xx';
  }

  function durationOf(entry) {
    const d = entry.outcome && entry.outcome.duration_ms;
    return Number.isFinite(d) && d > 0 ? d : 0;
  }

  // p50, p95 and the most of the durations of the finished entries, by
  // nearest rank; null when none has finished.
  function percentiles(entries) {
    const durations = [];
    for (const e of entries) if (e.outcome) durations.push(durationOf(e));
    if (durations.length === 0) return null;
    durations.sort((a, b) => a - b);
    const rank = (q) => durations[Math.max(0, Math.ceil(q * durations.length) - 1)];
    return { p50: rank(0.5), p95: rank(0.95), max: durations[durations.length - 1] };
  }

  function statsText(stats) {
    if (!stats) return 'No finished deliveries in view.';
    return `p50 ${stats.p50} ms · p95 ${stats.p95} ms · max ${stats.max} ms`;
  }

  // The marks of `entries` (oldest received first, each with `ms`, the time
  // it was received) on a chart `width` by `height` pixels: time runs
  // left to right over the span of the entries, a mark's height grows with
  // the logarithm of its duration up to the longest. Entries that fall on
  // the same pixel column and band make one mark, that of the longest, so
  // that the marks are never more than the columns times the bands.
  // Answers {marks: [{x, y, h, band, id}], t0, t1, x(ms)}.
  function layout(entries, width, height) {
    const columns = Math.max(1, Math.floor(width));
    const timed = entries.filter((e) => Number.isFinite(e.ms));
    const t0 = timed.length > 0 ? timed[0].ms : 0;
    const t1 = timed.length > 0 ? timed[timed.length - 1].ms : 0;
    const span = Math.max(1, t1 - t0);
    const x = (ms) => (t1 === t0 ? Math.floor(columns / 2) :
      Math.min(columns - 1, Math.floor(((ms - t0) / span) * columns)));

    // The longest entry of each column and band.
    const best = new Map();
    let longest = 0;
    for (const e of timed) {
      const d = durationOf(e);
      if (d > longest) longest = d;
      const key = x(e.ms) * BANDS.length + BANDS.indexOf(bandOf(e));
      const known = best.get(key);
      if (!known || durationOf(known) < d) best.set(key, e);
    }
    const room = Math.max(MIN_MARK, height - 1);
    const scale = Math.log1p(longest);
    const marks = [];
    for (const [key, e] of best) {
      const d = durationOf(e);
      const h = Math.round(Math.max(MIN_MARK, scale > 0 ? (Math.log1p(d) / scale) * room :
        MIN_MARK));
      marks.push({ x: Math.floor(key / BANDS.length), y: height - h, h,
        band: BANDS[key % BANDS.length], id: e.id });
    }
    // Taller marks first, so that shorter ones stay visible on top.
    marks.sort((a, b) => b.h - a.h || BANDS.indexOf(a.band) - BANDS.indexOf(b.band));
    return { marks, t0, t1, x };
  }

  // The id of the mark at column px and height py, or null: the mark drawn
  // last (on top) that covers the point, else the nearest one within reach
  // of the column, so that a thin or short mark is easy to hit.
  function hit(marks, px, py) {
    let over = null;
    let near = null;
    let nearest = Infinity;
    for (const m of marks) {
      const dx = Math.abs(m.x - px);
      if (dx > REACH) continue;
      if (dx === 0 && py >= m.y && py <= m.y + m.h) over = m;
      const distance = dx + (py < m.y ? m.y - py : 0);
      if (distance < nearest) {
        nearest = distance;
        near = m;
      }
    }
    const m = over || near;
    return m ? m.id : null;
  }

  Object.assign(exports, { BANDS, MIN_MARK, bandOf, percentiles, statsText, layout, hit });
})(typeof module === 'object' && module.exports ? module.exports :
  (globalThis.inspectTimeline = {}));

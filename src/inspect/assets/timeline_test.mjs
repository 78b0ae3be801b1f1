// The timeline's layout and figures under Node's own test runner:
//   node --test src/inspect/assets/timeline_test.mjs
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import timeline from './timeline.js';

// An entry of the model received at `ms`, with its outcome.
function entry(id, ms, outcome) {
  return { id, ms, received: { request_id: id }, outcome };
}
const ok = (status, duration) => ({ type: 'delivery.response', status, duration_ms: duration });
const failed = (duration) => ({ type: 'delivery.error', error: 'LOCAL_TIMEOUT',
  duration_ms: duration });

describe('the figures of the deliveries in view', () => {
  test('p50, p95 and the most by nearest rank, of the finished ones only', () => {
    // [durations, p50, p95, max]
    const cases = [
      [[7], 7, 7, 7],
      [[1, 2], 1, 2, 2],
      [[5, 1, 4, 2, 3], 3, 5, 5],
      [Array.from({ length: 100 }, (_, i) => 100 - i), 50, 95, 100],
      [Array.from({ length: 20 }, (_, i) => (i === 19 ? 1000 : 10)), 10, 10, 1000],
      [Array.from({ length: 21 }, (_, i) => (i >= 19 ? 1000 : 10)), 10, 1000, 1000],
    ];
    for (const [durations, p50, p95, max] of cases) {
      const entries = durations.map((d, i) => entry(`r_${i}`, i, ok(200, d)));
      entries.push(entry('r_pending', 99, null));  // not finished: not counted
      assert.deepEqual(timeline.percentiles(entries), { p50, p95, max }, String(durations));
    }
    assert.equal(timeline.percentiles([entry('r_pending', 1, null)]), null);
    assert.equal(timeline.statsText({ p50: 12, p95: 340, max: 1203 }),
      'p50 12 ms · p95 340 ms · max 1203 ms');
    assert.equal(timeline.statsText(null), 'No finished deliveries in view.');
  });

  test('the band of each outcome', () => {
    const cases = [[null, 'pending'], [ok(101, 1), '2xx'], [ok(204, 1), '2xx'],
      [ok(302, 1), '3xx'], [ok(404, 1), '4xx'], [ok(503, 1), '5xx'], [ok(700, 1), '5xx'],
      [failed(1), 'failure']];
    for (const [outcome, band] of cases) {
      assert.equal(timeline.bandOf(entry('r', 0, outcome)), band, JSON.stringify(outcome));
    }
  });
});

describe('the layout of the marks', () => {
  test('time runs left to right over the span, height grows with the duration', () => {
    const entries = [
      entry('r_first', 1000, ok(200, 0)),
      entry('r_mid', 1500, failed(9)),
      entry('r_last', 2000, ok(404, 99)),
    ];
    const { marks, t0, t1 } = timeline.layout(entries, 100, 41);
    assert.deepEqual([t0, t1], [1000, 2000]);
    const byId = Object.fromEntries(marks.map((m) => [m.id, m]));
    assert.deepEqual(byId.r_first, { x: 0, y: 38, h: 3, band: '2xx', id: 'r_first' });
    assert.deepEqual(byId.r_mid, { x: 50, y: 21, h: 20, band: 'failure', id: 'r_mid' });
    assert.deepEqual(byId.r_last, { x: 99, y: 1, h: 40, band: '4xx', id: 'r_last' });
  });

  test('one delivery, or all at one instant, stand in the middle', () => {
    const { marks } = timeline.layout([entry('r_a', 5, ok(200, 3)), entry('r_b', 5, null)], 60,
      20);
    assert.deepEqual(marks.map((m) => [m.id, m.x, m.band]), [['r_a', 30, '2xx'],
      ['r_b', 30, 'pending']]);
    assert.deepEqual(timeline.layout([], 60, 20).marks, []);
  });

  test('ten thousand deliveries make at most one mark per column and band, the longest',
    () => {
      const entries = [];
      for (let i = 0; i < 10000; i++) {
        const outcome = i % 10 === 0 ? failed(i % 7) : ok([200, 302, 404, 500][i % 4], i % 50);
        entries.push(entry(`r_${i}`, i * 3, outcome));
      }
      entries[5000].outcome = ok(200, 5000);
      const { marks } = timeline.layout(entries, 200, 50);
      assert.ok(marks.length <= 200 * timeline.BANDS.length, String(marks.length));
      const seen = new Set(marks.map((m) => `${m.x}/${m.band}`));
      assert.equal(seen.size, marks.length);
      const top = marks.find((m) => m.id === 'r_5000');
      assert.deepEqual(top, { x: 100, y: 1, h: 49, band: '2xx', id: 'r_5000' });
      // Drawn tallest first, so none hides a shorter one.
      for (let i = 1; i < marks.length; i++) assert.ok(marks[i - 1].h >= marks[i].h);
    });
});

describe('clicking the chart', () => {
  const marks = [
    { x: 10, y: 0, h: 40, band: '2xx', id: 'r_tall' },
    { x: 10, y: 30, h: 10, band: 'failure', id: 'r_short' },
    { x: 20, y: 37, h: 3, band: '4xx', id: 'r_low' },
  ];
  test('takes the mark under the pointer, the one on top first, or the nearest', () => {
    // [x, y, id]
    const cases = [
      [10, 35, 'r_short'],  // both cover it: the one drawn on top
      [10, 29.5, 'r_tall'],  // just above the short one
      [10, 5, 'r_tall'],
      [11, 20, 'r_tall'],    // beside a mark: the nearest
      [20, 36.5, 'r_low'],   // just above a short mark: still it
      [21, 10, 'r_low'],
      [15, 39, null],        // out of reach of either column
      [40, 39, null],
    ];
    for (const [x, y, id] of cases) assert.equal(timeline.hit(marks, x, y), id, `${x},${y}`);
  });
});

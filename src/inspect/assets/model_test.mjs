// The inspector page's model under Node's own test runner:
//   node --test src/inspect/assets/model_test.mjs
// Events come in both shapes a session sends: with the reason phrase and
// the failure code as fields of their own (status_text, error_code), and
// without them, from a session that does not send them yet.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import model from './model.js';

const { Inspector } = model;

function received(id, method = 'POST', path = '/orders', extra = {}) {
  return { type: 'delivery.received', request_id: id, method, endpoint_path: path,
    target: `http://127.0.0.1:3000${path}`, time: '2026-12-15T10:50:27.412345Z', ...extra };
}
function response(id, status, extra = {}) {
  return { type: 'delivery.response', request_id: id, status, duration_ms: 12,
    time: '2026-12-15T10:50:27.500Z', ...extra };
}
function failure(id, error, extra = {}) {
  return { type: 'delivery.error', request_id: id, error, duration_ms: 3, ...extra };
}

// A session's worth of deliveries, in both shapes.
function session({ withFields }) {
  const reason = (text) => (withFields ? { status_text: text } : {});
  const code = (text) => (withFields ? { error_code: text } : {});
  const state = new Inspector();
  for (const ev of [
    received('r_order', 'POST', '/orders'), response('r_order', 200, reason('OK')),
    received('r_missing', 'GET', '/missing?page=2'), response('r_missing', 404, reason('Not Found')),
    received('r_refused', 'POST', '/hooks'), failure('r_refused', 'CONNECTION_REFUSED',
      code('CONNECTION_REFUSED')),
    received('r_net', 'PUT', '/items/7'), failure('r_net', 'NETWORK_ERROR: connection reset',
      code('NETWORK_ERROR')),
    received('r_odd', 'PATCH', '/odd'), response('r_odd', 599, reason('')),
    received('r_wait', 'DELETE', '/pending'),
  ]) {
    state.apply(ev);
  }
  return state;
}

// The list as drawn, top to bottom: [id, status column].
function shown(state) {
  if (state.dirty.view) state.refilter();
  return state.view.map((_, pos) => state.at(pos)).map((e) => [e.id, model.statusOf(e).text]);
}

describe('the status column', () => {
  test('says the reason phrase and the failure code the session sent', () => {
    assert.deepEqual(shown(session({ withFields: true })), [
      ['r_wait', '…'],
      ['r_odd', '599'],
      ['r_net', 'NETWORK_ERROR'],
      ['r_refused', 'CONNECTION_REFUSED'],
      ['r_missing', '404 Not Found'],
      ['r_order', '200 OK'],
    ]);
  });

  test('falls back to the bare status and the whole error text without them', () => {
    assert.deepEqual(shown(session({ withFields: false })), [
      ['r_wait', '…'],
      ['r_odd', '599'],
      ['r_net', 'NETWORK_ERROR: connection reset'],
      ['r_refused', 'CONNECTION_REFUSED'],
      ['r_missing', '404'],
      ['r_order', '200'],
    ]);
  });

  test('classes a status by its hundred, and a failure as an error', () => {
    const cases = [[101, 'status-ok'], [204, 'status-ok'], [302, 'status-redirect'],
      [404, 'status-client'], [499, 'status-client'], [500, 'status-server']];
    for (const [status, cls] of cases) {
      const entry = { received: received('r'), outcome: response('r', status) };
      assert.equal(model.statusOf(entry).cls, cls, String(status));
    }
    assert.equal(model.statusOf({ received: received('r'),
      outcome: failure('r', 'LOCAL_TIMEOUT') }).cls, 'status-error');
    assert.equal(model.statusOf({ received: received('r'), outcome: null }).cls, 'status-pending');
    assert.equal(model.errorCode({ type: 'delivery.error' }), 'ERROR');
  });

  test('a row: the local clock of its arrival (the instant beside it), method, path and ' +
    'duration', () => {
    const state = session({ withFields: true });
    const zone = process.env.TZ;
    try {
      process.env.TZ = 'UTC';
      assert.deepEqual(model.rowOf(state.at(5)), { time: '10:50:27.412',
        utc: '2026-12-15T10:50:27.412345Z', method: 'POST', path: '/orders',
        status: { text: '200 OK', cls: 'status-ok' }, duration: '12 ms' });
      assert.deepEqual(model.rowOf(state.at(0)), { time: '10:50:27.412',
        utc: '2026-12-15T10:50:27.412345Z', method: 'DELETE', path: '/pending',
        status: { text: '…', cls: 'status-pending' }, duration: '' });
      // [zone, the clock of 2026-12-15T23:59:59.007Z there]
      for (const [tz, clock] of [['UTC', '23:59:59.007'], ['Asia/Kolkata', '05:29:59.007'],
        ['America/New_York', '18:59:59.007'], ['Pacific/Chatham', '13:44:59.007']]) {
        process.env.TZ = tz;
        assert.equal(model.clockOf('2026-12-15T23:59:59.007Z'), clock, tz);
      }
    } finally {
      if (zone === undefined) delete process.env.TZ; else process.env.TZ = zone;
    }
    // Without an endpoint path the target stands for it.
    assert.equal(model.pathOf({ target: 'http://127.0.0.1:3000/x' }), 'http://127.0.0.1:3000/x');
    assert.equal(model.clockOf('short'), 'short');
    assert.equal(model.clockOf(undefined), '');
  });
});

describe('the filter', () => {
  // [filter, the ids it keeps, top to bottom], the same in both shapes.
  const cases = [
    ['', ['r_wait', 'r_odd', 'r_net', 'r_refused', 'r_missing', 'r_order']],
    ['GET', ['r_missing']],
    ['post', ['r_refused', 'r_order']],
    ['4xx', ['r_missing']],
    ['5XX', ['r_odd']],
    ['20', ['r_order']],
    ['404', ['r_missing']],
    ['orders', ['r_order']],
    ['page=2', ['r_missing']],
    ['REFUSED', ['r_refused']],
    ['network_error', ['r_net']],
    ['POST 2xx', ['r_order']],
    ['  put   items ', ['r_net']],
    // A status is matched as a status only: no path holds "200".
    ['200', ['r_order']],
    ['DELETE', ['r_wait']],
    ['nothing-matches', []],
  ];
  for (const withFields of [true, false]) {
    test(`narrows the list by method, status, path and failure (${withFields ? 'with' :
      'without'} status_text and error_code)`, () => {
      const state = session({ withFields });
      for (const [filter, want] of cases) {
        state.setFilter(filter);
        assert.deepEqual(shown(state).map(([id]) => id), want, JSON.stringify(filter));
        assert.equal(state.countText(), filter.trim() === '' ? '6 deliveries' :
          `${want.length} of 6 deliveries`, filter);
      }
    });
  }

  test('the failure code matches even where the error text does not hold it', () => {
    const state = new Inspector();
    state.apply(received('r_x', 'POST', '/x'));
    state.apply(failure('r_x', 'dial tcp: refused', { error_code: 'CONNECTION_REFUSED' }));
    state.setFilter('connection_refused');
    assert.deepEqual(shown(state), [['r_x', 'CONNECTION_REFUSED']]);
    state.setFilter('dial');
    assert.deepEqual(shown(state).map(([id]) => id), ['r_x']);
  });

  test('keeps up with deliveries and outcomes that arrive under it', () => {
    const state = new Inspector();
    state.setFilter('2xx');
    state.refilter();
    state.apply(received('r_a', 'GET', '/a'));
    assert.equal(state.countText(), '0 of 1 delivery');
    assert.equal(state.emptyText(), 'No delivery matches the filter.');
    state.apply(response('r_a', 201, { status_text: 'Created' }));
    assert.equal(state.dirty.view, true);
    assert.deepEqual(shown(state), [['r_a', '201 Created']]);
    assert.equal(state.countText(), '1 of 1 delivery');
    state.setFilter('');
    state.refilter();
    assert.equal(state.view, state.entries);
  });
});

describe('the list state', () => {
  test('starts empty and waits', () => {
    const state = new Inspector();
    assert.equal(state.countText(), '0 deliveries');
    assert.equal(state.emptyText(), 'Waiting for deliveries…');
    assert.equal(state.noDetailText(), 'Select a delivery to see its request and response.');
    assert.equal(state.moveSelection(1), -1);
  });

  test('a delivery sent again keeps its place and its outcome', () => {
    const state = session({ withFields: true });
    state.dirty.added = 0;
    state.apply(received('r_order', 'POST', '/orders', { time: '2026-12-15T11:00:00.000Z' }));
    assert.equal(state.entries.length, 6);
    assert.equal(state.dirty.added, 0);
    assert.equal(state.at(5).received.time, '2026-12-15T11:00:00.000Z');
    assert.equal(model.statusOf(state.at(5)).text, '200 OK');
  });

  test('rows stay in the order received, whatever order the deliveries finished in', () => {
    const at = (s) => ({ time: `2026-12-15T10:50:${s}Z` });
    // As a session's history sends them: in the order they finished.
    const state = new Inspector();
    for (const ev of [
      received('r_fast', 'GET', '/fast', at('02.000')), response('r_fast', 200),
      received('r_slow', 'POST', '/slow', at('01.000')), response('r_slow', 200),
      received('r_same', 'GET', '/same', at('02.000')), failure('r_same', 'LOCAL_TIMEOUT'),
      received('r_first', 'GET', '/first', at('00.500')),
      received('r_untimed', 'GET', '/untimed', { time: undefined }),
    ]) {
      state.apply(ev);
    }
    assert.deepEqual(shown(state).map(([id]) => id),
      ['r_untimed', 'r_same', 'r_fast', 'r_slow', 'r_first']);
    // The same under a filter, which keeps its own list.
    state.setFilter('GET');
    state.refilter();
    state.apply(received('r_late', 'GET', '/late', at('00.750')));
    assert.deepEqual(shown(state).map(([id]) => id),
      ['r_untimed', 'r_same', 'r_fast', 'r_late', 'r_first']);
  });

  test('an outcome of an unknown delivery is dropped', () => {
    const state = new Inspector();
    state.apply(response('r_none', 200));
    assert.equal(state.entries.length, 0);
  });

  test('counts the rows added on top, which the page keeps in sight', () => {
    const state = new Inspector();
    state.apply(received('r_1'));
    state.apply(received('r_2'));
    assert.equal(state.dirty.added, 2);
    assert.equal(state.dirty.list, true);
  });

  test('a reset forgets the deliveries, not the selection or the replays', () => {
    const state = session({ withFields: true });
    state.select('r_order');
    state.startReplay('r_order');
    assert.equal(state.apply({ type: 'inspector.reset' }), null);
    assert.equal(state.entries.length, 0);
    assert.equal(state.selected(), undefined);
    assert.equal(state.noDetailText(), 'This delivery is no longer in the session\'s history.');
    assert.deepEqual(state.replays.get('r_order'), { pending: true });
    state.apply(received('r_order'));
    assert.equal(state.selected().id, 'r_order');
  });

  test('the selection moves down to older and up to newer rows, and stops at the ends', () => {
    const state = session({ withFields: true });
    assert.equal(state.moveSelection(1), 0);  // nothing selected: the top row
    assert.equal(state.selectedId, 'r_wait');
    assert.equal(state.moveSelection(1), 1);
    assert.equal(state.selectedId, 'r_odd');
    assert.equal(state.moveSelection(-1), 0);
    assert.equal(state.moveSelection(-1), 0);
    for (let i = 0; i < 8; i++) state.moveSelection(1);
    assert.equal(state.selectedId, 'r_order');
    // A selection the filter hides: back to the top of what is shown.
    state.setFilter('GET');
    state.refilter();
    assert.equal(state.moveSelection(1), 0);
    assert.equal(state.selectedId, 'r_missing');
  });

  test('only a change of the selection redraws the pane', () => {
    const state = session({ withFields: true });
    assert.equal(state.select('r_order'), true);
    state.dirty.detail = false;
    assert.equal(state.select('r_order'), false);
    assert.equal(state.dirty.detail, false);
    state.apply(response('r_missing', 500));
    assert.equal(state.dirty.detail, false);
    state.apply(response('r_order', 500));
    assert.equal(state.dirty.detail, true);
  });

  test('the rows to draw and the scroll that shows a row', () => {
    const h = model.ROW_HEIGHT;
    assert.deepEqual(model.visibleRange(0, 10 * h, 3), { first: 0, last: 3 });
    assert.deepEqual(model.visibleRange(100 * h, 10 * h, 3000),
      { first: 100 - model.OVERSCAN, last: 110 + model.OVERSCAN });
    assert.equal(model.scrollToShow(5, 10 * h, 4 * h), 5 * h);           // above: to its top
    assert.equal(model.scrollToShow(20, 10 * h, 4 * h), 21 * h - 4 * h);  // below: to its bottom
    assert.equal(model.scrollToShow(12, 10 * h, 4 * h), 10 * h);          // in sight: stays
  });
});

describe('replays', () => {
  test('one at a time per delivery, its outcome or failure kept', () => {
    const state = session({ withFields: true });
    state.select('r_order');
    state.dirty.detail = false;
    assert.equal(state.startReplay('r_order'), true);
    assert.equal(state.dirty.detail, true);
    assert.equal(state.startReplay('r_order'), false);
    assert.equal(model.replayNote(state.replays.get('r_order')), 'Sending the request again…');

    const ev = { type: 'replay.response', request_id: 'r_order', status: 200, status_text: 'OK',
      duration_ms: 4 };
    state.finishReplay('r_order', model.replayAnswer(200, ev));
    assert.deepEqual(state.replays.get('r_order'), { event: ev });
    assert.equal(state.startReplay('r_order'), true);
  });

  test('what the inspector answered, or that it could not be reached', () => {
    assert.deepEqual(model.replayAnswer(404, { error: 'no such delivery in the history' }),
      { failure: 'no such delivery in the history' });
    assert.deepEqual(model.replayAnswer(502, null), { failure: 'The inspector answered 502.' });
    assert.deepEqual(model.replayAnswer(200, { nothing: 1 }),
      { failure: 'The inspector answered 200.' });
    const state = model.replayUnreachable('Failed to fetch');
    assert.deepEqual(state, { failure: 'The inspector could not be reached (Failed to fetch).' });
    assert.equal(model.replayNote(state), state.failure);
  });

  test('a replay event of the feed is kept as the replay of its delivery', () => {
    const state = new Inspector();
    const ev = { type: 'replay.error', request_id: 'r_x', error: 'LOCAL_TIMEOUT',
      error_code: 'LOCAL_TIMEOUT', duration_ms: 300 };
    assert.equal(state.apply(ev), null);
    assert.deepEqual(state.replays.get('r_x'), { event: ev });
  });
});

describe('the detail pane', () => {
  test('the request facts that have a value, in order', () => {
    assert.deepEqual(model.requestFacts({ target: 'http://127.0.0.1:3000/orders',
      endpoint_path: '/orders', endpoint_url: '', timeout_ms: 5000, created_at: null,
      time: '2026-12-15T10:50:27.412Z' }), [
      ['Target', 'http://127.0.0.1:3000/orders', 'target'],
      ['Endpoint path', '/orders', 'endpoint-path'],
      ['Timeout', '5000 ms', 'timeout'],
      ['Received', '2026-12-15T10:50:27.412Z', 'received'],
    ]);
    assert.deepEqual(model.requestFacts({ timeout_ms: 0 }), []);
  });

  test('a response: its status with the reason phrase when the session sent one', () => {
    const ev = response('r', 404, { status_text: 'Not Found' });
    assert.deepEqual(model.outcomeFacts(ev), [['Status', '404 Not Found', 'status'],
      ['Duration', '12 ms', 'duration'], ['At', '2026-12-15T10:50:27.500Z', 'time']]);
    assert.deepEqual(model.outcomeFacts(response('r', 404))[0], ['Status', '404', 'status']);
    assert.deepEqual(model.outcomeFacts({ type: 'replay.response', status: 201,
      status_text: 'Created', duration_ms: 1 })[0], ['Status', '201 Created', 'status']);
  });

  test('a failure: the whole error text, with or without its code', () => {
    const text = 'BUILD_REQUEST_ERROR: bad header';
    const want = [['Error', text, 'error'], ['Duration', '3 ms', 'duration']];
    assert.deepEqual(model.outcomeFacts(failure('r', text)), want);
    assert.deepEqual(model.outcomeFacts(failure('r', text,
      { error_code: 'BUILD_REQUEST_ERROR' })), want);
    assert.deepEqual(model.outcomeFacts({ type: 'replay.error', error: '',
      error_code: 'LOCAL_TIMEOUT', duration_ms: 7 }),
    [['Error', 'LOCAL_TIMEOUT', 'error'], ['Duration', '7 ms', 'duration']]);
  });

  test('headers in the order they came, values as text', () => {
    assert.deepEqual(model.headersOf({ headers: { 'X-B': 'b', 'X-A': 'a', 'X-N': 1 } }),
      [['X-B', 'b'], ['X-A', 'a'], ['X-N', '1']]);
    assert.deepEqual(model.headersOf({}), []);
    assert.deepEqual(model.headersOf({ headers: 'nonsense' }), []);
  });
});

describe('bodies', () => {
  test('JSON is re-indented by two blanks, its scalars written as they came', () => {
    const cases = [
      ['{"order_id":1001,"items":[{"sku":"fern-01","qty":2}],"paid":true}', [
        '{', '  "order_id": 1001,', '  "items": [', '    {', '      "sku": "fern-01",',
        '      "qty": 2', '    }', '  ],', '  "paid": true', '}'].join('\n')],
      // Big and exact numbers are not rounded, escapes not undone.
      ['[12345678901234567890, 1.50e3, -0]', '[\n  12345678901234567890,\n  1.50e3,\n  -0\n]'],
      ['{"a":"x\\"y,:{}","b":"\\\\"}', '{\n  "a": "x\\"y,:{}",\n  "b": "\\\\"\n}'],
      // Empty containers stay on one line, blanks inside them or not.
      ['{"a":{ },"b":[\n]}', '{\n  "a": {},\n  "b": []\n}'],
      ['  "text"  ', '"text"'],
      ['true', 'true'],
    ];
    for (const [body, want] of cases) {
      assert.equal(model.prettyJson(body), want, body);
      assert.deepEqual(model.bodyOf({ body }), { text: want, note: '' }, body);
    }
  });

  test('anything else is shown as it is', () => {
    for (const body of ['ping', '{"a":1', 'a=1&b=2', '{"a":1}{"b":2}', '']) {
      assert.equal(model.prettyJson(body), null, body);
      assert.deepEqual(model.bodyOf({ body }), { text: body, note: '' }, body);
    }
    assert.deepEqual(model.bodyOf({}), { text: '', note: '' });
  });

  test('bytes that are not UTF-8 are shown as the base64 the session sent', () => {
    assert.deepEqual(model.bodyOf({ body_base64: '3q2+7w==', body: 'ignored' }),
      { text: '3q2+7w==', note: 'Not UTF-8 text: shown as base64.' });
  });
});

describe('the header bar and notices', () => {
  test('each event of the session says what the bar and the notices show', () => {
    const state = new Inspector();
    const cases = [
      [{ type: 'session.started', session_id: 's_1', fallback_target: 'http://127.0.0.1:3000',
        expires_at: '2026-12-15T12:00:00Z' },
      { session: 's_1  → http://127.0.0.1:3000  expires 2026-12-15T12:00:00Z',
        gateway: ['connected', 'Gateway: connected'] }],
      [{ type: 'session.started', session_id: 's_2' },
        { session: 's_2', gateway: ['connected', 'Gateway: connected'] }],
      [{ type: 'session.started', session_id: 's_3', routes: [] },
        { session: 's_3', gateway: ['connected', 'Gateway: connected'] }],
      [{ type: 'session.started', session_id: 's_4',
        routes: [{ prefix: '/billing', url: 'http://127.0.0.1:4001' },
          { prefix: '/mail', url: 'https://[::1]:8443' }] },
      { session: 's_4',
        routes: 'Routes: /billing → http://127.0.0.1:4001, /mail → https://[::1]:8443',
        gateway: ['connected', 'Gateway: connected'] }],
      [{ type: 'connection.lost', error: 'relay closed (1006)' },
        { gateway: ['reconnecting', 'Gateway: reconnecting (relay closed (1006))'] }],
      [{ type: 'connection.lost' }, { gateway: ['reconnecting', 'Gateway: reconnecting'] }],
      [{ type: 'connection.reconnected' }, { gateway: ['connected', 'Gateway: connected'] }],
      [{ type: 'session.closed' }, { gateway: ['closed', 'Gateway: session closed'] }],
      [{ type: 'warning', message: 'heartbeat failed' }, { warning: '⚠ heartbeat failed' }],
      [{ type: 'inspector.reload', message: 'Reload it.' }, { reload: 'Reload it.' }],
      [{ type: 'inspector.reload' }, { reload: 'This page fell behind. Reload it.' }],
      [{ type: 'something.new' }, null],
    ];
    for (const [ev, want] of cases) assert.deepEqual(state.apply(ev), want, ev.type);
  });

  test('the page badge has one text for each state of the feed', () => {
    assert.deepEqual(model.FEED, {
      live: ['live', 'Page: live'],
      reconnecting: ['reconnecting', 'Page: reconnecting'],
      refused: ['stopped', 'Page: disconnected, reload to retry'],
      stopped: ['stopped', 'Page: stopped, reload to continue'],
    });
  });
});

describe('the session summary in the bar', () => {
  const closing = {
    received: 6,
    answered: { '2xx': 2, '3xx': 0, '4xx': 1, '5xx': 1, other: 0 },
    failed: { LOCAL_TIMEOUT: 0, CONNECTION_REFUSED: 1, NETWORK_ERROR: 1, BUILD_REQUEST_ERROR: 0 },
    duration_ms: { p50: 6, p95: 250, max: 251 },
  };

  test('says the figures the session sent', () => {
    const cases = [
      // Before any delivery: no durations yet.
      [{ received: 0, answered: { '2xx': 0, '3xx': 0, '4xx': 0, '5xx': 0, other: 0 },
        failed: { LOCAL_TIMEOUT: 0, CONNECTION_REFUSED: 0, NETWORK_ERROR: 0,
          BUILD_REQUEST_ERROR: 0 }, duration_ms: null },
      '0 received · 2xx 0 · 3xx 0 · 4xx 0 · 5xx 0 · failed 0'],
      // One delivery, still being forwarded.
      [{ received: 1, answered: { '2xx': 0 }, failed: {}, duration_ms: null },
        '1 received · 2xx 0 · 3xx 0 · 4xx 0 · 5xx 0 · failed 0'],
      // One delivery, answered: every percentile is its duration.
      [{ received: 1, answered: { '2xx': 1 }, failed: {}, duration_ms: { p50: 12, p95: 12,
        max: 12 } }, '1 received · 2xx 1 · 3xx 0 · 4xx 0 · 5xx 0 · failed 0 · p50 12 ms · ' +
        'p95 12 ms · max 12 ms'],
      [closing, '6 received · 2xx 2 · 3xx 0 · 4xx 1 · 5xx 1 · failed 2 (CONNECTION_REFUSED 1, ' +
        'NETWORK_ERROR 1) · p50 6 ms · p95 250 ms · max 251 ms'],
      // A status outside the bands is counted apart, only when there is one.
      [{ ...closing, answered: { ...closing.answered, other: 1 } },
        '6 received · 2xx 2 · 3xx 0 · 4xx 1 · 5xx 1 · other 1 · failed 2 (CONNECTION_REFUSED ' +
        '1, NETWORK_ERROR 1) · p50 6 ms · p95 250 ms · max 251 ms'],
      // Whatever is missing counts as nothing.
      [{}, '0 received · 2xx 0 · 3xx 0 · 4xx 0 · 5xx 0 · failed 0'],
      [null, '0 received · 2xx 0 · 3xx 0 · 4xx 0 · 5xx 0 · failed 0'],
    ];
    for (const [summary, want] of cases) {
      assert.equal(model.summaryText(summary), want, JSON.stringify(summary));
    }
  });

  test('comes with each summary event and with the closing one', () => {
    const state = new Inspector();
    const text = model.summaryText(closing);
    assert.deepEqual(state.apply({ type: 'session.summary', summary: closing }), { summary: text });
    assert.deepEqual(state.apply({ type: 'session.closed', summary: closing }),
      { gateway: ['closed', 'Gateway: session closed'], summary: text });
    // A summary changes no delivery of the list.
    assert.equal(state.countText(), '0 deliveries');
  });
});

test('the model touches no DOM and knows no reason phrases of its own', async () => {
  const fs = await import('node:fs');
  const source = fs.readFileSync(new URL('./model.js', import.meta.url), 'utf8');
  assert.doesNotMatch(source, /\b(document|window|location|EventSource|fetch)\b/);
  // No table of reason phrases ({404: 'Not Found', ...}): the session sends them.
  assert.doesNotMatch(source, /\b[1-5]\d\d\s*:\s*['"]/);
});

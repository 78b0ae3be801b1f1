// The inspector page of the real program in a real browser: fernloop-cli
// listen --inspect, logged in to the gateway simulator, forwarding the
// simulator's deliveries to a local endpoint (lib/cli_session.mjs), looked
// at with Debian's headless chromium. What the page shows is compared with
// the session's own record of events (--events-file) and with what the
// endpoint and the simulator received. The checks it shares with
// inspect.test.mjs are in lib/cases.mjs.
// Run by CTest; skipped (exit 77) only when chromium is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, newInspectorPage, requireChromium } from './lib/browser.mjs';
import { ORDER_BODY, inspectorCases, localClock } from './lib/cases.mjs';
import { startCliSession, waitFor } from './lib/cli_session.mjs';
import { startEndpoint } from './lib/endpoint.mjs';
import { readFeed } from './lib/feed.mjs';
import model from '../../src/inspect/assets/model.js';

const here = path.dirname(fileURLToPath(import.meta.url));
requireChromium(here);

const OUT = process.env.FL_BROWSER_OUT || path.join(here, 'out');
// Generous: sanitizer builds and a busy machine are slow. Polled on a timer:
// a page behind another tab gets no animation frames.
const WAIT = { timeout: 30000, polling: 100 };
// The program's reconnection back-off, which no test can shorten.
const RECONNECT_WAIT = { timeout: 90000, polling: 100 };
const SECRETS = ['Bearer s3cr3t-token', 'sid=cookie-secret', 'sig-secret', 'secret-cookie'];
// The configured masking: the default list and one header of this project's own.
const REDACT = ['authorization', 'cookie', 'set-cookie', 'x-signature'];

let endpoint;
let session;
let feed;
let chromium;
let page;
const requested = [];  // every URL the inspector page asked for
const problems = [];   // console errors and page errors

// A delivery as the simulator takes it; without an endpoint_url it goes to
// the session's fallback target, the local endpoint.
function delivery(id, method, path_, headers = {}, body = '', extra = {}) {
  return { request_id: id, method, path: path_, headers, body, timeout_ms: 5000, ...extra };
}

// The session's events file: the one outcome event of this request id.
function outcomeOf(id) {
  const found = session.events().filter((e) => e.request_id === id &&
    (e.type === 'delivery.response' || e.type === 'delivery.error'));
  assert.equal(found.length, 1, `the outcome of ${id} in the events file`);
  return found[0];
}

const cases = inspectorCases({
  page: () => page,
  session: () => session,
  endpoint: () => endpoint,
  outcome: outcomeOf,
  // The program records status_text and error_code once it sends them; a
  // program that does not has the page show the bare status.
  withOutcomeFields: () => session.events().some((e) => e.type === 'delivery.response' &&
    'status_text' in e),
  wait: WAIT,
  requested,
  problems,
});
const { rows, waitForTopRow, select, block, setFilter, waitForCount, waitForGateway } = cases;

// The session's events file: the one event of this type and request id.
function recorded(type, id) {
  const found = session.events().filter((e) => e.type === type && e.request_id === id);
  assert.equal(found.length, 1, `${type} ${id} in the events file`);
  return found[0];
}

async function repliesFor(id) {
  return (await session.replies()).filter((r) => r.request_id === id);
}

// One plain HTTP request to the inspector, headers exactly as given (Host
// included): {status, body}.
function rawRequest(method, target, headers, body = '') {
  const { hostname, port } = new URL(session.origin);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: hostname, port, method, path: target, headers,
      setHost: false, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  endpoint = await startEndpoint();
  // One route, to the same endpoint, so that the page shows a session's routes.
  session = await startCliSession({ endpointPort: new URL(endpoint.origin).port,
    redact: REDACT, args: ['--route', `/items=${endpoint.origin}`] });

  // What the session has received before the page opens.
  await session.deliver(delivery('r_order', 'POST', '/orders', {
    Authorization: 'Bearer s3cr3t-token', Cookie: 'sid=cookie-secret',
    'Content-Type': 'application/json', 'X-Signature': 'sig-secret', 'X-Trace': 'trace-1',
  }, ORDER_BODY));
  await session.deliver(delivery('r_missing', 'GET', '/missing', {}, '', { query: { page: '2' } }));
  await session.deliver(delivery('r_refused', 'POST', '/hooks', {}, 'ping',
    { endpoint_url: 'http://127.0.0.1:1/' }));
  feed = readFeed(session.url);

  chromium = await launchChromium(['--host-resolver-rules=MAP rebound.test 127.0.0.1']);
  page = await newInspectorPage(chromium.browser, session.origin, requested, problems);
});

after(async () => {
  await chromium?.close();
  feed?.close();
  await session?.stop();
  await endpoint?.close();
});

test('the page opens with the key and shows the deliveries received before', async () => {
  await cases.opensWithTheDeliveriesReceivedBefore();
  assert.equal(recorded('delivery.error', 'r_refused').error, 'CONNECTION_REFUSED');

  // The bar tells of the session, which had started long before the page.
  const started = session.events().find((e) => e.type === 'session.started');
  assert.equal(started.session_id, session.sessionId);
  assert.equal(started.inspector_url, session.url);
  assert.equal(await page.$eval('#session', (e) => e.textContent),
    `${session.sessionId}  → ${started.fallback_target}  expires ${started.expires_at}`);
  assert.equal(started.fallback_target, endpoint.origin);
});

test('deliveries appear as they arrive from the gateway, newest first', async () => {
  const { received } = await session.deliver(delivery('r_item', 'PUT', '/items/7',
    { 'Content-Type': 'text/plain' }, 'seven'));
  const shown = await cases.showsTheNewDeliveryOnTop();
  assert.deepEqual(shown[0].cells, [localClock(received.time), 'PUT', '/items/7',
    cases.statusText(200, 'OK'),
    `${recorded('delivery.response', 'r_item').duration_ms} ms`]);

  await select('r_item');
  const request = await block('request');
  assert.equal(request.facts.received, received.time);
  assert.deepEqual(request.headers, Object.entries(received.headers));
  assert.equal(request.body, 'seven');
});

test('the detail pane shows the exact request and response, configured values masked',
  async () => {
    const received = recorded('delivery.received', 'r_order');
    const response = recorded('delivery.response', 'r_order');
    const { request, response: shown } = await cases.showsTheOrderInDetail({
      received,
      response,
      facts: {
        target: `${endpoint.origin}/orders`,
        'endpoint-path': '/orders',
        timeout: '5000 ms',
        'created-at': received.created_at,
        // Rebuilt from the history for a page opened later: the same as the
        // event feed says, never before the delivery arrived.
        received: feed.find('delivery.received', 'r_order').time,
      },
      headers: [
        ['Authorization', '[REDACTED]'],
        ['Content-Type', 'application/json'],
        ['Cookie', '[REDACTED]'],
        ['X-FernLoop-Debug', 'true'],
        ['X-FernLoop-Request-ID', 'r_order'],
        ['X-FernLoop-Session-ID', session.sessionId],
        ['X-Signature', '[REDACTED]'],
        ['X-Trace', 'trace-1'],
      ],
      sent: SECRETS.slice(0, 3),
      hidden: SECRETS,
    });
    assert.ok(request.facts.received >= received.time, request.facts.received);
    assert.equal(received.body, ORDER_BODY);
    assert.deepEqual(shown.facts, { status: cases.statusText(200, 'OK'),
      duration: `${response.duration_ms} ms`, time: feed.find('delivery.response', 'r_order').time });
    assert.deepEqual(shown.headers.find(([name]) => name === 'X-Count'), ['X-Count', '1']);
    for (const secret of SECRETS) {
      assert.ok(!JSON.stringify(feed.events).includes(secret), secret);
    }
  });

test('the filter narrows the list by method, path and status', async () => {
  await cases.filters([['items', ['r_item']], ['page=2', ['r_missing']]]);
});

test('replay sends the request again, shows the new response beside the old one and ' +
  'answers nothing to the gateway', async () => {
  assert.equal((await repliesFor('r_order')).length, 1);
  await cases.replaysTheOrder();

  // The picture in the README: tall enough for the response and the replay.
  await page.setViewport({ width: 1280, height: 1040 });
  await page.$eval('#list', (e) => { e.scrollTop = 0; });
  await page.screenshot({ path: path.join(OUT, 'inspector-cli.png') });
  await page.setViewport({ width: 1280, height: 760 });
  if (process.env.FL_UPDATE_SCREENSHOT) {
    const docs = path.join(here, '..', '..', 'docs');
    fs.mkdirSync(docs, { recursive: true });
    fs.copyFileSync(path.join(OUT, 'inspector-cli.png'), path.join(docs, 'inspector.png'));
  }

  // A replay is no delivery: the session records nothing of it, and once a
  // later delivery has been answered over the relay the gateway still has
  // one reply for r_order.
  await session.deliver(delivery('r_after', 'POST', '/items/9', {}, 'nine'));
  await waitFor('the reply to r_after', async () => (await repliesFor('r_after')).length === 1);
  assert.equal((await repliesFor('r_order')).length, 1);
  assert.equal(session.events().filter((e) => e.request_id === 'r_order').length, 2);
  await waitForTopRow('r_after');
});

test('a replay whose target is down shows its error', async () => {
  await cases.replaysTheRefused();
  assert.equal((await repliesFor('r_refused')).length, 1);
});

// The stored values of r_order's masked headers.
const MASKED = { Authorization: 'Bearer s3cr3t-token', Cookie: 'sid=cookie-secret',
  'X-Signature': 'sig-secret' };

test('copy as curl gives a command that sends the same request', async () => {
  await cases.copiesTheOrderAsCurl({ real: MASKED });
});

test('edit and replay sends the edited request locally and shows the diff of the answers',
  async () => {
    await cases.editsAndReplaysTheOrder({ real: MASKED });
    // Like a replay, an edited one is no delivery and goes nowhere near the gateway.
    assert.equal((await repliesFor('r_order')).length, 1);
    assert.equal(session.events().filter((e) => e.request_id === 'r_order').length, 2);
  });

test('an edit that cannot be sent is refused in the page and sends nothing', async () => {
  await cases.refusesBadEdits();
});

test('a burst of deliveries: each shown once, each answered once', async () => {
  const before = session.events().filter((e) => e.type === 'delivery.received').length;
  assert.equal(before, 5);
  const ids = await session.bulk(delivery('', 'POST', '/burst', {}, 'b'), 40);
  assert.equal(new Set(ids).size, 40);
  await waitForCount(`${before + 40} deliveries`);
  await setFilter('burst');
  await waitForCount(`40 of ${before + 40} deliveries`);
  assert.ok(ids.includes((await rows())[0].id));
  await setFilter('');
  await waitForCount(`${before + 40} deliveries`);

  await waitFor('a reply to every delivery', async () =>
    (await session.replies()).length === before + 40);
  const accounting = (await fetch(`${session.simUrl}/_sim/accounting`)
    .then((r) => r.json())).data;
  assert.deepEqual([accounting.answered, accounting.missing, accounting.duplicated],
    [before + 40, 0, 0]);
  assert.equal(endpoint.requests('/burst').length, 40);
});

// The figures of a session's record, worked out here from its events as the
// session defines them: statuses by band, failures by code, and durations of
// every finished forward at their nearest ranks.
function figuresOf(events) {
  const answered = { '2xx': 0, '3xx': 0, '4xx': 0, '5xx': 0, other: 0 };
  const failed = { LOCAL_TIMEOUT: 0, CONNECTION_REFUSED: 0, NETWORK_ERROR: 0,
    BUILD_REQUEST_ERROR: 0 };
  const ms = [];
  for (const e of events) {
    if (e.type === 'delivery.response') {
      answered[e.status >= 200 && e.status < 600 ? `${Math.floor(e.status / 100)}xx` : 'other']++;
    } else if (e.type === 'delivery.error') {
      failed[e.error_code]++;
    } else {
      continue;
    }
    ms.push(e.duration_ms);
  }
  ms.sort((a, b) => a - b);
  const rank = (p) => ms[Math.ceil((p * ms.length) / 100) - 1];
  return {
    received: events.filter((e) => e.type === 'delivery.received').length,
    answered,
    failed,
    duration_ms: ms.length === 0 ? null : { p50: rank(50), p95: rank(95), max: rank(100) },
  };
}

test('the bar sums up the session as deliveries arrive', async () => {
  const want = () => model.summaryText(figuresOf(session.events()));
  const shows = (p, text) => p.waitForFunction((t) =>
    document.getElementById('summary').textContent === t, WAIT, text);
  // Every delivery so far, the one refused included.
  const before = figuresOf(session.events());
  assert.deepEqual([before.answered['2xx'], before.answered['4xx'],
    before.failed.CONNECTION_REFUSED], [before.received - 2, 1, 1]);
  await shows(page, want());

  await session.deliver(delivery('r_sum_missing', 'GET', '/missing'));
  assert.equal(figuresOf(session.events()).answered['4xx'], 2);
  await shows(page, want());

  // A page opened now starts from the same figures.
  const late = await chromium.browser.newPage();
  try {
    await late.goto(session.url);
    await shows(late, want());
  } finally {
    await late.close();
    await page.bringToFront();
  }
});

test('the page shows when the gateway connection drops and comes back', async () => {
  // The next handshakes are refused: the relay stays down for half a minute.
  await session.fault({ kind: 'refuse_handshakes', count: 4, status: 503 });
  await session.fault({ kind: 'drop' });
  // Each failed attempt is a connection.lost of its own.
  const lostTexts = () => session.events().filter((e) => e.type === 'connection.lost')
    .map((e) => `Gateway: reconnecting (${e.error})`);
  // The events file is written by a thread of the session's own: the page
  // may show an event before the file has it.
  const recordedLoss = (text) => waitFor(`"${text}" in the events file`,
    () => lostTexts().includes(text));
  await recordedLoss(await waitForGateway(page, 'reconnecting'));

  // A page opened meanwhile knows it too.
  const late = await chromium.browser.newPage();
  try {
    await late.goto(session.url);
    await recordedLoss(await waitForGateway(late, 'reconnecting'));
    const received = session.events().filter((e) => e.type === 'delivery.received').length;
    await late.waitForFunction((want) => document.getElementById('count').textContent === want,
      WAIT, `${received} deliveries`);

    assert.equal(await waitForGateway(page, 'connected', RECONNECT_WAIT), 'Gateway: connected');
    assert.equal(await waitForGateway(late, 'connected', RECONNECT_WAIT), 'Gateway: connected');
  } finally {
    await late.close();
    await page.bringToFront();
  }
  await session.waitForEvent('connection.reconnected',
    (e) => e.type === 'connection.reconnected');
  assert.equal(session.events().filter((e) => e.type === 'connection.reconnected').length, 1);
  assert.equal(await page.$eval('#feed-state', (e) => e.textContent), 'Page: live');

  await session.deliver(delivery('r_back', 'GET', '/back'));
  await waitForTopRow('r_back');
  assert.deepEqual((await rows())[0].cells.slice(1, 4),
    ['GET', '/back', cases.statusText(200, 'OK')]);
});

test('the timeline marks each delivery by its status band, a click on a mark selects it, ' +
  'and it tells the durations of the deliveries in view', async () => {
  await cases.timelineSelects('r_refused', 'failure', [['r_missing', '4xx'], ['r_order', '2xx']]);
  await cases.timelineFigures('items', ['r_after', 'r_item']);
  await cases.timelineFigures('orders', ['r_order']);
});

test('Download HAR saves every delivery as forwarded, masked as shown, in HAR 1.2', async () => {
  const byId = await cases.harSaysWhatThePageShows({ hidden: SECRETS });
  // The query as the gateway relayed it, and the configured masking.
  const missing = byId.get('r_missing');
  assert.equal(missing.request.url, `${endpoint.origin}/missing?page=2`);
  assert.deepEqual(missing.request.queryString, [{ name: 'page', value: '2' }]);
  assert.equal(missing.response.status, 404);
  const signature = byId.get('r_order').request.headers.find((h) => h.name === 'X-Signature');
  assert.deepEqual(signature, { name: 'X-Signature', value: '[REDACTED]' });
  assert.equal(byId.size, session.events().filter((e) => e.type === 'delivery.received').length);
});

test('the list stays in the order received when a slow delivery finishes last', async () => {
  // /slow answers late: r_slow_first is received first and finishes last.
  const slow = session.deliver(delivery('r_slow_first', 'POST', '/slow', {}, 'slow'));
  await session.waitForEvent('r_slow_first received', (e) => e.type === 'delivery.received' &&
    e.request_id === 'r_slow_first');
  await session.deliver(delivery('r_fast_after', 'GET', '/fast'));
  const { outcome } = await slow;
  assert.equal(outcome.type, 'delivery.response');
  const finished = session.events().filter((e) => e.type === 'delivery.response')
    .map((e) => e.request_id);
  assert.ok(finished.indexOf('r_slow_first') > finished.indexOf('r_fast_after'));
  await waitForCount(`${session.events().filter((e) => e.type === 'delivery.received').length} ` +
    'deliveries');
  await cases.listsInTheOrderReceived('r_slow_first', 'r_fast_after');
});

test('the page asked no other host for anything and broke no rule of its policy', async () => {
  await cases.askedNoOtherHost();
});

test('requests without the key, naming another host or from another origin are refused',
  async () => {
    const host = new URL(session.origin).host;
    const port = new URL(session.origin).port;
    const key = session.key;
    const json = { 'Content-Type': 'application/json' };
    const replayBody = JSON.stringify({ request_id: 'r_missing' });
    const replays = endpoint.requests('/missing').length;
    const refusals = [
      ['no key', 'GET', '/', { Host: host }, '', 'forbidden: missing or wrong key\n'],
      ['wrong key', 'GET', `/?key=${key.slice(1)}x`, { Host: host }, '',
        'forbidden: missing or wrong key\n'],
      ['no key for the feed', 'GET', '/events', { Host: host }, '',
        'forbidden: missing or wrong key\n'],
      ['a foreign Host', 'GET', `/?key=${key}`, { Host: `rebound.test:${port}` }, '',
        'forbidden: the Host header does not name this inspector\n'],
      ['no Host', 'GET', `/?key=${key}`, {}, '',
        'forbidden: the Host header does not name this inspector\n'],
      ['a POST of another origin', 'POST', '/replay',
        { Host: host, Origin: endpoint.origin, 'X-FernLoop-Inspect-Key': key, ...json },
        replayBody, 'forbidden: cross-origin request\n'],
      ['a POST of no origin', 'POST', '/replay',
        { Host: host, 'X-FernLoop-Inspect-Key': key, ...json }, replayBody,
        'forbidden: cross-origin request\n'],
      ['a cross-site POST with its own origin', 'POST', '/replay',
        { Host: host, Origin: session.origin, 'Sec-Fetch-Site': 'cross-site',
          'X-FernLoop-Inspect-Key': key, ...json }, replayBody,
        'forbidden: cross-origin request\n'],
    ];
    for (const [name, method, target, headers, body, text] of refusals) {
      assert.deepEqual(await rawRequest(method, target, headers, body), { status: 403, body: text },
        name);
    }
    assert.equal(endpoint.requests('/missing').length, replays);

    // The same in a browser, and a page of another origin that knows the key.
    await cases.refusesOtherPages(chromium.browser);

    // The very request the page makes is let through.
    assert.equal((await rawRequest('POST', '/replay', { Host: host, Origin: session.origin,
      'Sec-Fetch-Site': 'same-origin', 'X-FernLoop-Inspect-Key': key, ...json },
    replayBody)).status, 200);
    assert.equal(endpoint.requests('/missing').length, replays + 1);
  });

test('Ctrl+C ends the session with the page still open', async () => {
  const code = await session.stop();
  const lines = session.lines();
  session = null;
  assert.equal(code, 0);
  assert.equal(lines[lines.length - 1], '✔ Session closed. Goodbye.');
  await page.waitForFunction(() => document.getElementById('feed-state').dataset.state !==
    'live', WAIT);
});

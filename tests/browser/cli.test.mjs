// The inspector page of the real program in a real browser: fernloop-cli
// listen --inspect, logged in to the gateway simulator, forwarding the
// simulator's deliveries to a local endpoint (lib/cli_session.mjs), looked
// at with Debian's headless chromium. What the page shows is compared with
// the session's own record of events (--events-file) and with what the
// endpoint and the simulator received.
// Run by CTest; skipped (exit 77) only when chromium is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { CHROMIUM, launchChromium } from './lib/browser.mjs';
import { startCliSession, waitFor } from './lib/cli_session.mjs';
import { startEndpoint } from './lib/endpoint.mjs';
import { pageHelpers } from './lib/page.mjs';
import { readFeed } from './lib/feed.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIPPED: ${CHROMIUM} is not installed; scripts/install-deps.sh installs Debian's ` +
    'chromium');
  process.exit(77);
}
if (!fs.existsSync(path.join(here, 'node_modules', 'puppeteer-core'))) {
  console.error('puppeteer-core is not installed: run scripts/install-deps.sh ' +
    '(npm ci in tests/browser)');
  process.exit(1);
}

const OUT = process.env.FL_BROWSER_OUT || path.join(here, 'out');
// Generous: sanitizer builds and a busy machine are slow. Polled on a timer:
// a page behind another tab gets no animation frames.
const WAIT = { timeout: 30000, polling: 100 };
// The program's reconnection back-off, which no test can shorten.
const RECONNECT_WAIT = { timeout: 90000, polling: 100 };
const SECRETS = ['Bearer s3cr3t-token', 'sid=cookie-secret', 'sig-secret', 'secret-cookie'];
const ORDER_BODY = '{"order_id":1001,"items":[{"sku":"fern-01","qty":2}],"paid":true}';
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

const { rows, waitForTopRow, waitForRows, select, block, setFilter, waitForCount } =
  pageHelpers(() => page, WAIT);

async function waitForGateway(on, state, wait = WAIT) {
  await on.waitForFunction((want) => document.getElementById('gateway-state').dataset.state ===
    want, wait, state);
  return on.$eval('#gateway-state', (e) => e.textContent);
}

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
  session = await startCliSession({ endpointPort: new URL(endpoint.origin).port,
    redact: REDACT });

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
  page = await chromium.browser.newPage();
  await page.setViewport({ width: 1280, height: 760 });
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    requested.push(request.url());
    const url = request.url();
    if (url.startsWith('data:') || new URL(url).origin === session.origin) request.continue();
    else request.abort();
  });
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
});

after(async () => {
  await chromium?.close();
  feed?.close();
  await session?.stop();
  await endpoint?.close();
});

test('the page opens with the key and shows the deliveries received before', async () => {
  const response = await page.goto(session.url);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-security-policy'],
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  await waitForCount('3 deliveries');
  const shown = await rows();
  assert.deepEqual(shown.map((r) => r.id), ['r_refused', 'r_missing', 'r_order']);
  assert.deepEqual(shown.map((r) => r.cells.slice(1, 4)), [
    ['POST', '/hooks', 'CONNECTION_REFUSED'],
    ['GET', '/missing?page=2', '404 Not Found'],
    ['POST', '/orders', '200 OK'],
  ]);
  for (const row of shown) {
    const outcome = session.events().find((e) => e.request_id === row.id &&
      e.type !== 'delivery.received');
    assert.equal(row.cells[4], `${outcome.duration_ms} ms`, row.id);
  }
  assert.equal(recorded('delivery.error', 'r_refused').error, 'CONNECTION_REFUSED');

  // The bar tells of the session, which had started long before the page.
  await page.waitForFunction(() => document.getElementById('feed-state').textContent ===
    'Page: live', WAIT);
  assert.equal(await waitForGateway(page, 'connected'), 'Gateway: connected');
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
  await waitForTopRow('r_item');
  await waitForCount('4 deliveries');
  const shown = await rows();
  assert.deepEqual(shown.map((r) => r.id), ['r_item', 'r_refused', 'r_missing', 'r_order']);
  assert.deepEqual(shown[0].cells, [received.time.slice(11, 23), 'PUT', '/items/7', '200 OK',
    `${recorded('delivery.response', 'r_item').duration_ms} ms`]);

  await select('r_item');
  const request = await block('request');
  assert.equal(request.facts.received, received.time);
  assert.deepEqual(request.headers, Object.entries(received.headers));
  assert.equal(request.body, 'seven');
});

test('the detail pane shows the exact request and response, configured values masked',
  async () => {
    await select('r_order');
    const received = recorded('delivery.received', 'r_order');
    const response = recorded('delivery.response', 'r_order');

    const request = await block('request');
    assert.deepEqual(request.facts, {
      target: `${endpoint.origin}/orders`,
      'endpoint-path': '/orders',
      timeout: '5000 ms',
      'created-at': received.created_at,
      // Rebuilt from the history for a page opened later: the same as the
      // event feed says, never before the delivery arrived.
      received: feed.find('delivery.received', 'r_order').time,
    });
    assert.ok(request.facts.received >= received.time, request.facts.received);
    assert.deepEqual(request.headers, [
      ['Authorization', '[REDACTED]'],
      ['Content-Type', 'application/json'],
      ['Cookie', '[REDACTED]'],
      ['X-FernLoop-Debug', 'true'],
      ['X-FernLoop-Request-ID', 'r_order'],
      ['X-FernLoop-Session-ID', session.sessionId],
      ['X-Signature', '[REDACTED]'],
      ['X-Trace', 'trace-1'],
    ]);
    assert.deepEqual(request.headers, Object.entries(received.headers));
    assert.equal(request.body, [
      '{',
      '  "order_id": 1001,',
      '  "items": [',
      '    {',
      '      "sku": "fern-01",',
      '      "qty": 2',
      '    }',
      '  ],',
      '  "paid": true',
      '}',
    ].join('\n'));
    assert.equal(received.body, ORDER_BODY);

    const shown = await block('response');
    assert.deepEqual(shown.facts, { status: '200 OK', duration: `${response.duration_ms} ms`,
      time: feed.find('delivery.response', 'r_order').time });
    assert.deepEqual(shown.headers, Object.entries(response.headers));
    assert.deepEqual(shown.headers.find(([name]) => name === 'Set-Cookie'),
      ['Set-Cookie', '[REDACTED]']);
    assert.deepEqual(shown.headers.find(([name]) => name === 'X-Count'), ['X-Count', '1']);
    assert.equal(shown.body, '{\n  "ok": true,\n  "count": 1\n}');

    // The real values went to the endpoint; the page never had them.
    const sent = endpoint.requests('/orders')[0].rawHeaders;
    for (const secret of SECRETS.slice(0, 3)) assert.ok(sent.includes(secret), secret);
    const html = await page.content();
    for (const secret of SECRETS) assert.ok(!html.includes(secret), secret);
    for (const secret of SECRETS) {
      assert.ok(!JSON.stringify(feed.events).includes(secret), secret);
    }
  });

test('the filter narrows the list by method, path and status', async () => {
  const cases = [
    ['GET', ['r_missing']],
    ['post', ['r_refused', 'r_order']],
    ['4xx', ['r_missing']],
    ['20', ['r_item', 'r_order']],
    ['items', ['r_item']],
    ['page=2', ['r_missing']],
    ['REFUSED', ['r_refused']],
    ['POST 2xx', ['r_order']],
    ['DELETE', []],
  ];
  for (const [filter, want] of cases) {
    await setFilter(filter);
    await waitForRows(want);
    assert.equal(await page.$eval('#count', (e) => e.textContent),
      `${want.length} of 4 deliveries`, filter);
  }
  assert.equal(await page.$eval('#empty', (e) => e.hidden ? '' : e.textContent),
    'No delivery matches the filter.');
  await setFilter('');
  await waitForCount('4 deliveries');
});

test('replay sends the request again, shows the new response beside the old one and ' +
  'answers nothing to the gateway', async () => {
  await select('r_order');
  assert.equal((await repliesFor('r_order')).length, 1);
  await page.click('#replay-button');
  await page.waitForSelector('#replay dd[data-field="status"]', WAIT);

  // The endpoint received the very same request a second time.
  const [first, again] = endpoint.requests('/orders');
  assert.ok(again, 'the endpoint did not receive the replay');
  assert.equal(again.method, first.method);
  assert.equal(again.url, first.url);
  assert.deepEqual(again.rawHeaders, first.rawHeaders);
  assert.equal(again.body, ORDER_BODY);

  const original = await block('response');
  const replay = await block('replay');
  assert.equal(replay.facts.status, '200 OK');
  assert.equal(original.body, '{\n  "ok": true,\n  "count": 1\n}');
  assert.equal(replay.body, '{\n  "ok": true,\n  "count": 2\n}');
  assert.deepEqual(replay.headers.find(([name]) => name === 'X-Count'), ['X-Count', '2']);
  assert.deepEqual(replay.headers.find(([name]) => name === 'Set-Cookie'),
    ['Set-Cookie', '[REDACTED]']);
  const [left, right] = await Promise.all(['#response', '#replay'].map((s) =>
    page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
  assert.ok(right.left > left.right - 1 && Math.abs(right.top - left.top) < 1,
    'the replay is shown beside the response');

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
  await select('r_refused');
  await page.click('#replay-button');
  await page.waitForSelector('#replay dd[data-field="error"]', WAIT);
  assert.equal((await block('replay')).facts.error, 'CONNECTION_REFUSED');
  assert.equal((await repliesFor('r_refused')).length, 1);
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
  assert.deepEqual((await rows())[0].cells.slice(1, 4), ['GET', '/back', '200 OK']);
});

test('the page asked no other host for anything and broke no rule of its policy', async () => {
  assert.ok(requested.length > 0);
  const foreign = requested.filter((u) => !u.startsWith('data:') &&
    new URL(u).origin !== session.origin);
  assert.deepEqual(foreign, []);
  // The page, its script, its style sheet and its feed, each with the key.
  for (const p of ['/', '/app.js', '/app.css', '/events']) {
    assert.ok(requested.some((u) => new URL(u).pathname === p &&
      new URL(u).searchParams.get('key') === session.key), p);
  }
  assert.deepEqual(problems, []);
});

test('requests without the key, naming another host or from another origin are refused',
  async () => {
    const host = new URL(session.origin).host;
    const port = new URL(session.origin).port;
    const key = session.key;
    const json = { 'Content-Type': 'application/json' };
    const replayBody = JSON.stringify({ request_id: 'r_missing' });
    const replays = endpoint.requests('/missing').length;
    const cases = [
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
    for (const [name, method, target, headers, body, text] of cases) {
      assert.deepEqual(await rawRequest(method, target, headers, body), { status: 403, body: text },
        name);
    }
    assert.equal(endpoint.requests('/missing').length, replays);

    // The same in a browser, and a page of another origin that knows the key.
    const other = await chromium.browser.newPage();
    try {
      let response = await other.goto(`${session.origin}/`);
      assert.equal(response.status(), 403);
      assert.equal(await response.text(), 'forbidden: missing or wrong key\n');

      response = await other.goto(`http://rebound.test:${port}/?key=${key}`);
      assert.equal(response.status(), 403);
      assert.equal(await response.text(),
        'forbidden: the Host header does not name this inspector\n');

      const orders = endpoint.requests('/orders').length;
      await other.goto(`${endpoint.origin}/attack?inspector=${encodeURIComponent(session.origin)}` +
        `&key=${key}&id=r_order`);
      await other.waitForFunction(() => window.results, WAIT);
      assert.deepEqual(await other.evaluate(() => window.results), {
        'cors-post': 'blocked: TypeError',
        'simple-post': 'blocked: TypeError',
        'read-page': 'blocked: TypeError',
      });
      assert.equal(endpoint.requests('/orders').length, orders);
    } finally {
      await other.close();
      await page.bringToFront();
    }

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

// The inspector page in a real browser: Debian's chromium, headless, driven
// by puppeteer-core, against a session that serves the real inspector
// (lib/harness.mjs) and forwards to a real local endpoint (lib/endpoint.mjs).
// Run by CTest; skipped (exit 77) only when chromium is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { CHROMIUM, launchChromium } from './lib/browser.mjs';
import { startEndpoint } from './lib/endpoint.mjs';
import { pageHelpers } from './lib/page.mjs';
import { readFeed } from './lib/feed.mjs';
import { startSession } from './lib/harness.mjs';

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
const WAIT = { timeout: 30000 };  // generous: sanitizer builds and a busy machine are slow
const SECRET = 's3cr3t-token';
const ORDER_BODY = '{"order_id":1001,"items":[{"sku":"fern-01","qty":2}],"paid":true}';

let endpoint;
let session;
let feed;
let chromium;
let page;
const requested = [];  // every URL the inspector page asked for
const problems = [];   // console errors and page errors

function delivery(id, method, path_, headers = {}, body = '', extra = {}) {
  return {
    request_id: id,
    method,
    path: path_,
    endpoint_url: `${endpoint.origin}/`,
    target: `${endpoint.origin}${path_}`,
    headers: { 'X-FernLoop-Debug': 'true', 'X-FernLoop-Request-ID': id,
      'X-FernLoop-Session-ID': 's_harness', ...headers },
    body,
    timeout_ms: 5000,
    ...extra,
  };
}

const { rows, waitForTopRow, waitForRows, select, block, setFilter, waitForCount } =
  pageHelpers(() => page, WAIT);

before(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  // Slow enough that a busy machine still shows a delivery arriving while a
  // replay to /slow is pending.
  endpoint = await startEndpoint({ slowMs: 4000 });
  session = await startSession();
  feed = readFeed(session.url);

  // What the session has received before the page opens.
  await session.deliver(delivery('r_order', 'POST', '/orders',
    { Authorization: `Bearer ${SECRET}`, 'Content-Type': 'application/json', 'X-Trace': 'trace-1' },
    ORDER_BODY));
  await session.deliver(delivery('r_missing', 'GET', '/missing?page=2'));
  await session.deliver({ ...delivery('r_refused', 'POST', '/hooks', {}, 'ping'),
    endpoint_url: 'http://127.0.0.1:1/hooks', target: 'http://127.0.0.1:1/hooks' });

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

test('the page opens with the key and shows the deliveries already received', async () => {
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
  const received = feed.find('delivery.received', 'r_order');
  assert.equal(shown[2].cells[0], received.time.slice(11, 23));
  assert.equal(shown[2].cells[4], `${feed.find('delivery.response', 'r_order').duration_ms} ms`);
  await page.waitForFunction(() => document.getElementById('feed-state').textContent ===
    'Page: live', WAIT);
  assert.equal(await page.$eval('#gateway-state', (e) => e.textContent), 'Gateway: connected');
  assert.match(await page.$eval('#session', (e) => e.textContent), /^s_harness /);
});

test('deliveries appear as they arrive, newest first', async () => {
  await session.deliver(delivery('r_item', 'PUT', '/items/7', { 'Content-Type': 'text/plain' },
    'seven'));
  await waitForTopRow('r_item');
  await waitForCount('4 deliveries');
  const shown = await rows();
  assert.deepEqual(shown.map((r) => r.id), ['r_item', 'r_refused', 'r_missing', 'r_order']);
  assert.deepEqual(shown[0].cells.slice(1, 4), ['PUT', '/items/7', '200 OK']);
});

test('the detail pane shows the exact request and response, sensitive values masked',
  async () => {
    await select('r_order');
    const received = feed.find('delivery.received', 'r_order');
    const response = feed.find('delivery.response', 'r_order');

    const request = await block('request');
    assert.deepEqual(request.facts, {
      target: `${endpoint.origin}/orders`,
      'endpoint-url': `${endpoint.origin}/`,
      'endpoint-path': '/orders',
      timeout: '5000 ms',
      'created-at': received.created_at,
      received: received.time,
    });
    assert.deepEqual(request.headers, [
      ['Authorization', '[REDACTED]'],
      ['Content-Type', 'application/json'],
      ['X-FernLoop-Debug', 'true'],
      ['X-FernLoop-Request-ID', 'r_order'],
      ['X-FernLoop-Session-ID', 's_harness'],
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

    const shown = await block('response');
    assert.equal(shown.facts.status, '200 OK');
    assert.equal(shown.facts.duration, `${response.duration_ms} ms`);
    assert.deepEqual(shown.headers, Object.entries(response.headers));
    assert.deepEqual(shown.headers.find(([name]) => name === 'Set-Cookie'),
      ['Set-Cookie', '[REDACTED]']);
    assert.equal(shown.body, '{\n  "ok": true,\n  "count": 1\n}');

    // The real values went to the endpoint; the page never had them.
    assert.ok(endpoint.requests('/orders')[0].rawHeaders.includes(`Bearer ${SECRET}`));
    const html = await page.content();
    assert.ok(!html.includes(SECRET));
    assert.ok(!html.includes('secret-cookie'));
  });

test('the filter narrows the list by method, path and status', async () => {
  const cases = [
    ['GET', ['r_missing']],
    ['post', ['r_refused', 'r_order']],
    ['4xx', ['r_missing']],
    ['20', ['r_item', 'r_order']],
    ['orders', ['r_order']],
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

test('replay sends the stored request again and shows the new response beside the old one',
  async () => {
    await select('r_order');
    const before = session.lines().length;
    await page.click('#replay-button');
    await page.waitForSelector('#replay dd[data-field="status"]', WAIT);

    // The endpoint received the very same request a second time.
    const [first, again] = endpoint.requests('/orders');
    assert.ok(again, 'the endpoint did not receive the replay');
    assert.equal(again.method, first.method);
    assert.equal(again.url, first.url);
    assert.deepEqual(again.rawHeaders, first.rawHeaders);
    assert.equal(again.body, ORDER_BODY);
    assert.ok(session.lines().slice(before).includes('replayed r_order'));

    const original = await block('response');
    const replay = await block('replay');
    assert.equal(replay.facts.status, '200 OK');
    assert.equal(original.body, '{\n  "ok": true,\n  "count": 1\n}');
    assert.equal(replay.body, '{\n  "ok": true,\n  "count": 2\n}');
    assert.deepEqual(replay.headers.find(([name]) => name === 'X-Count'), ['X-Count', '2']);
    const [left, right] = await Promise.all(['#response', '#replay'].map((s) =>
      page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
    assert.ok(right.left > left.right - 1 && Math.abs(right.top - left.top) < 1,
      'the replay is shown beside the response');

    // A picture of the stand-in session for the record; the README's comes
    // from the real program (cli.test.mjs).
    await page.screenshot({ path: path.join(OUT, 'inspector-harness.png') });
  });

test('a replay whose target is down or slow shows its error and the session goes on',
  async () => {
    await select('r_refused');
    await page.click('#replay-button');
    await page.waitForSelector('#replay dd[data-field="error"]', WAIT);
    assert.deepEqual((await block('replay')).facts.error, 'CONNECTION_REFUSED');

    // A target slower than the delivery's time limit.
    await session.deliver(delivery('r_timeout', 'POST', '/slow', {}, 'x', { timeout_ms: 300 }));
    await waitForTopRow('r_timeout');
    assert.equal((await rows())[0].cells[3], 'LOCAL_TIMEOUT');
    await select('r_timeout');
    await page.click('#replay-button');
    await page.waitForSelector('#replay dd[data-field="error"]', WAIT);
    assert.equal((await block('replay')).facts.error, 'LOCAL_TIMEOUT');

    // A slow replay holds up nothing: deliveries keep arriving meanwhile.
    await session.deliver(delivery('r_slow', 'POST', '/slow', {}, 'y'));
    await select('r_slow');
    await page.click('#replay-button');
    // The pane is drawn on the next frame, which a busy machine delays.
    await page.waitForFunction(() => document.getElementById('replay')?.textContent ===
      'ReplaySending the request again…', WAIT);
    assert.equal(await page.$eval('#replay-button', (e) => e.disabled), true);
    await session.deliver(delivery('r_during', 'POST', '/items/8', {}, 'eight'));
    await waitForTopRow('r_during');
    assert.equal(await page.$eval('#replay', (e) => e.textContent),
      'ReplaySending the request again…');
    await page.waitForSelector('#replay dd[data-field="status"]', WAIT);
    assert.equal((await block('replay')).body, 'slow done');
    assert.equal(endpoint.requests('/slow').length, 4);
  });

test('the connection state of the session is visible', async () => {
  const state = () => page.$eval('#gateway-state', (e) => [e.dataset.state, e.textContent]);
  await session.publish({ type: 'connection.lost', time: '2026-12-15T10:50:27.412Z',
    error: 'relay closed (1006)' });
  await page.waitForFunction(() => document.getElementById('gateway-state').dataset.state ===
    'reconnecting', WAIT);
  assert.deepEqual(await state(), ['reconnecting', 'Gateway: reconnecting (relay closed (1006))']);
  await session.publish({ type: 'warning', time: '2026-12-15T10:50:28.000Z',
    message: 'heartbeat failed' });
  await session.publish({ type: 'connection.reconnected', time: '2026-12-15T10:50:29.000Z' });
  await page.waitForFunction(() => document.getElementById('gateway-state').dataset.state ===
    'connected', WAIT);
  assert.deepEqual(await state(), ['connected', 'Gateway: connected']);
  assert.equal(await page.$eval('#notices', (e) => e.textContent), '⚠ heartbeat failed');
  assert.equal(await page.$eval('#feed-state', (e) => e.textContent), 'Page: live');
});

test('thousands of deliveries: the list draws only what is in sight', async () => {
  const before = await page.$eval('#count', (e) => Number.parseInt(e.textContent, 10));
  await session.bulk(3000);
  const total = before + 3000;
  await waitForCount(`${total} deliveries`);
  const drawn = await page.$$eval('#list .row', (els) => els.length);
  assert.ok(drawn < 80, `${drawn} rows in the page`);
  assert.equal((await rows())[0].id, 'r_bulk_2999');

  // The oldest delivery is at the bottom.
  await page.$eval('#list', (e) => { e.scrollTop = e.scrollHeight; });
  await page.waitForFunction(() => [...document.querySelectorAll('#list .row:not([hidden])')]
    .some((r) => r.dataset.id === 'r_order'), WAIT);
  const bottom = await rows();
  assert.equal(bottom[bottom.length - 1].id, 'r_order');
  assert.equal(bottom[bottom.length - 1].pos, total - 1);

  await setFilter('500');
  await waitForCount(`750 of ${total} deliveries`);
  await setFilter('');
  await waitForCount(`${total} deliveries`);
});

test('a page that falls behind is told to reload, and a reload brings it back', async () => {
  const count = await page.$eval('#count', (e) => e.textContent);
  // The notice the inspector sends to a page that stopped keeping up.
  await session.publish({ type: 'inspector.reload', time: '2026-12-15T10:50:30.000Z',
    message: "This page fell behind the session's events. Reload it to see them again." });
  await page.waitForSelector('#reload-notice', WAIT);
  assert.equal(await page.$eval('#reload-notice', (e) => e.textContent),
    "This page fell behind the session's events. Reload it to see them again.Reload");
  assert.equal(await page.$eval('#feed-state', (e) => e.textContent),
    'Page: stopped, reload to continue');

  await Promise.all([page.waitForNavigation(), page.click('#reload-notice button')]);
  await waitForCount(count);
  await page.waitForFunction(() => document.getElementById('feed-state').textContent ===
    'Page: live', WAIT);
  assert.equal(await page.$('#reload-notice'), null);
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

test('requests without the key, from a rebound host name or another origin are refused',
  async () => {
    const other = await chromium.browser.newPage();
    try {
      let response = await other.goto(`${session.origin}/`);
      assert.equal(response.status(), 403);
      assert.equal(await response.text(), 'forbidden: missing or wrong key\n');

      response = await other.goto(`${session.origin}/?key=${session.key.slice(1)}x`);
      assert.equal(response.status(), 403);

      // A name of another site that resolves to this machine (DNS rebinding).
      const port = new URL(session.origin).port;
      response = await other.goto(`http://rebound.test:${port}/?key=${session.key}`);
      assert.equal(response.status(), 403);
      assert.equal(await response.text(),
        'forbidden: the Host header does not name this inspector\n');

      // A page of another origin that even knows the key.
      const replays = endpoint.requests('/orders').length;
      const lines = session.lines().length;
      await other.goto(`${endpoint.origin}/attack?inspector=${encodeURIComponent(session.origin)}` +
        `&key=${session.key}&id=r_order`);
      await other.waitForFunction(() => window.results, WAIT);
      const results = await other.evaluate(() => window.results);
      assert.deepEqual(results, {
        'cors-post': 'blocked: TypeError',
        // Sent all the same (a no-cors request cannot be stopped), refused by
        // the inspector, and its answer withheld from the page.
        'simple-post': 'blocked: TypeError',
        'read-page': 'blocked: TypeError',
      });
      assert.equal(endpoint.requests('/orders').length, replays);
      assert.ok(!session.lines().slice(lines).some((l) => l.startsWith('replayed')));
    } finally {
      await other.close();
    }
  });

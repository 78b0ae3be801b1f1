// The inspector page in a real browser: Debian's chromium, headless, driven
// by puppeteer-core, against a session that serves the real inspector
// (lib/harness.mjs) and forwards to a real local endpoint (lib/endpoint.mjs).
// The checks it shares with cli.test.mjs are in lib/cases.mjs.
// Run by CTest; skipped (exit 77) only when chromium is not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, newInspectorPage, requireChromium } from './lib/browser.mjs';
import { ORDER_BODY, inspectorCases, localClock } from './lib/cases.mjs';
import { startEndpoint } from './lib/endpoint.mjs';
import { readFeed } from './lib/feed.mjs';
import { startSession } from './lib/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
requireChromium(here);

const OUT = process.env.FL_BROWSER_OUT || path.join(here, 'out');
const WAIT = { timeout: 30000 };  // generous: sanitizer builds and a busy machine are slow
const SECRET = 's3cr3t-token';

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

const cases = inspectorCases({
  page: () => page,
  session: () => session,
  endpoint: () => endpoint,
  outcome: (id) => feed.find('delivery.response', id) || feed.find('delivery.error', id),
  // The stand-in session sends them as the program does.
  withOutcomeFields: () => true,
  wait: WAIT,
  requested,
  problems,
});
const { rows, waitForTopRow, select, block, setFilter, waitForCount } = cases;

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
  page = await newInspectorPage(chromium.browser, session.origin, requested, problems);
});

after(async () => {
  await chromium?.close();
  feed?.close();
  await session?.stop();
  await endpoint?.close();
});

test('the page opens with the key and shows the deliveries already received', async () => {
  const shown = await cases.opensWithTheDeliveriesReceivedBefore();
  const received = feed.find('delivery.received', 'r_order');
  assert.equal(shown[2].cells[0], localClock(received.time));
  assert.match(await page.$eval('#session', (e) => e.textContent), /^s_harness /);
});

test('deliveries appear as they arrive, newest first', async () => {
  await session.deliver(delivery('r_item', 'PUT', '/items/7', { 'Content-Type': 'text/plain' },
    'seven'));
  await cases.showsTheNewDeliveryOnTop();
});

test('the detail pane shows the exact request and response, sensitive values masked',
  async () => {
    const received = feed.find('delivery.received', 'r_order');
    await cases.showsTheOrderInDetail({
      received,
      response: feed.find('delivery.response', 'r_order'),
      facts: {
        target: `${endpoint.origin}/orders`,
        'endpoint-url': `${endpoint.origin}/`,
        'endpoint-path': '/orders',
        timeout: '5000 ms',
        'created-at': received.created_at,
        received: received.time,
      },
      headers: [
        ['Authorization', '[REDACTED]'],
        ['Content-Type', 'application/json'],
        ['X-FernLoop-Debug', 'true'],
        ['X-FernLoop-Request-ID', 'r_order'],
        ['X-FernLoop-Session-ID', 's_harness'],
        ['X-Trace', 'trace-1'],
      ],
      sent: [`Bearer ${SECRET}`],
      hidden: [SECRET, 'secret-cookie'],
    });
  });

test('the filter narrows the list by method, path and status', async () => {
  await cases.filters([['orders', ['r_order']]]);
});

test('replay sends the stored request again and shows the new response beside the old one',
  async () => {
    const before = session.lines().length;
    await cases.replaysTheOrder();
    assert.ok(session.lines().slice(before).includes('replayed r_order'));

    // A picture of the stand-in session for the record; the README's comes
    // from the real program (cli.test.mjs).
    await page.screenshot({ path: path.join(OUT, 'inspector-harness.png') });
  });

test('a replay whose target is down or slow shows its error and the session goes on',
  async () => {
    await cases.replaysTheRefused();

    // A target slower than the delivery's time limit.
    await session.deliver(delivery('r_timeout', 'POST', '/slow', {}, 'x', { timeout_ms: 300 }));
    await waitForTopRow('r_timeout');
    assert.equal((await rows())[0].cells[3], 'LOCAL_TIMEOUT');
    assert.equal(feed.find('delivery.error', 'r_timeout').error_code, 'LOCAL_TIMEOUT');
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

test('copy as curl gives a command that sends the same request', async () => {
  await cases.copiesTheOrderAsCurl({ real: { Authorization: `Bearer ${SECRET}` } });
});

test('edit and replay sends the edited request and shows the diff of the answers', async () => {
  const before = session.lines().length;
  await cases.editsAndReplaysTheOrder({ real: { Authorization: `Bearer ${SECRET}` } });
  assert.ok(session.lines().slice(before).includes('edited r_order'));
});

test('an edit that cannot be sent is refused in the page and sends nothing', async () => {
  const before = session.lines().length;
  await cases.refusesBadEdits();
  assert.ok(!session.lines().slice(before).includes('edited r_order'));
});

test('the timeline marks each delivery by its status band, a click on a mark selects it, ' +
  'and it tells the durations of the deliveries in view', async () => {
  await cases.timelineSelects('r_refused', 'failure', [['r_missing', '4xx'],
    ['r_timeout', 'failure']]);
  await cases.timelineFigures('items', ['r_during', 'r_item']);
  await cases.timelineFigures('GET', ['r_missing']);
});

test('Download HAR saves every delivery as forwarded, masked as shown, in HAR 1.2', async () => {
  const byId = await cases.harSaysWhatThePageShows({ hidden: [SECRET, 'secret-cookie'] });
  const timeout = byId.get('r_timeout');
  assert.equal(timeout.response.comment, 'LOCAL_TIMEOUT');
  assert.equal(timeout.time, feed.find('delivery.error', 'r_timeout').duration_ms);
});

test('the list stays in the order received when a slow delivery finishes last', async () => {
  // As a session's history sends them: in the order they finished.
  const slowAt = Date.now();
  const time = (ms) => new Date(ms).toISOString();
  const events = [
    ['delivery.received', 'r_fast_after', time(slowAt + 1), { method: 'GET' }],
    ['delivery.response', 'r_fast_after', time(slowAt + 6),
      { status: 200, status_text: 'OK', duration_ms: 5, headers: {}, body: '' }],
    ['delivery.received', 'r_slow_first', time(slowAt), { method: 'POST' }],
    ['delivery.response', 'r_slow_first', time(slowAt + 900),
      { status: 200, status_text: 'OK', duration_ms: 900, headers: {}, body: '' }],
  ];
  for (const [type, id, at, extra] of events) {
    const fields = type === 'delivery.received' ? { endpoint_path: `/${id}`,
      target: `${endpoint.origin}/${id}`, headers: {}, body: '' } : {};
    await session.publish({ type, time: at, request_id: id, ...fields, ...extra });
  }
  await waitForTopRow('r_fast_after');
  await cases.listsInTheOrderReceived('r_slow_first', 'r_fast_after');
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

test('the page shows the reason phrase and the failure code a session sends, or else the ' +
  'bare status and the whole error text', async () => {
  // Now: the list is in the order received, and these go on top.
  const at = new Date().toISOString();
  const outcomes = [
    ['r_teapot_new', { type: 'delivery.response', status: 418, status_text: "I'm a Teapot",
      duration_ms: 1, headers: {}, body: '' }, "418 I'm a Teapot"],
    ['r_teapot_old', { type: 'delivery.response', status: 418, duration_ms: 1, headers: {},
      body: '' }, '418'],
    ['r_reset_new', { type: 'delivery.error', error: 'NETWORK_ERROR: connection reset by peer',
      error_code: 'NETWORK_ERROR', duration_ms: 2 }, 'NETWORK_ERROR'],
    ['r_reset_old', { type: 'delivery.error', error: 'NETWORK_ERROR: connection reset by peer',
      duration_ms: 2 }, 'NETWORK_ERROR: connection reset by peer'],
  ];
  for (const [id, outcome] of outcomes) {
    await session.publish({ type: 'delivery.received', time: at, request_id: id, method: 'POST',
      endpoint_path: `/${id}`, target: `${endpoint.origin}/${id}`, headers: {}, body: '' });
    await session.publish({ time: at, request_id: id, ...outcome });
  }
  await waitForTopRow('r_reset_old');
  const shown = (await rows()).slice(0, 4);
  assert.deepEqual(shown.map((r) => [r.id, r.cells[3]]),
    outcomes.map(([id, , cell]) => [id, cell]).reverse());
  await select('r_reset_new');
  assert.deepEqual((await block('response')).facts,
    { error: 'NETWORK_ERROR: connection reset by peer', duration: '2 ms' });
  await select('r_teapot_new');
  assert.equal((await block('response')).facts.status, "418 I'm a Teapot");
  await select('r_teapot_old');
  assert.equal((await block('response')).facts.status, '418');
});

test('thousands of deliveries: the list draws only what is in sight', async () => {
  const before = await page.$eval('#count', (e) => Number.parseInt(e.textContent, 10));
  await session.bulk(3000);
  const total = before + 3000;
  await waitForCount(`${total} deliveries`);
  const drawn = await page.$$eval('#list .row', (els) => els.length);
  assert.ok(drawn < 80, `${drawn} rows in the page`);
  // The timeline draws a mark per column and band at most (two pixels a
  // column, six bands), however many deliveries there are.
  const { marks, columns } = await page.$eval('#timeline', (svg) => ({
    marks: svg.querySelectorAll('rect.mark[visibility="visible"]').length,
    columns: Math.floor(svg.getBoundingClientRect().width / 2),
  }));
  assert.ok(marks > 0 && marks <= columns * 6, `${marks} marks in ${columns} columns`);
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
  await cases.askedNoOtherHost();
});

test('requests without the key, from a rebound host name or another origin are refused',
  async () => {
    const lines = session.lines().length;
    await cases.refusesOtherPages(chromium.browser);
    assert.ok(!session.lines().slice(lines).some((l) => l.startsWith('replayed')));

    const other = await chromium.browser.newPage();
    try {
      const response = await other.goto(`${session.origin}/?key=${session.key.slice(1)}x`);
      assert.equal(response.status(), 403);
      assert.equal(await response.text(), 'forbidden: missing or wrong key\n');
    } finally {
      await other.close();
    }
  });

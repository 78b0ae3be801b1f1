// The inspector page of a real session with routes (fernloop-cli listen
// --route, lib/cli_session.mjs) in Debian's headless chromium: the header
// lists the routes, a routed delivery shows the target its route chose and
// reached, and the page's replay goes there too.
// Run by CTest; skipped (exit 77) only when chromium is not installed.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium, newInspectorPage, requireChromium } from './lib/browser.mjs';
import { startCliSession } from './lib/cli_session.mjs';
import { startEndpoint } from './lib/endpoint.mjs';
import { pageHelpers } from './lib/page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
requireChromium(here);

// Generous: a busy machine is slow.
const WAIT = { timeout: 30000, polling: 100 };

let fallback;
let billing;
let session;
let chromium;
let page;
const requested = [];
const problems = [];
const { select, block, waitForCount } = pageHelpers(() => page, WAIT);

function delivery(id, path_) {
  return { request_id: id, method: 'POST', path: path_, headers: {}, body: 'b', timeout_ms: 5000 };
}

before(async () => {
  fallback = await startEndpoint();
  billing = await startEndpoint();
  session = await startCliSession({ endpointPort: new URL(fallback.origin).port,
    args: ['--route', `/billing=${billing.origin}/`, '--route', '/mail=http://127.0.0.1:1'] });
  await session.deliver(delivery('r_bill', '/billing/invoices'));
  await session.deliver(delivery('r_other', '/billingx'));
  chromium = await launchChromium();
  page = await newInspectorPage(chromium.browser, session.origin, requested, problems);
});

after(async () => {
  await chromium?.close();
  await session?.stop();
  await billing?.close();
  await fallback?.close();
});

test('the header lists the routes and each delivery shows its routed target', async () => {
  assert.equal((await page.goto(session.url)).status(), 200);
  await waitForCount('2 deliveries');
  await page.waitForFunction(() => !document.getElementById('routes').hidden, WAIT);
  assert.equal(await page.$eval('#routes', (e) => e.textContent),
    `Routes: /billing → ${billing.origin}, /mail → http://127.0.0.1:1`);
  const started = session.events().find((e) => e.type === 'session.started');
  assert.deepEqual(started.routes, [{ prefix: '/billing', url: billing.origin },
    { prefix: '/mail', url: 'http://127.0.0.1:1' }]);

  await select('r_bill');
  assert.equal((await block('request')).facts.target, `${billing.origin}/billing/invoices`);
  await select('r_other');
  assert.equal((await block('request')).facts.target, `${fallback.origin}/billingx`);
  assert.equal(billing.requests('/billing/invoices').length, 1);
  assert.equal(fallback.requests('/billingx').length, 1);
  assert.equal(fallback.requests('/billing/invoices').length, 0);
  assert.deepEqual(problems, []);
});

test('a replay from the page goes where the route sends it', async () => {
  await select('r_bill');
  await page.click('#replay-button');
  await page.waitForSelector('#replay dd[data-field="status"]', WAIT);
  assert.equal((await block('replay')).facts.status, '200 OK');
  assert.equal(billing.requests('/billing/invoices').length, 2);
  assert.equal(fallback.requests('/billing/invoices').length, 0);
  assert.deepEqual(problems, []);
});

// The checks that both browser suites make of the inspector page, each
// against its own session: inspect.test.mjs against the stand-in session
// (lib/harness.mjs), cli.test.mjs against the real program
// (lib/cli_session.mjs). Both deliver the same requests first: r_order
// (POST /orders, ORDER_BODY, answered 200), r_missing (GET /missing?page=2,
// answered 404), r_refused (POST /hooks to a closed port); then r_item
// (PUT /items/7). A suite makes the checks through `inspectorCases(ctx)`:
//   page()               the page the tests use now
//   session()            the session
//   endpoint()           the local endpoint (lib/endpoint.mjs)
//   outcome(id)          the session's delivery.response or delivery.error
//                        event of this delivery
//   withOutcomeFields()  whether the session's events carry status_text and
//                        error_code (a session that does not yet has the page
//                        show the bare status)
//   wait                 the waiting option of the suite
//   requested, problems  every URL the page asked for; its console errors
//                        and page errors
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { waitFor } from './cli_session.mjs';
import { readFeed } from './feed.mjs';
import { readHar } from './har.mjs';
import { pageHelpers } from './page.mjs';

export const ORDER_BODY =
  '{"order_id":1001,"items":[{"sku":"fern-01","qty":2}],"paid":true}';
// ORDER_BODY as the page shows it.
const ORDER_BODY_SHOWN = [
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
].join('\n');
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
  "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Every filter both suites try on r_order, r_missing, r_refused and r_item:
// [filter, the rows it keeps, top to bottom].
const FILTER_CASES = [
  ['GET', ['r_missing']],
  ['post', ['r_refused', 'r_order']],
  ['4xx', ['r_missing']],
  ['20', ['r_item', 'r_order']],
  ['REFUSED', ['r_refused']],
  ['POST 2xx', ['r_order']],
  ['DELETE', []],
];

// The request id of a HAR entry: the program header every forward carries.
function harId(entry) {
  return entry.request.headers.find((h) => h.name === 'X-FernLoop-Request-ID')?.value;
}

// "10:50:27.412": the local clock of an RFC 3339 time, in the time zone of
// this process, which the browser shares.
export function localClock(time) {
  const d = new Date(Date.parse(time));
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.` +
    String(d.getMilliseconds()).padStart(3, '0');
}

// "05:29:59.007": the clock of an RFC 3339 time in India (UTC+05:30, no
// daylight saving), the zone the order test gives the page.
function kolkataClock(time) {
  return new Date(Date.parse(time) + 330 * 60000).toISOString().slice(11, 23);
}

// p50, p95 and the most of `durations` by nearest rank, as the timeline says them.
function figuresText(durations) {
  const sorted = [...durations].sort((a, b) => a - b);
  const rank = (q) => sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
  return `p50 ${rank(0.5)} ms · p95 ${rank(0.95)} ms · max ${sorted[sorted.length - 1]} ms`;
}

export function inspectorCases(ctx) {
  const helpers = pageHelpers(ctx.page, ctx.wait);
  const { rows, waitForTopRow, waitForRows, select, block, setFilter, waitForCount } = helpers;

  // What the status column and the Status fact show for a response of this
  // status and reason phrase.
  function statusText(status, reason) {
    return ctx.withOutcomeFields() ? `${status} ${reason}` : String(status);
  }

  // The outcome event of `id`, which carries the fields when the session
  // sends them.
  function outcome(id) {
    const ev = ctx.outcome(id);
    if (ctx.withOutcomeFields()) {
      const field = ev.type === 'delivery.error' ? 'error_code' : 'status_text';
      assert.ok(field in ev, `${field} in ${JSON.stringify(ev)}`);
    }
    return ev;
  }

  // Selects one of the first deliveries, which a long list has drawn only
  // at its bottom.
  async function selectOld(id) {
    await ctx.page().waitForFunction((want) => {
      const list = document.getElementById('list');
      list.scrollTop = list.scrollHeight;
      return document.querySelector(`#list .row[data-id="${want}"]:not([hidden])`) !== null;
    }, ctx.wait, id);
    await select(id);
  }

  async function waitForGateway(on, state, wait = ctx.wait) {
    await on.waitForFunction((want) => document.getElementById('gateway-state').dataset.state ===
      want, wait, state);
    return on.$eval('#gateway-state', (e) => e.textContent);
  }

  const cases = {
    ...helpers,
    statusText,
    waitForGateway,

    // The page, opened after the first three deliveries, shows them.
    async opensWithTheDeliveriesReceivedBefore() {
      const page = ctx.page();
      const response = await page.goto(ctx.session().url);
      assert.equal(response.status(), 200);
      assert.equal(response.headers()['content-security-policy'], CSP);
      await waitForCount('3 deliveries');
      const shown = await rows();
      assert.deepEqual(shown.map((r) => r.id), ['r_refused', 'r_missing', 'r_order']);
      assert.deepEqual(shown.map((r) => r.cells.slice(1, 4)), [
        ['POST', '/hooks', 'CONNECTION_REFUSED'],
        ['GET', '/missing?page=2', statusText(404, 'Not Found')],
        ['POST', '/orders', statusText(200, 'OK')],
      ]);
      for (const row of shown) {
        assert.equal(row.cells[4], `${outcome(row.id).duration_ms} ms`, row.id);
      }
      const refused = outcome('r_refused');
      assert.equal(refused.error, 'CONNECTION_REFUSED');
      if (ctx.withOutcomeFields()) assert.equal(refused.error_code, 'CONNECTION_REFUSED');
      await page.waitForFunction(() => document.getElementById('feed-state').textContent ===
        'Page: live', ctx.wait);
      assert.equal(await waitForGateway(page, 'connected'), 'Gateway: connected');
      return shown;
    },

    // r_item, delivered now, comes on top.
    async showsTheNewDeliveryOnTop() {
      await waitForTopRow('r_item');
      await waitForCount('4 deliveries');
      const shown = await rows();
      assert.deepEqual(shown.map((r) => r.id), ['r_item', 'r_refused', 'r_missing', 'r_order']);
      assert.deepEqual(shown[0].cells.slice(1, 4), ['PUT', '/items/7', statusText(200, 'OK')]);
      return shown;
    },

    // The detail pane of r_order: `received` and `response` are its events,
    // `facts` and `headers` what the request block must show, `sent` the
    // secrets the endpoint must have received and `hidden` those that the
    // page must not hold.
    async showsTheOrderInDetail({ received, response, facts, headers, sent, hidden }) {
      await select('r_order');
      const request = await block('request');
      assert.deepEqual(request.facts, facts);
      assert.deepEqual(request.headers, headers);
      assert.deepEqual(request.headers, Object.entries(received.headers));
      assert.equal(request.body, ORDER_BODY_SHOWN);

      const shown = await block('response');
      assert.equal(shown.facts.status, statusText(200, 'OK'));
      assert.equal(shown.facts.duration, `${response.duration_ms} ms`);
      assert.deepEqual(shown.headers, Object.entries(response.headers));
      assert.deepEqual(shown.headers.find(([name]) => name === 'Set-Cookie'),
        ['Set-Cookie', '[REDACTED]']);
      assert.equal(shown.body, '{\n  "ok": true,\n  "count": 1\n}');

      // The real values went to the endpoint; the page never had them.
      const rawHeaders = ctx.endpoint().requests('/orders')[0].rawHeaders;
      for (const secret of sent) assert.ok(rawHeaders.includes(secret), secret);
      const html = await ctx.page().content();
      for (const secret of hidden) assert.ok(!html.includes(secret), secret);
      return { request, response: shown };
    },

    // The filter over the four deliveries: the suite's own cases, then
    // FILTER_CASES, whose last matches nothing.
    async filters(extraCases) {
      for (const [filter, want] of [...extraCases, ...FILTER_CASES]) {
        await setFilter(filter);
        await waitForRows(want);
        assert.equal(await ctx.page().$eval('#count', (e) => e.textContent),
          `${want.length} of 4 deliveries`, filter);
      }
      assert.equal(await ctx.page().$eval('#empty', (e) => e.hidden ? '' : e.textContent),
        'No delivery matches the filter.');
      await setFilter('');
      await waitForCount('4 deliveries');
    },

    // Replays r_order: the endpoint receives the very same request again,
    // and the page shows the new response beside the old one.
    async replaysTheOrder() {
      const page = ctx.page();
      await select('r_order');
      await page.click('#replay-button');
      await page.waitForSelector('#replay dd[data-field="status"]', ctx.wait);

      const [first, again] = ctx.endpoint().requests('/orders');
      assert.ok(again, 'the endpoint did not receive the replay');
      assert.equal(again.method, first.method);
      assert.equal(again.url, first.url);
      assert.deepEqual(again.rawHeaders, first.rawHeaders);
      assert.equal(again.body, ORDER_BODY);

      const original = await block('response');
      const replay = await block('replay');
      assert.equal(replay.facts.status, statusText(200, 'OK'));
      assert.equal(original.body, '{\n  "ok": true,\n  "count": 1\n}');
      assert.equal(replay.body, '{\n  "ok": true,\n  "count": 2\n}');
      assert.deepEqual(replay.headers.find(([name]) => name === 'X-Count'), ['X-Count', '2']);
      assert.deepEqual(replay.headers.find(([name]) => name === 'Set-Cookie'),
        ['Set-Cookie', '[REDACTED]']);
      const [left, right] = await Promise.all(['#response', '#replay'].map((s) =>
        page.$eval(s, (e) => e.getBoundingClientRect().toJSON())));
      assert.ok(right.left > left.right - 1 && Math.abs(right.top - left.top) < 1,
        'the replay is shown beside the response');
    },

    // A replay of r_refused, whose target is down, shows its error.
    async replaysTheRefused() {
      await select('r_refused');
      await ctx.page().click('#replay-button');
      await ctx.page().waitForSelector('#replay dd[data-field="error"]', ctx.wait);
      assert.equal((await block('replay')).facts.error, 'CONNECTION_REFUSED');
    },

    ...editCases(ctx, helpers),

    // Saves the HAR file with the page's button, as a browser downloads it,
    // and reads it back against the HAR 1.2 schema. Answers the log and its
    // entries by request id.
    async downloadsTheHar() {
      const page = ctx.page();
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-inspect-har-'));
      const cdp = await page.browser().target().createCDPSession();
      try {
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: dir });
        assert.equal(await page.$eval('#har-download', (e) => e.textContent), 'Download HAR');
        await page.click('#har-download');
        const file = path.join(dir, 'fernloop-cli.har');
        await waitFor('the downloaded HAR file', () => fs.existsSync(file) &&
          !fs.readdirSync(dir).some((name) => name.endsWith('.crdownload')));
        const text = fs.readFileSync(file, 'utf8');
        const log = readHar(text);
        const byId = new Map(log.entries.map((e) => [harId(e), e]));
        assert.equal(byId.size, log.entries.length, 'one entry per delivery');
        return { text, log, byId };
      } finally {
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'default' });
        await cdp.detach();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },

    // The HAR file says what the page shows: every delivery in the order
    // received, r_order as forwarded with its response and the header
    // values masked as on the page, r_refused's failure as a comment; and
    // it is served with the key only. `hidden`: secrets it must not hold.
    async harSaysWhatThePageShows({ hidden }) {
      const { text, log, byId } = await cases.downloadsTheHar();
      assert.equal(log.creator.name, 'fernloop-cli');
      for (const id of ['r_order', 'r_missing', 'r_refused', 'r_item']) {
        assert.ok(byId.has(id), `${id} in the HAR file`);
      }
      const started = log.entries.map((e) => Date.parse(e.startedDateTime));
      assert.deepEqual(started, [...started].sort((a, b) => a - b));
      for (const secret of hidden) assert.ok(!text.includes(secret), secret);

      await selectOld('r_order');
      const request = await block('request');
      const response = await block('response');
      const order = byId.get('r_order');
      const pairs = (list) => list.map(({ name, value }) => [name, value]);
      assert.equal(order.request.method, 'POST');
      assert.equal(order.request.url, request.facts.target);
      assert.deepEqual(pairs(order.request.headers), request.headers);
      assert.deepEqual(order.request.postData, { mimeType: 'application/json', text: ORDER_BODY });
      assert.equal(order.request.bodySize, ORDER_BODY.length);
      const answered = outcome('r_order');
      assert.equal(order.response.status, 200);
      assert.equal(order.response.statusText, 'OK');
      assert.deepEqual(pairs(order.response.headers), response.headers);
      assert.deepEqual(order.response.content, { size: answered.body.length,
        mimeType: 'application/json', text: answered.body });
      assert.equal(order.time, answered.duration_ms);
      assert.deepEqual(order.timings, { send: 0, wait: answered.duration_ms, receive: 0 });

      const refused = byId.get('r_refused');
      const failure = outcome('r_refused');
      assert.equal(refused.response.status, 0);
      assert.equal(refused.response.comment, failure.error);
      assert.equal(refused.time, failure.duration_ms);
      assert.equal(refused.request.postData.text, 'ping');

      // Without the key: refused as every other path is.
      const bare = await fetch(`${ctx.session().origin}/api/har`);
      assert.deepEqual([bare.status, await bare.text()],
        [403, 'forbidden: missing or wrong key\n']);
      return byId;
    },

    // The timeline has a mark for `id` in its band (and one for each of
    // `others`, [id, band]); clicking it selects the delivery in the list and
    // the pane, in place of the first of `others`.
    async timelineSelects(id, band, others) {
      const page = ctx.page();
      const mark = `#timeline rect.mark[data-id="${id}"]`;
      await page.waitForSelector(mark, ctx.wait);
      for (const [other, otherBand] of [[id, band], ...others]) {
        await page.waitForSelector(`#timeline rect.mark.band-${otherBand}[data-id="${other}"]`,
          ctx.wait);
      }
      await selectOld(others[0][0]);  // another one first: the click must change it
      await page.$eval('#list', (e) => { e.scrollTop = 0; });
      // Near its top: the mark is as tall as its forward took, and shorter
      // ones of its column are drawn over it.
      const box = await (await page.$(mark)).boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + Math.min(1, box.height / 2));
      await page.waitForFunction((want) => document.querySelector('.detail-title .id')
        ?.textContent === want, ctx.wait, id);
      await page.waitForSelector(`#list .row.selected[data-id="${id}"]`, ctx.wait);
      await page.waitForSelector(`#timeline .selected-mark[data-id="${id}"]` +
        '[visibility="visible"]', ctx.wait);
    },

    // Under `filter`, which keeps `ids`, the timeline's figures are those of
    // their durations.
    async timelineFigures(filter, ids) {
      const all = await ctx.page().$eval('#count', (e) => e.textContent);
      await setFilter(filter);
      await waitForRows(ids);
      const text = figuresText(ids.map((id) => outcome(id).duration_ms));
      await ctx.page().waitForFunction((want) =>
        document.getElementById('timeline-stats').textContent === want, ctx.wait, text);
      await setFilter('');
      await waitForCount(all);
    },

    // With the page in another time zone and rebuilt from the session's
    // history (which comes in the order the deliveries finished): `slow`,
    // received first and finished last, stays right below `fast`; each row
    // tells the local time, and the UTC instant on hover.
    async listsInTheOrderReceived(slow, fast) {
      const page = ctx.page();
      const history = readFeed(ctx.session().url);
      try {
        const received = await waitFor('the history of the session', () => {
          const found = [slow, fast].map((id) => history.find('delivery.received', id));
          return found.every(Boolean) && found;
        });
        const count = await page.$eval('#count', (e) => e.textContent);
        await page.emulateTimezone('Asia/Kolkata');
        await page.reload();
        await waitForCount(count);
        const shown = await rows();
        const at = (id) => shown.findIndex((r) => r.id === id);
        assert.ok(at(fast) >= 0, `${fast} in sight`);
        assert.equal(at(slow), at(fast) + 1, JSON.stringify(shown.map((r) => r.id)));
        for (const [i, id] of [slow, fast].entries()) {
          const time = received[i].time;
          assert.equal(shown[at(id)].cells[0], kolkataClock(time), id);
          assert.equal(await page.$eval(`#list .row[data-id="${id}"] [data-col="time"]`,
            (e) => e.title), time, id);
        }
      } finally {
        history.close();
        await page.emulateTimezone();
      }
    },

    async askedNoOtherHost() {
      const { origin, key } = ctx.session();
      assert.ok(ctx.requested.length > 0);
      const foreign = ctx.requested.filter((u) => !u.startsWith('data:') &&
        new URL(u).origin !== origin);
      assert.deepEqual(foreign, []);
      // The page, its scripts, its style sheet and its feed, each with the key.
      for (const p of ['/', '/model.js', '/app.js', '/app.css', '/events']) {
        assert.ok(ctx.requested.some((u) => new URL(u).pathname === p &&
          new URL(u).searchParams.get('key') === key), p);
      }
      assert.deepEqual(ctx.problems, []);
    },

    // In another tab of `browser`: the page without the key, under a name of
    // another site that resolves to this machine (DNS rebinding), and a page
    // of another origin that even knows the key and tries a replay of
    // r_order, which never reaches the endpoint.
    async refusesOtherPages(browser) {
      const { origin, key } = ctx.session();
      const other = await browser.newPage();
      try {
        let response = await other.goto(`${origin}/`);
        assert.equal(response.status(), 403);
        assert.equal(await response.text(), 'forbidden: missing or wrong key\n');

        const port = new URL(origin).port;
        response = await other.goto(`http://rebound.test:${port}/?key=${key}`);
        assert.equal(response.status(), 403);
        assert.equal(await response.text(),
          'forbidden: the Host header does not name this inspector\n');

        const orders = ctx.endpoint().requests('/orders').length;
        await other.goto(`${ctx.endpoint().origin}/attack?inspector=` +
          `${encodeURIComponent(origin)}&key=${key}&id=r_order`);
        await other.waitForFunction(() => window.results, ctx.wait);
        assert.deepEqual(await other.evaluate(() => window.results), {
          'cors-post': 'blocked: TypeError',
          // Sent all the same (a no-cors request cannot be stopped), refused
          // by the inspector, and its answer withheld from the page.
          'simple-post': 'blocked: TypeError',
          'read-page': 'blocked: TypeError',
        });
        assert.equal(ctx.endpoint().requests('/orders').length, orders);
      } finally {
        await other.close();
        await ctx.page().bringToFront();
      }
    },
  };
  return cases;
}

// The body that the edit tests put in place of ORDER_BODY: a single quote,
// a double quote, a line break and non-ASCII text, for the editor and for
// the shell.
export const EDITED_BODY = 'it\'s "edited"\nline 2 – ü';

// Runs `command` with /bin/sh, as a user pastes it into a shell; resolves
// once curl has exited (the endpoint answers in this same process, so the
// command must not block it).
function runInShell(command) {
  return new Promise((resolve, reject) => {
    execFile('/bin/sh', ['-c', command], { env: { PATH: '/usr/bin:/bin', LC_ALL: 'C.UTF-8' },
      timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${command}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// [name, value] pairs of a recorded request's raw headers.
function pairs(rawHeaders) {
  const out = [];
  for (let i = 0; i < rawHeaders.length; i += 2) out.push([rawHeaders[i], rawHeaders[i + 1]]);
  return out;
}

// Every header of `want` arrived at the endpoint with exactly this value.
function assertHeadersArrived(got, want) {
  const arrived = pairs(got.rawHeaders).map(([n, v]) => `${n.toLowerCase()}: ${v}`);
  for (const [name, value] of want) {
    assert.ok(arrived.includes(`${name.toLowerCase()}: ${value}`),
      `${name}: ${value} in ${JSON.stringify(arrived)}`);
  }
}

// Edit and replay, copy as curl: the checks of r_order. `real` maps the
// masked header names of r_order to the values the endpoint received.
function editCases(ctx, { select, block }) {
  const page = () => ctx.page();

  async function setValue(selector, value) {
    await page().$eval(selector, (e, v) => { e.value = v; }, value);
  }

  // The row of the editor's header table named `name` (1-based), as a selector.
  async function headerRow(name) {
    const index = await page().$$eval('#edit-headers tr', (rows, want) => rows.findIndex((r) =>
      r.querySelector('.edit-header-name').value === want), name);
    assert.ok(index >= 0, `editor row ${name}`);
    return `#edit-headers tr:nth-child(${index + 1})`;
  }

  async function openEditor(id) {
    await select(id);
    await page().click('#edit-button');
    await page().waitForSelector('#editor #edit-send', ctx.wait);
  }

  // The command in the curl panel once it is there (revealed or not).
  async function curlCommand(revealed) {
    await page().waitForFunction((want) => document.getElementById('curl-command')?.dataset
      .revealed === want, ctx.wait, String(revealed));
    return page().$eval('#curl-command', (e) => e.value);
  }

  async function closePanel() {
    await page().click('.tool-panel .tool-head button');
    await page().waitForFunction(() => !document.querySelector('.tool-panel'), ctx.wait);
  }

  // The request block's headers with the masked values put back.
  async function realHeaders(real) {
    return (await block('request')).headers.map(([name, value]) =>
      [name, value === '[REDACTED]' ? real[name] : value]);
  }

  return {
    // Copy as curl of r_order: placeholders unless revealed; the revealed
    // command, run by /bin/sh and the real curl, makes the endpoint receive
    // the same method, path, headers and body as the delivery.
    async copiesTheOrderAsCurl({ real }) {
      await select('r_order');
      const headers = await realHeaders(real);
      await page().click('#curl-button');
      const masked = await curlCommand(false);
      assert.ok(masked.includes("-H 'Authorization: [REDACTED]'"), masked);
      for (const secret of Object.values(real)) assert.ok(!masked.includes(secret), secret);

      await page().click('#curl-reveal');
      const command = await curlCommand(true);
      for (const secret of Object.values(real)) assert.ok(command.includes(secret), secret);
      const before = ctx.endpoint().requests('/orders').length;
      await runInShell(command);
      const got = ctx.endpoint().requests('/orders')[before];
      assert.ok(got, 'the endpoint did not receive the command\'s request');
      assert.equal(got.method, 'POST');
      assert.equal(got.url, '/orders');
      assert.equal(got.body, ORDER_BODY);
      assertHeadersArrived(got, headers);

      // The revealed values leave with the panel.
      await closePanel();
      const html = await page().content();
      for (const secret of Object.values(real)) assert.ok(!html.includes(secret), secret);
    },

    // Edits r_order (target, a header, a new header, the body), keeps the
    // masked values, sends it: the endpoint receives the edited request with
    // the stored secrets, the page shows both answers and their diff, and
    // the edited request copied as curl arrives the same way again.
    async editsAndReplaysTheOrder({ real }) {
      const headers = await (async () => { await select('r_order'); return realHeaders(real); })();
      await openEditor('r_order');
      await setValue('#edit-target', '/orders?edited=yes');
      await setValue(`${await headerRow('X-Trace')} .edit-header-value`, 'trace-2');
      await page().click('#edit-add-header');
      await setValue('#edit-headers tr:last-child .edit-header-name', 'X-Edited');
      await setValue('#edit-headers tr:last-child .edit-header-value', "it's \"new\"");
      await setValue('#edit-body', EDITED_BODY);
      const before = ctx.endpoint().requests('/orders').length;
      await page().click('#edit-send');
      await page().waitForSelector('#edit-replay dd[data-field="status"]', ctx.wait);

      const got = ctx.endpoint().requests('/orders')[before];
      assert.ok(got, 'the endpoint did not receive the edited request');
      assert.equal(ctx.endpoint().requests('/orders').length, before + 1);
      assert.equal(got.method, 'POST');
      assert.equal(got.url, '/orders?edited=yes');
      assert.equal(got.body, EDITED_BODY);
      const edited = headers.map(([name, value]) => [name, name === 'X-Trace' ? 'trace-2' : value]);
      assertHeadersArrived(got, [...edited.filter(([name]) => !name.startsWith('X-FernLoop')),
        ['X-Edited', "it's \"new\""]]);

      // Both answers, side by side, and what differs between them.
      const count = before + 1;
      assert.equal(await page().$eval('#edit-original dd[data-field="status"]',
        (e) => e.textContent), ctx.withOutcomeFields() ? '200 OK' : '200');
      assert.equal(await page().$eval('#edit-replay pre.body', (e) => e.textContent),
        `{\n  "ok": true,\n  "count": ${count}\n}`);
      assert.equal(await page().$eval('#diff-status', (e) => e.textContent),
        `Status: ${ctx.withOutcomeFields() ? '200 OK' : '200'} (unchanged)`);
      const changed = await page().$$eval('#diff-headers tr', (rows) => rows.map((r) =>
        [r.dataset.kind, ...[...r.children].map((c) => c.textContent)]));
      assert.deepEqual(changed.find(([, name]) => name === 'X-Count'),
        ['changed', 'X-Count', '1', String(count)]);
      assert.deepEqual(changed.find(([, name]) => name === 'Set-Cookie'), undefined);
      assert.deepEqual(await page().$$eval('#diff-body .diff-line', (lines) => lines.map((l) =>
        [l.dataset.op, l.textContent])), [
        ['same', '  {\n'],
        ['same', '    "ok": true,\n'],
        ['removed', '-   "count": 1\n'],
        ['added', `+   "count": ${count}\n`],
        ['same', '  }\n'],
      ]);

      // The edited request as a command: revealed, run, received alike.
      await page().click('#edit-curl-button');
      await curlCommand(false);
      await page().click('#curl-reveal');
      const command = await curlCommand(true);
      await runInShell(command);
      const again = ctx.endpoint().requests('/orders')[before + 1];
      assert.ok(again, 'the endpoint did not receive the command\'s request');
      assert.equal(again.method, 'POST');
      assert.equal(again.url, '/orders?edited=yes');
      assert.equal(again.body, EDITED_BODY);
      assertHeadersArrived(again, [...edited, ['X-Edited', "it's \"new\""]]);
      await closePanel();
    },

    // What cannot be sent is refused with its reason in the editor, and
    // nothing reaches the endpoint: the session refuses the first two (400),
    // the page does not even send the third.
    async refusesBadEdits() {
      const cases = [
        ['a method that is not a token', async () => setValue('#edit-method', 'GE T'),
          'invalid method "GE T": a method is an HTTP token', true],
        ['a header value with a line break', async () => {
          await page().click(`${await headerRow('X-Trace')} .edit-header-value`, { clickCount: 3 });
          await page().keyboard.type('trace-3');
          await page().keyboard.press('Enter');
          await page().keyboard.type('Injected: 1');
        }, 'invalid value of header X-Trace: it holds a line break', true],
        ['a body of 3 MiB', async () => setValue('#edit-body', 'x'.repeat(3 << 20)),
          'the body is 3145728 bytes, more than the 1048576 bytes an edited request may carry',
          false],
      ];
      const posts = () => ctx.requested.filter((u) => new URL(u).pathname === '/replay/edited')
        .length;
      for (const [name, change, error, posted] of cases) {
        await openEditor('r_order');
        await change();
        const orders = ctx.endpoint().requests('/orders').length;
        const sent = posts();
        await page().click('#edit-send');
        await page().waitForFunction(() => !document.getElementById('edit-error').hidden,
          ctx.wait);
        assert.equal(await page().$eval('#edit-error', (e) => e.textContent), error, name);
        assert.equal(posts(), sent + (posted ? 1 : 0), name);
        assert.equal(ctx.endpoint().requests('/orders').length, orders, name);
        assert.equal(await page().$eval('#edit-result', (e) => e.textContent), '', name);
        await closePanel();
      }
      // The browser reports each refused request on the console; nothing else.
      const refused = 'Failed to load resource: the server responded with a status of 400 ' +
        '(Bad Request)';
      const end = Date.now() + ctx.wait.timeout;
      while (ctx.problems.filter((p) => p === refused).length < 2 && Date.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.equal(ctx.problems.filter((p) => p === refused).length, 2);
      ctx.problems.splice(0, ctx.problems.length, ...ctx.problems.filter((p) => p !== refused));
    },
  };
}

// The inspector page: the deliveries of a debug session as they arrive
// (newest first), a filter, a detail pane with the request and the
// response, and a replay button. Events come from the session's feed
// (/events, server-sent events) as JSON objects; the page only displays
// what they say (header values are masked by the session already) and
// never builds HTML from them: every text goes in through textContent.
'use strict';

(() => {
  // Every request carries the key: the feed and the scripts in their URL,
  // the page's own fetch calls in a header.
  const key = new URLSearchParams(location.search).get('key') || '';
  const KEY_HEADER = 'X-FernLoop-Inspect-Key';

  const ROW_HEIGHT = 28;  // as .row in app.css
  const OVERSCAN = 10;    // rows drawn above and below the visible ones
  const MAX_WARNINGS = 3;
  const METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS', 'TRACE',
    'CONNECT']);
  const REASONS = {
    200: 'OK', 201: 'Created', 202: 'Accepted', 204: 'No Content', 301: 'Moved Permanently',
    302: 'Found', 303: 'See Other', 304: 'Not Modified', 307: 'Temporary Redirect',
    308: 'Permanent Redirect', 400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden',
    404: 'Not Found', 405: 'Method Not Allowed', 408: 'Request Timeout', 409: 'Conflict',
    410: 'Gone', 413: 'Content Too Large', 415: 'Unsupported Media Type',
    422: 'Unprocessable Content', 429: 'Too Many Requests', 500: 'Internal Server Error',
    501: 'Not Implemented', 502: 'Bad Gateway', 503: 'Service Unavailable',
    504: 'Gateway Timeout',
  };

  const $ = (id) => document.getElementById(id);
  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Model --------------------------------------------------------------

  // One delivery: its delivery.received event, then its delivery.response
  // or delivery.error event.
  let entries = [];      // oldest first
  let byId = new Map();  // request_id -> entry
  let view = entries;    // the entries that pass the filter, oldest first
  let filters = [];      // predicates of the filter's terms; all must hold
  let selectedId = null;
  // Replays made from this page, by request_id: {pending}, {event} or
  // {failure}. Kept when the feed reconnects: they are not in the history.
  const replays = new Map();

  // What the next frame must redraw.
  const dirty = { list: false, detail: false, view: false, added: 0 };

  function resetModel() {
    entries = [];
    byId = new Map();
    view = entries;
    dirty.view = filters.length > 0;
    dirty.list = true;
    dirty.detail = true;
    dirty.added = 0;
  }

  function addDelivery(ev) {
    const known = byId.get(ev.request_id);
    if (known) {  // the same delivery again: keep its place
      known.received = ev;
      dirty.view = dirty.view || filters.length > 0;
      touch(known);
      return;
    }
    const entry = { id: ev.request_id, received: ev, outcome: null };
    entries.push(entry);
    byId.set(entry.id, entry);
    if (view !== entries) {
      if (!matches(entry)) return;
      view.push(entry);
    }
    dirty.added++;
    dirty.list = true;
  }

  function addOutcome(ev) {
    const entry = byId.get(ev.request_id);
    if (!entry) return;
    entry.outcome = ev;
    if (filters.length > 0) dirty.view = true;
    touch(entry);
  }

  function touch(entry) {
    dirty.list = true;
    if (entry.id === selectedId) dirty.detail = true;
  }

  function apply(ev) {
    switch (ev.type) {
      case 'inspector.reset':
        resetModel();
        break;
      case 'inspector.reload':
        stopFeed();
        showReload(ev.message);
        break;
      case 'session.started':
        showSession(ev);
        setBadge('gateway-state', 'connected', 'Gateway: connected');
        break;
      case 'delivery.received':
        addDelivery(ev);
        break;
      case 'delivery.response':
      case 'delivery.error':
        addOutcome(ev);
        break;
      case 'connection.lost':
        setBadge('gateway-state', 'reconnecting',
          'Gateway: reconnecting' + (ev.error ? ` (${ev.error})` : ''));
        break;
      case 'connection.reconnected':
        setBadge('gateway-state', 'connected', 'Gateway: connected');
        break;
      case 'session.closed':
        setBadge('gateway-state', 'closed', 'Gateway: session closed');
        break;
      case 'warning':
        showWarning(ev.message || '');
        break;
      case 'replay.response':
      case 'replay.error':
        replays.set(ev.request_id, { event: ev });
        if (ev.request_id === selectedId) dirty.detail = true;
        break;
      default:
        break;
    }
  }

  // ---- Texts of a delivery --------------------------------------------------

  function pathOf(entry) {
    const r = entry.received;
    return r.endpoint_path || r.target || '';
  }

  // What the status column says: "200 OK", an error code, or "…" while the
  // endpoint has not answered.
  function statusOf(entry) {
    const o = entry.outcome;
    if (!o) return { text: '…', cls: 'status-pending' };
    if (o.type === 'delivery.error') return { text: errorCode(o.error), cls: 'status-error' };
    return { text: statusText(o.status), cls: statusClass(o.status) };
  }

  function errorCode(error) {
    const text = String(error || 'ERROR');
    const colon = text.indexOf(':');
    return colon > 0 ? text.slice(0, colon) : text;
  }

  function statusText(status) {
    const reason = REASONS[status];
    return reason ? `${status} ${reason}` : String(status);
  }

  function statusClass(status) {
    if (status >= 500) return 'status-server';
    if (status >= 400) return 'status-client';
    if (status >= 300) return 'status-redirect';
    return 'status-ok';
  }

  function durationOf(entry) {
    const o = entry.outcome;
    return o && Number.isFinite(o.duration_ms) ? `${o.duration_ms} ms` : '';
  }

  // "10:50:27.412" of an RFC 3339 UTC time.
  function clockOf(time) {
    return typeof time === 'string' && time.length >= 23 ? time.slice(11, 23) : (time || '');
  }

  // ---- Filter ---------------------------------------------------------------

  // Terms separated by blanks, all of which must match: a method name
  // matches the method; "404" or "40" the start of the status, "4xx" its
  // class; anything else a part of the path or of the error code.
  function parseFilter(text) {
    return text.split(/\s+/).filter(Boolean).map((term) => {
      const upper = term.toUpperCase();
      if (METHODS.has(upper)) return (e) => String(e.received.method).toUpperCase() === upper;
      if (/^[1-5]xx$/i.test(term)) {
        const cls = Number(term[0]);
        return (e) => isResponse(e) && Math.floor(e.outcome.status / 100) === cls;
      }
      if (/^\d{1,3}$/.test(term)) {
        return (e) => isResponse(e) && String(e.outcome.status).startsWith(term);
      }
      const lower = term.toLowerCase();
      return (e) => pathOf(e).toLowerCase().includes(lower) ||
        (e.outcome && e.outcome.type === 'delivery.error' &&
          String(e.outcome.error).toLowerCase().includes(lower));
    });
  }

  function isResponse(e) {
    return e.outcome && e.outcome.type === 'delivery.response';
  }

  function matches(entry) {
    return filters.every((f) => f(entry));
  }

  function refilter() {
    view = filters.length === 0 ? entries : entries.filter(matches);
    dirty.view = false;
    dirty.added = 0;
    dirty.list = true;
  }

  // ---- Rendering --------------------------------------------------------------

  let frameRequested = false;
  function schedule() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(render);
    // A hidden tab gets no animation frames; it still keeps up, slowly.
    setTimeout(render, 500);
  }

  function render() {
    if (!frameRequested) return;
    frameRequested = false;
    if (dirty.view) refilter();
    if (dirty.list) renderList();
    if (dirty.detail) renderDetail();
  }

  // The list is virtual: only the rows in sight (and a few around them)
  // exist, positioned over a spacer as tall as the whole list, so
  // thousands of deliveries cost no more to draw than a screenful.
  const pool = [];
  function renderList() {
    dirty.list = false;
    const list = $('list');
    $('spacer').style.height = `${view.length * ROW_HEIGHT}px`;
    // Rows added on top push the list down; one that is scrolled stays on
    // what it shows.
    if (dirty.added > 0 && list.scrollTop > 0) list.scrollTop += dirty.added * ROW_HEIGHT;
    dirty.added = 0;

    const empty = $('empty');
    empty.hidden = view.length > 0;
    empty.textContent = entries.length > 0 ? 'No delivery matches the filter.' :
      'Waiting for deliveries…';
    const total = entries.length;
    const noun = total === 1 ? 'delivery' : 'deliveries';
    $('count').textContent = view === entries ? `${total} ${noun}` :
      `${view.length} of ${total} ${noun}`;

    const first = Math.max(0, Math.floor(list.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(view.length,
      Math.ceil((list.scrollTop + list.clientHeight) / ROW_HEIGHT) + OVERSCAN);
    while (pool.length < last - first) pool.push(list.appendChild(makeRow()));
    for (let i = 0; i < pool.length; i++) {
      const row = pool[i];
      const pos = first + i;
      if (pos >= last) {
        row.hidden = true;
        continue;
      }
      fillRow(row, view[view.length - 1 - pos], pos);
    }
  }

  function makeRow() {
    const row = el('div', 'row');
    row.setAttribute('role', 'option');
    for (const name of ['time', 'method', 'path', 'status', 'duration']) {
      const cell = el('span');
      cell.dataset.col = name;
      row.appendChild(cell);
    }
    return row;
  }

  function fillRow(row, entry, pos) {
    row.hidden = false;
    row.style.transform = `translateY(${pos * ROW_HEIGHT}px)`;
    row.dataset.id = entry.id;
    row.dataset.pos = String(pos);
    const selected = entry.id === selectedId;
    row.classList.toggle('selected', selected);
    row.setAttribute('aria-selected', String(selected));
    const [time, method, path, status, duration] = row.children;
    const st = statusOf(entry);
    time.textContent = clockOf(entry.received.time);
    method.textContent = entry.received.method || '';
    path.textContent = pathOf(entry);
    path.title = pathOf(entry);
    status.textContent = st.text;
    status.className = st.cls;
    duration.textContent = durationOf(entry);
  }

  function renderDetail() {
    dirty.detail = false;
    const pane = $('detail');
    const entry = byId.get(selectedId);
    if (!entry) {
      pane.replaceChildren(el('p', 'empty', selectedId ?
        'This delivery is no longer in the session\'s history.' :
        'Select a delivery to see its request and response.'));
      return;
    }
    const r = entry.received;
    const replay = replays.get(entry.id);

    const title = el('div', 'detail-title');
    title.append(el('h2', '', `${r.method || ''} ${pathOf(entry)}`),
      el('span', 'id', r.request_id));
    const button = el('button', '', replay && replay.pending ? 'Replaying…' : 'Replay');
    button.id = 'replay-button';
    button.type = 'button';
    button.title = 'Send this request again, exactly as it was forwarded, from this machine';
    button.disabled = Boolean(replay && replay.pending);
    button.addEventListener('click', () => replayDelivery(entry.id));
    title.append(button);

    const request = el('div', 'block');
    request.id = 'request';
    request.append(el('h3', '', 'Request'));
    request.append(facts([
      ['Target', r.target, 'target'],
      ['Endpoint URL', r.endpoint_url, 'endpoint-url'],
      ['Endpoint path', r.endpoint_path, 'endpoint-path'],
      ['Timeout', r.timeout_ms > 0 ? `${r.timeout_ms} ms` : '', 'timeout'],
      ['Created at', r.created_at, 'created-at'],
      ['Received', r.time, 'received'],
    ]));
    request.append(...headersAndBody('request', r));

    const outcomes = el('div', 'outcomes');
    outcomes.append(outcomeBlock('response', 'Response', entry.outcome,
      'Waiting for the endpoint…'));
    if (replay) outcomes.append(replayBlock(replay));

    pane.replaceChildren(title, request, outcomes);
  }

  function facts(rows) {
    const dl = el('dl', 'facts');
    for (const [label, value, field] of rows) {
      if (value === undefined || value === null || value === '') continue;
      const dd = el('dd', '', String(value));
      dd.dataset.field = field;
      dl.append(el('dt', '', label), dd);
    }
    return dl;
  }

  function headersAndBody(prefix, ev) {
    const table = el('table', 'headers');
    table.id = `${prefix}-headers`;
    const headers = ev.headers && typeof ev.headers === 'object' ? ev.headers : {};
    for (const name of Object.keys(headers)) {
      const tr = el('tr');
      tr.append(el('td', '', name), el('td', '', String(headers[name])));
      table.append(tr);
    }
    const parts = [el('h4', '', 'Headers'),
      Object.keys(headers).length > 0 ? table : el('p', 'note', 'No headers.')];
    const body = bodyOf(ev);
    parts.push(el('h4', '', 'Body'));
    const pre = el('pre', 'body', body.text);
    pre.id = `${prefix}-body`;
    parts.push(body.text === '' ? el('p', 'note', 'No body.') : pre);
    if (body.note) parts.push(el('p', 'note', body.note));
    if (ev.body_truncated) parts.push(el('p', 'note', 'The body was cut short.'));
    return parts;
  }

  function outcomeBlock(prefix, title, ev, waiting) {
    const block = el('div', 'block');
    block.id = prefix;
    block.append(el('h3', '', title));
    if (!ev) {
      block.append(el('p', 'note', waiting));
    } else if (ev.type === 'delivery.error' || ev.type === 'replay.error') {
      block.append(facts([['Error', ev.error, 'error'],
        ['Duration', `${ev.duration_ms} ms`, 'duration']]));
      block.querySelector('[data-field="error"]').classList.add('error-code');
    } else {
      block.append(facts([['Status', statusText(ev.status), 'status'],
        ['Duration', `${ev.duration_ms} ms`, 'duration'], ['At', ev.time, 'time']]));
      block.append(...headersAndBody(prefix, ev));
    }
    return block;
  }

  function replayBlock(replay) {
    if (replay.event) return outcomeBlock('replay', 'Replay', replay.event);
    const block = el('div', 'block');
    block.id = 'replay';
    block.append(el('h3', '', 'Replay'));
    if (replay.pending) {
      block.append(el('p', 'note', 'Sending the request again…'));
    } else {
      const p = el('p', 'error-code', replay.failure);
      p.dataset.field = 'error';
      block.append(p);
    }
    return block;
  }

  function bodyOf(ev) {
    if (typeof ev.body_base64 === 'string') {
      return { text: ev.body_base64, note: 'Not UTF-8 text: shown as base64.' };
    }
    const body = typeof ev.body === 'string' ? ev.body : '';
    const pretty = body === '' ? null : prettyJson(body);
    return pretty === null ? { text: body, note: '' } : { text: pretty, note: '' };
  }

  // Valid JSON re-indented by two blanks, scalars kept exactly as written
  // (a parse and print would round big numbers); null for anything else.
  function prettyJson(text) {
    try {
      JSON.parse(text);
    } catch (_) {
      return null;
    }
    let out = '';
    let depth = 0;
    const newline = () => '\n' + '  '.repeat(depth);
    for (let i = 0; i < text.length;) {
      const c = text[i];
      if (c === ' ' || c === '\t' || c === '\n' || c === '\r') {
        i++;
      } else if (c === '"') {
        let j = i + 1;
        while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
        out += text.slice(i, j + 1);
        i = j + 1;
      } else if (c === '{' || c === '[') {
        let j = i + 1;
        while (' \t\n\r'.includes(text[j])) j++;
        if (text[j] === (c === '{' ? '}' : ']')) {
          out += c + text[j];
          i = j + 1;
        } else {
          depth++;
          out += c + newline();
          i++;
        }
      } else if (c === '}' || c === ']') {
        depth--;
        out += newline() + c;
        i++;
      } else if (c === ',') {
        out += ',' + newline();
        i++;
      } else if (c === ':') {
        out += ': ';
        i++;
      } else {
        let j = i;
        while (j < text.length && !' \t\n\r,:]}'.includes(text[j])) j++;
        out += text.slice(i, j);
        i = j;
      }
    }
    return out;
  }

  // ---- Header bar and notices ---------------------------------------------

  function setBadge(id, state, text) {
    const badge = $(id);
    badge.dataset.state = state;
    badge.textContent = text;
  }

  function showSession(ev) {
    const parts = [ev.session_id, ev.fallback_target && `→ ${ev.fallback_target}`,
      ev.expires_at && `expires ${ev.expires_at}`].filter(Boolean);
    $('session').textContent = parts.join('  ');
  }

  function showWarning(message) {
    const notices = $('notices');
    const notice = el('div', 'notice', `⚠ ${message}`);
    notices.append(notice);
    const warnings = notices.querySelectorAll('.notice:not(.reload)');
    if (warnings.length > MAX_WARNINGS) warnings[0].remove();
  }

  function showReload(message) {
    const notice = el('div', 'notice reload');
    notice.id = 'reload-notice';
    const button = el('button', '', 'Reload');
    button.type = 'button';
    button.addEventListener('click', () => location.reload());
    notice.append(el('span', '', message || 'This page fell behind. Reload it.'), button);
    $('notices').prepend(notice);
  }

  // ---- Feed -------------------------------------------------------------------

  let source = null;

  function startFeed() {
    source = new EventSource(`/events?key=${encodeURIComponent(key)}`);
    source.onopen = () => setBadge('feed-state', 'live', 'Page: live');
    source.onmessage = (message) => {
      let ev;
      try {
        ev = JSON.parse(message.data);
      } catch (_) {
        return;
      }
      if (ev && typeof ev.type === 'string') apply(ev);
      schedule();
    };
    source.onerror = () => {
      if (!source) return;
      if (source.readyState === EventSource.CLOSED) {
        // Refused (too many pages open, or a wrong key): no retry.
        setBadge('feed-state', 'stopped', 'Page: disconnected, reload to retry');
      } else {
        setBadge('feed-state', 'reconnecting', 'Page: reconnecting');
      }
    };
  }

  function stopFeed() {
    if (source) source.close();
    source = null;
    setBadge('feed-state', 'stopped', 'Page: stopped, reload to continue');
  }

  // ---- Replay -------------------------------------------------------------------

  async function replayDelivery(id) {
    const current = replays.get(id);
    if (current && current.pending) return;
    replays.set(id, { pending: true });
    dirty.detail = true;
    schedule();
    let state;
    try {
      const res = await fetch('/replay', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [KEY_HEADER]: key },
        body: JSON.stringify({ request_id: id }),
        cache: 'no-store',
        credentials: 'omit',
      });
      const data = await res.json().catch(() => null);
      if (res.ok && data && typeof data.type === 'string') {
        state = { event: data };
      } else {
        state = { failure: (data && data.error) || `The inspector answered ${res.status}.` };
      }
    } catch (err) {
      state = { failure: `The inspector could not be reached (${err.message}).` };
    }
    replays.set(id, state);
    if (id === selectedId) dirty.detail = true;
    schedule();
  }

  // ---- Interaction --------------------------------------------------------------

  function select(id) {
    if (id === selectedId) return;
    selectedId = id;
    dirty.list = true;
    dirty.detail = true;
    schedule();
  }

  function moveSelection(step) {
    if (view.length === 0) return;
    const index = view.findIndex((e) => e.id === selectedId);
    // Display order is newest first: "down" goes to older entries.
    const pos = index < 0 ? 0 : Math.min(view.length - 1,
      Math.max(0, view.length - 1 - index + step));
    select(view[view.length - 1 - pos].id);
    const list = $('list');
    const top = pos * ROW_HEIGHT;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight) {
      list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
    }
  }

  function init() {
    const list = $('list');
    list.addEventListener('click', (event) => {
      const row = event.target.closest('.row');
      if (row && row.dataset.id) select(row.dataset.id);
    });
    list.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        moveSelection(event.key === 'ArrowDown' ? 1 : -1);
      }
    });
    list.addEventListener('scroll', () => {
      dirty.list = true;
      schedule();
    }, { passive: true });
    window.addEventListener('resize', () => {
      dirty.list = true;
      schedule();
    });

    let filterTimer = 0;
    $('filter').addEventListener('input', (event) => {
      clearTimeout(filterTimer);
      const text = event.target.value;
      filterTimer = setTimeout(() => {
        filters = parseFilter(text);
        $('list').scrollTop = 0;
        dirty.view = true;
        schedule();
      }, 80);
    });

    startFeed();
    dirty.list = true;
    schedule();
  }

  init();
})();

// The inspector page's model: the deliveries of the session, the filter, the
// selection, the replays made from the page, and every text the page shows
// of them. No DOM here: app.js draws what this says, and Node's test runner
// checks it (model_test.mjs). Loaded by the page as a plain script before
// app.js; it defines the global `inspectModel` there, and is a CommonJS
// module under Node.
'use strict';

((exports) => {
  // The list's geometry: one row's height (as .row in app.css) and how many
  // rows are drawn above and below the visible ones.
  const ROW_HEIGHT = 28;
  const OVERSCAN = 10;
  const METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS', 'TRACE',
    'CONNECT']);

  // The header bar's badges: [data-state, text].
  const GATEWAY = {
    connected: ['connected', 'Gateway: connected'],
    closed: ['closed', 'Gateway: session closed'],
  };
  const FEED = {
    live: ['live', 'Page: live'],
    reconnecting: ['reconnecting', 'Page: reconnecting'],
    refused: ['stopped', 'Page: disconnected, reload to retry'],
    stopped: ['stopped', 'Page: stopped, reload to continue'],
  };

  // ---- Texts of one event -----------------------------------------------------

  function pathOf(received) {
    return received.endpoint_path || received.target || '';
  }

  // "404 Not Found" with the reason phrase the session sent; the bare number
  // when it sent none.
  function statusText(ev) {
    const reason = typeof ev.status_text === 'string' ? ev.status_text : '';
    return reason ? `${ev.status} ${reason}` : String(ev.status);
  }

  function statusClass(status) {
    if (status >= 500) return 'status-server';
    if (status >= 400) return 'status-client';
    if (status >= 300) return 'status-redirect';
    return 'status-ok';
  }

  // A failure in a word: its code ("CONNECTION_REFUSED"), or its whole text
  // from a session that sends no code.
  function errorCode(ev) {
    if (typeof ev.error_code === 'string' && ev.error_code) return ev.error_code;
    return ev.error ? String(ev.error) : 'ERROR';
  }

  function durationText(ev) {
    return ev && Number.isFinite(ev.duration_ms) ? `${ev.duration_ms} ms` : '';
  }

  // "16:20:27.412", the local clock of an RFC 3339 time, as the compact
  // view shows it; a text that is no time as it is.
  function clockOf(time) {
    const ms = typeof time === 'string' ? Date.parse(time) : NaN;
    if (!Number.isFinite(ms)) return time || '';
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, '0');
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.` +
      String(d.getMilliseconds()).padStart(3, '0');
  }

  // When an event happened, in milliseconds; one without a time counts as
  // the newest.
  function timeOf(ev) {
    const ms = Date.parse(ev && ev.time);
    return Number.isFinite(ms) ? ms : Infinity;
  }

  // Puts `entry` into `list` (oldest first) by the time it was received,
  // after those received at the same time: the list reads in the order
  // deliveries arrived, whatever order they finished in (a session's
  // history comes in the order they finished).
  function insertByTime(list, entry) {
    let i = list.length;
    while (i > 0 && list[i - 1].ms > entry.ms) i--;
    list.splice(i, 0, entry);
  }

  function isError(ev) {
    return ev.type === 'delivery.error' || ev.type === 'replay.error';
  }

  // The status column: "200 OK", an error code, or "…" while the endpoint
  // has not answered; `cls` is the cell's class.
  function statusOf(entry) {
    const o = entry.outcome;
    if (!o) return { text: '…', cls: 'status-pending' };
    if (isError(o)) return { text: errorCode(o), cls: 'status-error' };
    return { text: statusText(o), cls: statusClass(o.status) };
  }

  // The cells of one row of the list; `utc` is the instant the time
  // stands for.
  function rowOf(entry) {
    const r = entry.received;
    return { time: clockOf(r.time), utc: r.time || '', method: r.method || '', path: pathOf(r),
      status: statusOf(entry), duration: durationText(entry.outcome) };
  }

  // ---- The detail pane ----------------------------------------------------------

  // [label, value, field] rows with a value; the field names the <dd>.
  function facts(rows) {
    return rows.filter(([, value]) => value !== undefined && value !== null && value !== '')
      .map(([label, value, field]) => [label, String(value), field]);
  }

  function requestFacts(r) {
    return facts([
      ['Target', r.target, 'target'],
      ['Endpoint URL', r.endpoint_url, 'endpoint-url'],
      ['Endpoint path', r.endpoint_path, 'endpoint-path'],
      ['Timeout', r.timeout_ms > 0 ? `${r.timeout_ms} ms` : '', 'timeout'],
      ['Created at', r.created_at, 'created-at'],
      ['Received', r.time, 'received'],
    ]);
  }

  // The facts of a response or a failure (of the delivery or of a replay).
  function outcomeFacts(ev) {
    if (isError(ev)) {
      return facts([['Error', ev.error || ev.error_code, 'error'],
        ['Duration', durationText(ev), 'duration']]);
    }
    return facts([['Status', statusText(ev), 'status'], ['Duration', durationText(ev), 'duration'],
      ['At', ev.time, 'time']]);
  }

  // [name, value] of the event's headers, in the order they came.
  function headersOf(ev) {
    const headers = ev.headers && typeof ev.headers === 'object' ? ev.headers : {};
    return Object.keys(headers).map((name) => [name, String(headers[name])]);
  }

  // The body as shown: JSON re-indented, other text as it is, bytes that
  // are not UTF-8 as the base64 the session sent, with a note saying so.
  function bodyOf(ev) {
    if (typeof ev.body_base64 === 'string') {
      return { text: ev.body_base64, note: 'Not UTF-8 text: shown as base64.' };
    }
    const body = typeof ev.body === 'string' ? ev.body : '';
    const pretty = body === '' ? null : prettyJson(body);
    return { text: pretty === null ? body : pretty, note: '' };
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

  // What the replay block says while its replay is pending or once it has
  // failed to reach the inspector (a finished one is drawn as an outcome).
  function replayNote(replay) {
    return replay.pending ? 'Sending the request again…' : replay.failure;
  }

  // ---- The header bar ----------------------------------------------------------

  function sessionText(ev) {
    return [ev.session_id, ev.fallback_target && `→ ${ev.fallback_target}`,
      ev.expires_at && `expires ${ev.expires_at}`].filter(Boolean).join('  ');
  }

  // The session's figures as the bar shows them, from the summary object the
  // session sends (it does the counting; the page shows what it says):
  // "5 received · 2xx 1 · 3xx 0 · 4xx 1 · 5xx 1 · failed 2 (CONNECTION_REFUSED 1,
  // NETWORK_ERROR 1) · p50 6 ms · p95 14 ms · max 14 ms". Every band is
  // shown, "other" only when a status fell outside them; only the failure
  // codes that occurred; no durations before a forward has finished.
  function summaryText(summary) {
    const s = summary && typeof summary === 'object' ? summary : {};
    const count = (v) => (Number.isFinite(v) ? v : 0);
    const answered = s.answered && typeof s.answered === 'object' ? s.answered : {};
    const failed = s.failed && typeof s.failed === 'object' ? s.failed : {};
    const parts = [`${count(s.received)} received`];
    for (const band of ['2xx', '3xx', '4xx', '5xx']) parts.push(`${band} ${count(answered[band])}`);
    if (count(answered.other) > 0) parts.push(`other ${answered.other}`);
    const codes = Object.keys(failed).filter((code) => count(failed[code]) > 0);
    const total = codes.reduce((sum, code) => sum + failed[code], 0);
    parts.push(codes.length === 0 ? 'failed 0' :
      `failed ${total} (${codes.map((code) => `${code} ${failed[code]}`).join(', ')})`);
    const d = s.duration_ms;
    if (d && typeof d === 'object') {
      for (const key of ['p50', 'p95', 'max']) {
        if (Number.isFinite(d[key])) parts.push(`${key} ${d[key]} ms`);
      }
    }
    return parts.join(' · ');
  }

  // The session's --route options, one "PREFIX → URL" each; empty for none.
  function routesText(ev) {
    const routes = Array.isArray(ev.routes) ? ev.routes : [];
    if (routes.length === 0) return '';
    return 'Routes: ' + routes.map((r) => `${r.prefix} → ${r.url}`).join(', ');
  }

  function reconnectingBadge(ev) {
    return ['reconnecting', 'Gateway: reconnecting' + (ev.error ? ` (${ev.error})` : '')];
  }

  // ---- Filter -------------------------------------------------------------------

  function isResponse(e) {
    return Boolean(e.outcome) && e.outcome.type === 'delivery.response';
  }

  // Terms separated by blanks, all of which must match: a method name
  // matches the method; "404" or "40" the start of the status, "4xx" its
  // class; anything else a part of the path or of the failure (its code or
  // its text). Answers the predicates, one a term.
  function parseFilter(text) {
    return String(text).split(/\s+/).filter(Boolean).map((term) => {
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
      return (e) => pathOf(e.received).toLowerCase().includes(lower) ||
        (Boolean(e.outcome) && e.outcome.type === 'delivery.error' &&
          [e.outcome.error_code, e.outcome.error].some((t) =>
            typeof t === 'string' && t.toLowerCase().includes(lower)));
    });
  }

  // ---- The list -------------------------------------------------------------------

  // The rows to draw, [first, last), for a list scrolled to `scrollTop` and
  // `height` pixels high that holds `length` rows.
  function visibleRange(scrollTop, height, length) {
    return {
      first: Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN),
      last: Math.min(length, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN),
    };
  }

  // The scroll position that brings row `pos` into sight, moving as little
  // as it can.
  function scrollToShow(pos, scrollTop, height) {
    const top = pos * ROW_HEIGHT;
    if (top < scrollTop) return top;
    if (top + ROW_HEIGHT > scrollTop + height) return top + ROW_HEIGHT - height;
    return scrollTop;
  }

  // The state of one page: the deliveries (one entry each: its
  // delivery.received event, then its delivery.response or delivery.error
  // event), the filter, the selection and the replays. `dirty` says what the
  // next frame must redraw; the page clears what it has drawn.
  class Inspector {
    constructor() {
      this.entries = [];      // oldest received first
      this.byId = new Map();  // request_id -> entry
      this.view = this.entries;  // the entries that pass the filter, oldest first
      this.filters = [];      // predicates of the filter's terms; all must hold
      this.selectedId = null;
      // Replays made from this page, by request_id: {pending}, {event} or
      // {failure}. Kept when the feed starts over: they are not in the history.
      this.replays = new Map();
      this.dirty = { list: false, detail: false, view: false, added: 0 };
    }

    reset() {
      this.entries = [];
      this.byId = new Map();
      this.view = this.entries;
      this.dirty.view = this.filters.length > 0;
      this.dirty.list = true;
      this.dirty.detail = true;
      this.dirty.added = 0;
    }

    // Takes one event of the feed. Answers what the page must do beyond
    // redrawing: {gateway: [state, text]}, {session: text, routes: text when
    // the session has routes}, {summary: text}, {warning: text},
    // {reload: text} (and stop the feed), or null.
    apply(ev) {
      switch (ev.type) {
        case 'inspector.reset':
          this.reset();
          return null;
        case 'inspector.reload':
          return { reload: ev.message || 'This page fell behind. Reload it.' };
        case 'session.started': {
          const routes = routesText(ev);
          return routes ? { session: sessionText(ev), routes, gateway: GATEWAY.connected }
            : { session: sessionText(ev), gateway: GATEWAY.connected };
        }
        case 'delivery.received':
          this.addDelivery(ev);
          return null;
        case 'delivery.response':
        case 'delivery.error':
          this.addOutcome(ev);
          return null;
        case 'connection.lost':
          return { gateway: reconnectingBadge(ev) };
        case 'connection.reconnected':
          return { gateway: GATEWAY.connected };
        case 'session.summary':
          return { summary: summaryText(ev.summary) };
        case 'session.closed':
          return ev.summary ? { gateway: GATEWAY.closed, summary: summaryText(ev.summary) } :
            { gateway: GATEWAY.closed };
        case 'warning':
          return { warning: `⚠ ${ev.message || ''}` };
        case 'replay.response':
        case 'replay.error':
          this.finishReplay(ev.request_id, { event: ev });
          return null;
        default:
          return null;
      }
    }

    addDelivery(ev) {
      const known = this.byId.get(ev.request_id);
      if (known) {  // the same delivery again: keep its place
        known.received = ev;
        this.dirty.view = this.dirty.view || this.filters.length > 0;
        this.touch(known);
        return;
      }
      const entry = { id: ev.request_id, received: ev, outcome: null, ms: timeOf(ev) };
      insertByTime(this.entries, entry);
      this.byId.set(entry.id, entry);
      if (this.view !== this.entries) {
        if (!this.matches(entry)) return;
        insertByTime(this.view, entry);
      }
      this.dirty.added++;
      this.dirty.list = true;
    }

    addOutcome(ev) {
      const entry = this.byId.get(ev.request_id);
      if (!entry) return;
      entry.outcome = ev;
      if (this.filters.length > 0) this.dirty.view = true;
      this.touch(entry);
    }

    touch(entry) {
      this.dirty.list = true;
      if (entry.id === this.selectedId) this.dirty.detail = true;
    }

    matches(entry) {
      return this.filters.every((f) => f(entry));
    }

    setFilter(text) {
      this.filters = parseFilter(text);
      this.dirty.view = true;
    }

    // Brings the view up to the filter.
    refilter() {
      this.view = this.filters.length === 0 ? this.entries : this.entries.filter((e) =>
        this.matches(e));
      this.dirty.view = false;
      this.dirty.added = 0;
      this.dirty.list = true;
    }

    // The entry shown at display position `pos` (0 is the newest).
    at(pos) {
      return this.view[this.view.length - 1 - pos];
    }

    selected() {
      return this.byId.get(this.selectedId);
    }

    // Answers whether the selection changed.
    select(id) {
      if (id === this.selectedId) return false;
      this.selectedId = id;
      this.dirty.list = true;
      this.dirty.detail = true;
      return true;
    }

    // Moves the selection `step` rows down (older) or up (newer), from the
    // top when nothing shown is selected; answers the new display position,
    // or -1 when the list is empty.
    moveSelection(step) {
      const view = this.view;
      if (view.length === 0) return -1;
      const index = view.findIndex((e) => e.id === this.selectedId);
      const pos = index < 0 ? 0 : Math.min(view.length - 1,
        Math.max(0, view.length - 1 - index + step));
      this.select(this.at(pos).id);
      return pos;
    }

    // "4 deliveries", or "1 of 4 deliveries" under a filter.
    countText() {
      const total = this.entries.length;
      const noun = total === 1 ? 'delivery' : 'deliveries';
      return this.view === this.entries ? `${total} ${noun}` :
        `${this.view.length} of ${total} ${noun}`;
    }

    // What the list says when it shows nothing.
    emptyText() {
      return this.entries.length > 0 ? 'No delivery matches the filter.' :
        'Waiting for deliveries…';
    }

    // What the detail pane says when no delivery can be shown.
    noDetailText() {
      return this.selectedId ? 'This delivery is no longer in the session\'s history.' :
        'Select a delivery to see its request and response.';
    }

    // Marks a replay of `id` as sent; false when one is still pending.
    startReplay(id) {
      const current = this.replays.get(id);
      if (current && current.pending) return false;
      this.finishReplay(id, { pending: true });
      return true;
    }

    finishReplay(id, state) {
      this.replays.set(id, state);
      if (id === this.selectedId) this.dirty.detail = true;
    }
  }

  // The state of a replay from the inspector's answer to POST /replay:
  // `status` its HTTP status, `data` its JSON body (null when it had none).
  function replayAnswer(status, data) {
    if (status >= 200 && status < 300 && data && typeof data.type === 'string') {
      return { event: data };
    }
    return { failure: (data && data.error) || `The inspector answered ${status}.` };
  }

  // The state of a replay whose request never reached the inspector.
  function replayUnreachable(message) {
    return { failure: `The inspector could not be reached (${message}).` };
  }

  Object.assign(exports, {
    ROW_HEIGHT, OVERSCAN, FEED, Inspector, pathOf, statusText, statusClass, errorCode,
    durationText, clockOf, timeOf, isError, statusOf, rowOf, requestFacts, outcomeFacts, headersOf,
    bodyOf, prettyJson, replayNote, sessionText, routesText, parseFilter, visibleRange, scrollToShow,
    replayAnswer, replayUnreachable,
    summaryText,
  });
})(typeof module === 'object' && module.exports ? module.exports :
  (globalThis.inspectModel = {}));

// The inspector page: the deliveries of a debug session as they arrive
// (newest first), a filter, a detail pane with the request and the
// response, and a replay button. Events come from the session's feed
// (/events, server-sent events) as JSON objects; the page only displays
// what they say (header values are masked by the session already) and
// never builds HTML from them: every text goes in through textContent.
// What it shows, and the state behind it, comes from model.js; this file
// only draws it and wires the page's events to it.
'use strict';

(() => {
  // Every request carries the key: the feed and the scripts in their URL,
  // the page's own fetch calls in a header.
  const key = new URLSearchParams(location.search).get('key') || '';
  const KEY_HEADER = 'X-FernLoop-Inspect-Key';

  const MAX_WARNINGS = 3;
  const model = globalThis.inspectModel;
  const state = new model.Inspector();
  const dirty = state.dirty;  // what the next frame must redraw

  const $ = (id) => document.getElementById(id);
  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // Takes one event of the feed into the model and shows what it says
  // beyond the list and the pane.
  function apply(ev) {
    const effect = state.apply(ev);
    if (!effect) return;
    if (effect.reload !== undefined) {
      stopFeed();
      showReload(effect.reload);
    }
    if (effect.session !== undefined) $('session').textContent = effect.session;
    if (effect.summary !== undefined) $('summary').textContent = effect.summary;
    if (effect.routes !== undefined) {
      $('routes').textContent = effect.routes;
      $('routes').hidden = false;
    }
    if (effect.gateway) setBadge('gateway-state', effect.gateway);
    if (effect.warning !== undefined) showWarning(effect.warning);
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
    const changed = dirty.view || dirty.list || dirty.detail;
    if (dirty.view) state.refilter();
    if (dirty.list) renderList();
    if (dirty.detail) renderDetail();
    if (changed) timeline.draw();
  }

  // The list is virtual: only the rows in sight (and a few around them)
  // exist, positioned over a spacer as tall as the whole list, so
  // thousands of deliveries cost no more to draw than a screenful.
  const pool = [];
  function renderList() {
    dirty.list = false;
    const list = $('list');
    const length = state.view.length;
    $('spacer').style.height = `${length * model.ROW_HEIGHT}px`;
    // Rows added on top push the list down; one that is scrolled stays on
    // what it shows.
    if (dirty.added > 0 && list.scrollTop > 0) list.scrollTop += dirty.added * model.ROW_HEIGHT;
    dirty.added = 0;

    const empty = $('empty');
    empty.hidden = length > 0;
    empty.textContent = state.emptyText();
    $('count').textContent = state.countText();

    const { first, last } = model.visibleRange(list.scrollTop, list.clientHeight, length);
    while (pool.length < last - first) pool.push(list.appendChild(makeRow()));
    for (let i = 0; i < pool.length; i++) {
      const row = pool[i];
      const pos = first + i;
      if (pos >= last) {
        row.hidden = true;
        continue;
      }
      fillRow(row, state.at(pos), pos);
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
    row.style.transform = `translateY(${pos * model.ROW_HEIGHT}px)`;
    row.dataset.id = entry.id;
    row.dataset.pos = String(pos);
    const selected = entry.id === state.selectedId;
    row.classList.toggle('selected', selected);
    row.setAttribute('aria-selected', String(selected));
    const [time, method, path, status, duration] = row.children;
    const cells = model.rowOf(entry);
    time.textContent = cells.time;
    time.title = cells.utc;
    method.textContent = cells.method;
    path.textContent = cells.path;
    path.title = cells.path;
    status.textContent = cells.status.text;
    status.className = cells.status.cls;
    duration.textContent = cells.duration;
  }

  function renderDetail() {
    dirty.detail = false;
    const pane = $('detail');
    const entry = state.selected();
    if (!entry) {
      pane.replaceChildren(el('p', 'empty', state.noDetailText()));
      return;
    }
    const r = entry.received;
    const replay = state.replays.get(entry.id);

    const title = el('div', 'detail-title');
    title.append(el('h2', '', `${r.method || ''} ${model.pathOf(r)}`),
      el('span', 'id', r.request_id));
    const button = el('button', '', replay && replay.pending ? 'Replaying…' : 'Replay');
    button.id = 'replay-button';
    button.type = 'button';
    button.title = 'Send this request again, exactly as it was forwarded, from this machine';
    button.disabled = Boolean(replay && replay.pending);
    button.addEventListener('click', () => replayDelivery(entry.id));
    title.append(button);
    // Edit and replay, copy as curl (edit_app.js).
    if (globalThis.inspectEditView) title.append(...globalThis.inspectEditView.actions(entry));

    const request = el('div', 'block');
    request.id = 'request';
    request.append(el('h3', '', 'Request'), facts(model.requestFacts(r)));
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
      const dd = el('dd', '', value);
      dd.dataset.field = field;
      if (field === 'error') dd.classList.add('error-code');
      dl.append(el('dt', '', label), dd);
    }
    return dl;
  }

  function headersAndBody(prefix, ev) {
    const headers = model.headersOf(ev);
    const table = el('table', 'headers');
    table.id = `${prefix}-headers`;
    for (const [name, value] of headers) {
      const tr = el('tr');
      tr.append(el('td', '', name), el('td', '', value));
      table.append(tr);
    }
    const parts = [el('h4', '', 'Headers'),
      headers.length > 0 ? table : el('p', 'note', 'No headers.')];
    const body = model.bodyOf(ev);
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
      return block;
    }
    block.append(facts(model.outcomeFacts(ev)));
    if (!model.isError(ev)) block.append(...headersAndBody(prefix, ev));
    return block;
  }

  function replayBlock(replay) {
    if (replay.event) return outcomeBlock('replay', 'Replay', replay.event);
    const block = el('div', 'block');
    block.id = 'replay';
    block.append(el('h3', '', 'Replay'));
    if (replay.pending) {
      block.append(el('p', 'note', model.replayNote(replay)));
    } else {
      const p = el('p', 'error-code', model.replayNote(replay));
      p.dataset.field = 'error';
      block.append(p);
    }
    return block;
  }

  // ---- Header bar and notices ---------------------------------------------

  function setBadge(id, [badgeState, text]) {
    const badge = $(id);
    badge.dataset.state = badgeState;
    badge.textContent = text;
  }

  function showWarning(text) {
    const notices = $('notices');
    notices.append(el('div', 'notice', text));
    const warnings = notices.querySelectorAll('.notice:not(.reload)');
    if (warnings.length > MAX_WARNINGS) warnings[0].remove();
  }

  function showReload(message) {
    const notice = el('div', 'notice reload');
    notice.id = 'reload-notice';
    const button = el('button', '', 'Reload');
    button.type = 'button';
    button.addEventListener('click', () => location.reload());
    notice.append(el('span', '', message), button);
    $('notices').prepend(notice);
  }

  // ---- Feed -------------------------------------------------------------------

  let source = null;

  function startFeed() {
    source = new EventSource(`/events?key=${encodeURIComponent(key)}`);
    source.onopen = () => setBadge('feed-state', model.FEED.live);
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
      // Refused (too many pages open, or a wrong key): no retry.
      setBadge('feed-state', source.readyState === EventSource.CLOSED ? model.FEED.refused :
        model.FEED.reconnecting);
    };
  }

  function stopFeed() {
    if (source) source.close();
    source = null;
    setBadge('feed-state', model.FEED.stopped);
  }

  // ---- Replay -------------------------------------------------------------------

  async function replayDelivery(id) {
    if (!state.startReplay(id)) return;
    schedule();
    let result;
    try {
      const res = await fetch('/replay', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [KEY_HEADER]: key },
        body: JSON.stringify({ request_id: id }),
        cache: 'no-store',
        credentials: 'omit',
      });
      result = model.replayAnswer(res.status, await res.json().catch(() => null));
    } catch (err) {
      result = model.replayUnreachable(err.message);
    }
    state.finishReplay(id, result);
    schedule();
  }

  // ---- Interaction --------------------------------------------------------------

  // ---- Timeline -----------------------------------------------------------------

  // A delivery picked on the timeline: selected, and brought into sight in
  // the list.
  function selectFromTimeline(id) {
    if (!state.select(id)) return;
    schedule();
    const index = state.view.findIndex((e) => e.id === id);
    if (index < 0) return;
    const list = $('list');
    list.scrollTop = model.scrollToShow(state.view.length - 1 - index, list.scrollTop,
      list.clientHeight);
  }

  const timeline = globalThis.inspectTimelineView.create({ svg: $('timeline'),
    stats: $('timeline-stats'), state, onSelect: selectFromTimeline });

  function moveSelection(step) {
    const pos = state.moveSelection(step);
    if (pos < 0) return;
    schedule();
    const list = $('list');
    list.scrollTop = model.scrollToShow(pos, list.scrollTop, list.clientHeight);
  }

  function init() {
    const list = $('list');
    list.addEventListener('click', (event) => {
      const row = event.target.closest('.row');
      if (row && row.dataset.id && state.select(row.dataset.id)) schedule();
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
        state.setFilter(text);
        $('list').scrollTop = 0;
        schedule();
      }, 80);
    });

    startFeed();
    dirty.list = true;
    schedule();
  }

  init();
})();

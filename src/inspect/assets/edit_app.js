// The page's "Edit and replay" and "Copy as curl" panels: the DOM side of
// edit.js and curl.js. app.js puts the two buttons of a delivery in its
// detail pane (actions()); the panels live outside that pane, so that the
// pane's redraws never touch what the user is typing. Every text goes in
// through textContent or a form field's value.
'use strict';

(() => {
  const key = new URLSearchParams(location.search).get('key') || '';
  const KEY_HEADER = 'X-FernLoop-Inspect-Key';
  const edit = globalThis.inspectEdit;
  const curl = globalThis.inspectCurl;
  // model.js runs after this file (app.js must follow it directly); it is
  // there by the time a button is clicked.
  const model = new Proxy({}, { get: (_, name) => globalThis.inspectModel[name] });

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function button(id, text, onClick) {
    const b = el('button', '', text);
    if (id) b.id = id;
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  // A JSON POST to the inspector with the key: [status, object or null].
  async function post(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [KEY_HEADER]: key },
      body: JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
    });
    return [res.status, await res.json().catch(() => null)];
  }

  // The one panel open at a time, over the right-hand side of the page.
  let panel = null;
  function openPanel(id, label) {
    closePanel();
    panel = el('section', 'tool-panel');
    panel.id = id;
    panel.setAttribute('role', 'dialog');
    panel.setAttribute('aria-label', label);
    document.body.append(panel);
    return panel;
  }
  function closePanel() {
    if (panel) panel.remove();
    panel = null;
  }
  function head(title, id) {
    const h = el('div', 'tool-head');
    const h2 = el('h2', '', `${title} `);
    h2.append(el('span', 'id', id));
    h.append(h2, button(null, 'Close', closePanel));
    return h;
  }

  // An outcome event as the diff compares it.
  function shownOutcome(ev) {
    if (!ev) return { status: 'waiting', headers: {}, body: '' };
    if (model.isError(ev)) return { status: model.errorCode(ev), headers: {}, body: '' };
    return { status: model.statusText(ev), headers: ev.headers || {},
      body: model.bodyOf(ev).text };
  }

  // ---- Copy as curl -------------------------------------------------------------

  async function copy(text, note) {
    try {
      await navigator.clipboard.writeText(text);
      note.textContent = 'Copied to the clipboard.';
    } catch (_) {
      note.textContent = 'Select the command above and copy it: the browser did not allow ' +
        'the page to copy.';
    }
  }

  // The panel with the command for `req` (see curl.js); `id` is the
  // delivery whose masked values a reveal asks for.
  function openCurl(id, req) {
    const p = openPanel('curl', 'Copy as curl');
    const reveal = el('input');
    reveal.type = 'checkbox';
    reveal.id = 'curl-reveal';
    const label = el('label', 'reveal');
    label.append(reveal, ' Reveal masked values in this copy');
    const text = el('textarea', 'command');
    text.id = 'curl-command';
    text.readOnly = true;
    text.rows = 10;
    text.spellcheck = false;
    const note = el('p', 'note');
    note.id = 'curl-note';
    const show = (revealed) => {
      text.value = curl.curlCommand(req, revealed);
      text.dataset.revealed = String(revealed !== undefined);
      copy(text.value, note);
    };
    reveal.addEventListener('change', async () => {
      if (!reveal.checked) return show(undefined);
      // The real values are asked for this one copy and kept nowhere else.
      try {
        const [status, data] = await post('/reveal', { request_id: id });
        if (status !== 200 || !data || !data.headers) {
          reveal.checked = false;
          note.textContent = data && data.error ? data.error : `status ${status}`;
          return;
        }
        if (reveal.checked && panel === p) show(data.headers);
      } catch (err) {
        reveal.checked = false;
        note.textContent = err.message;
      }
    });
    const again = button('curl-copy', 'Copy', () => copy(text.value, note));
    p.append(head('Copy as curl', id), label, text, again, note);
    if (!curl.hasMaskedValues(req)) label.hidden = true;
    show(undefined);
  }

  function requestOf(received) {
    return { method: received.method || 'GET', url: received.target || '',
      headers: model.headersOf(received), body: received.body || '',
      bodyBase64: received.body_base64 || '' };
  }

  // ---- Edit and replay ------------------------------------------------------------

  function headerRow(name, value) {
    const tr = el('tr');
    const n = el('input', 'edit-header-name');
    n.value = name;
    n.spellcheck = false;
    n.setAttribute('aria-label', 'Header name');
    const v = el('textarea', 'edit-header-value');
    v.rows = 1;
    v.value = value;
    v.spellcheck = false;
    v.setAttribute('aria-label', `Value of ${name || 'the header'}`);
    const cells = [el('td'), el('td'), el('td')];
    cells[0].append(n);
    cells[1].append(v);
    cells[2].append(button(null, 'Remove', () => tr.remove()));
    tr.append(...cells);
    return tr;
  }

  function openEditor(entry) {
    const r = entry.received;
    const start = edit.editorOf(r);
    const p = openPanel('editor', 'Edit and replay');

    const method = el('input', 'edit-method');
    method.id = 'edit-method';
    method.value = start.method;
    method.setAttribute('aria-label', 'Method');
    const target = el('input', 'edit-target');
    target.id = 'edit-target';
    target.value = start.target;
    target.setAttribute('aria-label', 'Path and query');
    const line = el('div', 'edit-line');
    line.append(method, target);

    const headers = el('table', 'headers edit-headers');
    headers.id = 'edit-headers';
    for (const [name, value] of start.headers) headers.append(headerRow(name, value));
    const add = button('edit-add-header', 'Add header', () => headers.append(headerRow('', '')));

    const body = el('textarea', 'edit-body');
    body.id = 'edit-body';
    body.rows = 10;
    body.spellcheck = false;
    body.value = start.body;
    const bodyPart = start.bodyBase64 ?
      el('p', 'note', 'The body is not UTF-8 text; it is sent as it was received.') : body;

    const error = el('p', 'error-code');
    error.id = 'edit-error';
    error.hidden = true;
    const result = el('div', 'edit-result');
    result.id = 'edit-result';

    const form = () => ({
      method: method.value,
      target: target.value,
      headers: [...headers.querySelectorAll('tr')].map((tr) => [
        tr.querySelector('.edit-header-name').value, tr.querySelector('.edit-header-value').value]),
      body: body.value,
      bodyBase64: start.bodyBase64,
    });
    const send = button('edit-send', 'Send', async () => {
      error.hidden = true;
      const sent = form();
      const { payload, error: refused } = edit.editPayload(r.request_id, sent);
      if (refused) return showError(refused);
      send.disabled = true;
      send.textContent = 'Sending…';
      result.replaceChildren(el('p', 'note', 'Waiting for the endpoint…'));
      let answer;
      try {
        const [status, data] = await post('/replay/edited', payload);
        answer = edit.editAnswer(status, data);
      } catch (err) {
        answer = { error: err.message };
      }
      send.disabled = false;
      send.textContent = 'Send';
      if (panel !== p) return;
      if (answer.error) {
        result.replaceChildren();
        return showError(answer.error);
      }
      showResult(result, entry, sent, answer);
    });
    function showError(text) {
      error.textContent = text;
      error.hidden = false;
    }

    p.append(head('Edit and replay', r.request_id), line,
      el('p', 'note', `Sent to ${r.target || ''} with this path and query, locally, never ` +
        'through the gateway. Masked values ([REDACTED]) are sent as received unless you ' +
        'change them.'),
      el('h4', '', 'Headers'), headers, add, el('h4', '', 'Body'), bodyPart, error, send, result);
  }

  function outcomeBlock(id, title, ev) {
    const block = el('div', 'block');
    block.id = id;
    block.append(el('h3', '', title));
    const o = shownOutcome(ev);
    const dl = el('dl', 'facts');
    const dd = el('dd', model.isError(ev || {}) ? 'error-code' : '', o.status);
    dd.dataset.field = 'status';
    dl.append(el('dt', '', 'Status'), dd);
    block.append(dl);
    const pre = el('pre', 'body', o.body);
    block.append(pre);
    return block;
  }

  // The edited replay's answer beside the original one, then their diff.
  function showResult(result, entry, sent, answer) {
    const sides = el('div', 'outcomes');
    sides.append(outcomeBlock('edit-original', 'Original response', entry.outcome),
      outcomeBlock('edit-replay', 'Edited replay', answer.outcome));
    const d = edit.diffOutcomes(shownOutcome(entry.outcome), shownOutcome(answer.outcome));

    const diff = el('div', 'block');
    diff.id = 'edit-diff';
    diff.append(el('h3', '', 'Differences'));
    const status = el('p', d.status.changed ? 'diff-changed' : '',
      d.status.changed ? `Status: ${d.status.before} → ${d.status.after}` :
        `Status: ${d.status.after} (unchanged)`);
    status.id = 'diff-status';
    const table = el('table', 'headers diff-headers');
    table.id = 'diff-headers';
    for (const h of d.headers) {
      if (h.kind === 'same') continue;
      const tr = el('tr');
      tr.dataset.kind = h.kind;
      tr.append(el('td', '', h.name), el('td', '', h.before ?? ''), el('td', '', h.after ?? ''));
      table.append(tr);
    }
    const lines = el('pre', 'body diff-body');
    lines.id = 'diff-body';
    for (const { op, text } of d.body) {
      const span = el('span', 'diff-line', `${op} ${text}\n`);
      span.dataset.op = op === ' ' ? 'same' : op === '-' ? 'removed' : 'added';
      lines.append(span);
    }
    diff.append(status, el('h4', '', 'Headers'),
      table.children.length > 0 ? table : el('p', 'note', 'No header changed.'),
      el('h4', '', 'Body'), lines);

    // The edited request, as it went out, for the shell.
    const req = { method: sent.method, url: answer.request.target || '',
      headers: sent.headers.filter(([name]) => name !== ''), body: sent.body,
      bodyBase64: sent.bodyBase64 };
    const copyButton = button('edit-curl-button', 'Copy as curl',
      () => openCurl(entry.id, req));
    result.replaceChildren(sides, diff, copyButton);
  }

  // The buttons of a delivery's detail pane.
  function actions(entry) {
    const editButton = button('edit-button', 'Edit and replay', () => openEditor(entry));
    editButton.title = 'Change the request, send it from this machine and compare the answers';
    editButton.className = 'secondary';
    const curlButton = button('curl-button', 'Copy as curl',
      () => openCurl(entry.id, requestOf(entry.received)));
    curlButton.title = 'The request as a curl command line';
    curlButton.className = 'secondary';
    return [editButton, curlButton];
  }

  globalThis.inspectEditView = { actions };
})();

// "Edit and replay": the editor's starting values, the request the page
// sends, and the comparison of the edited replay's answer with the original
// one. Pure logic, no DOM; loaded by the page as a plain script (the global
// `inspectEdit`) and a CommonJS module under Node (edit_test.mjs).
'use strict';

((exports) => {
  // The largest body an edited request may carry, in bytes (the session
  // refuses more, with the same text).
  const MAX_BODY = 1 << 20;
  // Past this many lines on either side the bodies are compared as a whole.
  const MAX_DIFF_LINES = 2000;

  // The editor's fields for a delivery.received event: what was forwarded.
  function editorOf(received) {
    return {
      method: received.method || 'GET',
      target: received.endpoint_path || '/',
      headers: Object.entries(received.headers || {}),
      body: typeof received.body === 'string' ? received.body : '',
      bodyBase64: typeof received.body_base64 === 'string' ? received.body_base64 : '',
    };
  }

  // The request for POST /replay/edited, or {error} when the body is too
  // large to send. Rows without a name are left out; a binary body (not
  // editable) goes back as it came.
  function editPayload(id, form) {
    const payload = { request_id: id, method: form.method, target: form.target, headers: {} };
    for (const [name, value] of form.headers) {
      if (name !== '') payload.headers[name] = value;
    }
    if (form.bodyBase64) {
      payload.body_base64 = form.bodyBase64;
    } else {
      const size = new TextEncoder().encode(form.body).length;
      if (size > MAX_BODY) {
        return { error: `the body is ${size} bytes, more than the ${MAX_BODY} bytes an edited ` +
          'request may carry' };
      }
      payload.body = form.body;
    }
    return { payload };
  }

  // What the page makes of the answer to an edited replay: {request,
  // outcome} or {error}.
  function editAnswer(status, data) {
    if (status === 200 && data && data.request && data.outcome) {
      return { request: data.request, outcome: data.outcome };
    }
    const why = data && typeof data.error === 'string' ? data.error : `status ${status}`;
    return { error: why };
  }

  // The lines of `before` and `after` as a diff: [{op, text}] with op ' '
  // (in both), '-' (only before) or '+' (only after), by longest common
  // subsequence.
  function diffLines(before, after) {
    const a = before === '' ? [] : before.split('\n');
    const b = after === '' ? [] : after.split('\n');
    if (a.length > MAX_DIFF_LINES || b.length > MAX_DIFF_LINES) {
      if (before === after) return a.map((text) => ({ op: ' ', text }));
      return [...a.map((text) => ({ op: '-', text })), ...b.map((text) => ({ op: '+', text }))];
    }
    // common[i][j]: the longest common subsequence of a[i..] and b[j..].
    const common = Array.from({ length: a.length + 1 }, () => new Uint32Array(b.length + 1));
    for (let i = a.length - 1; i >= 0; i--) {
      for (let j = b.length - 1; j >= 0; j--) {
        common[i][j] = a[i] === b[j] ? common[i + 1][j + 1] + 1 :
          Math.max(common[i + 1][j], common[i][j + 1]);
      }
    }
    const out = [];
    let i = 0;
    let j = 0;
    while (i < a.length || j < b.length) {
      if (i < a.length && j < b.length && a[i] === b[j]) {
        out.push({ op: ' ', text: a[i++] });
        j++;
      } else if (i < a.length && (j === b.length || common[i + 1][j] >= common[i][j + 1])) {
        out.push({ op: '-', text: a[i++] });
      } else {
        out.push({ op: '+', text: b[j++] });
      }
    }
    return out;
  }

  // Two outcomes side by side, each {status, headers, body} as shown
  // (status and body texts, headers an object): the status pair, every
  // header name of either in byte order with its kind ('same', 'changed',
  // 'added', 'removed'), and the body lines as diffLines gives them.
  function diffOutcomes(original, replay) {
    const names = [...new Set([...Object.keys(original.headers || {}),
      ...Object.keys(replay.headers || {})])].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0));
    const headers = names.map((name) => {
      const before = Object.hasOwn(original.headers || {}, name) ? original.headers[name] : null;
      const after = Object.hasOwn(replay.headers || {}, name) ? replay.headers[name] : null;
      let kind = 'same';
      if (before === null) kind = 'added';
      else if (after === null) kind = 'removed';
      else if (before !== after) kind = 'changed';
      return { name, before, after, kind };
    });
    return {
      status: { before: original.status, after: replay.status,
        changed: original.status !== replay.status },
      headers,
      body: diffLines(original.body, replay.body),
    };
  }

  Object.assign(exports, { MAX_BODY, editorOf, editPayload, editAnswer, diffLines, diffOutcomes });
})(typeof module === 'object' && module.exports ? module.exports :
  (globalThis.inspectEdit = {}));

// Edit and replay's logic under Node's test runner.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import edit from './edit.js';

const { MAX_BODY, editorOf, editPayload, editAnswer, diffLines, diffOutcomes } = edit;

describe('the editor', () => {
  test('starts from the request as forwarded', () => {
    assert.deepEqual(editorOf({ type: 'delivery.received', request_id: 'r_1', method: 'POST',
      endpoint_path: '/orders?page=2', target: 'http://127.0.0.1:3000/orders?page=2',
      headers: { Authorization: '[REDACTED]', 'X-Trace': 't' }, body: '{}' }), {
      method: 'POST', target: '/orders?page=2',
      headers: [['Authorization', '[REDACTED]'], ['X-Trace', 't']], body: '{}', bodyBase64: '',
    });
    assert.deepEqual(editorOf({ request_id: 'r_2', body_base64: '/wAB' }),
      { method: 'GET', target: '/', headers: [], body: '', bodyBase64: '/wAB' });
  });

  test('sends named rows, and refuses a body over the limit before sending it', () => {
    const form = { method: 'PUT', target: '/x', body: 'ü',
      headers: [['Authorization', '[REDACTED]'], ['', 'left out'], ['X-A', 'a\nb']] };
    assert.deepEqual(editPayload('r_1', form), { payload: { request_id: 'r_1', method: 'PUT',
      target: '/x', headers: { Authorization: '[REDACTED]', 'X-A': 'a\nb' }, body: 'ü' } });
    assert.deepEqual(editPayload('r_1', { ...form, bodyBase64: '/wAB' }).payload.body_base64,
      '/wAB');
    // Counted in UTF-8 bytes: half as many two-byte characters reach the limit.
    assert.ok(editPayload('r_1', { ...form, body: 'ü'.repeat(MAX_BODY / 2) }).payload);
    assert.deepEqual(editPayload('r_1', { ...form, body: `${'ü'.repeat(MAX_BODY / 2)}x` }), {
      error: 'the body is 1048577 bytes, more than the 1048576 bytes an edited request may carry',
    });
    assert.deepEqual(editPayload('r_1', { ...form, body: 'a'.repeat(3 << 20) }), {
      error: 'the body is 3145728 bytes, more than the 1048576 bytes an edited request may carry',
    });
  });

  test('reads the answer', () => {
    const cases = [
      [200, { request: { method: 'PUT' }, outcome: { status: 201 } },
        { request: { method: 'PUT' }, outcome: { status: 201 } }],
      [400, { error: 'invalid method "GE T": a method is an HTTP token' },
        { error: 'invalid method "GE T": a method is an HTTP token' }],
      [404, { error: 'no delivery r_9 in this session' }, { error: 'no delivery r_9 in this session' }],
      [502, null, { error: 'status 502' }],
      [200, {}, { error: 'status 200' }],
    ];
    for (const [status, data, want] of cases) assert.deepEqual(editAnswer(status, data), want);
  });
});

describe('the diff', () => {
  const ops = (lines) => lines.map(({ op, text }) => `${op}${text}`);
  const cases = [
    ['same', 'a\nb', 'a\nb', [' a', ' b']],
    ['one line changed', '{\n  "count": 1\n}', '{\n  "count": 2\n}',
      [' {', '-  "count": 1', '+  "count": 2', ' }']],
    ['added at the end', 'a', 'a\nb', [' a', '+b']],
    ['removed in the middle', 'a\nb\nc', 'a\nc', [' a', '-b', ' c']],
    ['from empty', '', 'x', ['+x']],
    ['to empty', 'x', '', ['-x']],
  ];
  for (const [name, before, after, want] of cases) {
    test(name, () => assert.deepEqual(ops(diffLines(before, after)), want));
  }

  test('long bodies are compared whole', () => {
    const long = Array.from({ length: 2001 }, (_, i) => String(i)).join('\n');
    assert.equal(diffLines(long, `${long}x`).length, 4002);
    assert.ok(diffLines(long, long).every((l) => l.op === ' '));
  });

  test('of two outcomes: status, headers by name, body lines', () => {
    const d = diffOutcomes(
      { status: '200 OK', headers: { 'X-Count': '1', Date: 'd1', 'X-Old': 'o', Same: 's' },
        body: '{\n  "count": 1\n}' },
      { status: '201 Created', headers: { 'X-Count': '2', Date: 'd1', 'X-New': 'n', Same: 's' },
        body: '{\n  "count": 2\n}' });
    assert.deepEqual(d.status, { before: '200 OK', after: '201 Created', changed: true });
    assert.deepEqual(d.headers.map((h) => [h.name, h.kind, h.before, h.after]), [
      ['Date', 'same', 'd1', 'd1'],
      ['Same', 'same', 's', 's'],
      ['X-Count', 'changed', '1', '2'],
      ['X-New', 'added', null, 'n'],
      ['X-Old', 'removed', 'o', null],
    ]);
    assert.deepEqual(ops(d.body), [' {', '-  "count": 1', '+  "count": 2', ' }']);
  });
});

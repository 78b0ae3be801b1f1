// Copy as curl under Node's test runner; each command is also run by
// /bin/sh with a stand-in curl that prints its arguments, so that the
// quoting is checked by a real shell, not by reading it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import curl from './curl.js';

const { shellQuote, curlCommand, hasMaskedValues } = curl;

// The arguments /bin/sh gives curl for `command`, and what curl reads on
// its standard input, through a stand-in curl first on PATH.
function runInShell(command) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'curl-test-'));
  try {
    fs.writeFileSync(path.join(dir, 'curl'),
      '#!/bin/sh\nfor a in "$@"; do printf "%s\\0" "$a"; done\nprintf "stdin\\0"\ncat\n',
      { mode: 0o755 });
    const out = execFileSync('/bin/sh', ['-c', command], {
      env: { PATH: `${dir}:/usr/bin:/bin`, LC_ALL: 'C.UTF-8' },
    });
    const text = out.toString('latin1');
    const at = text.indexOf('stdin\0');
    return { args: text.slice(0, at).split('\0').slice(0, -1)
      .map((a) => Buffer.from(a, 'latin1').toString('utf8')),
    stdin: Buffer.from(text.slice(at + 6), 'latin1') };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe('shellQuote', () => {
  const cases = [
    ['plain word', 'POST', 'POST'],
    ['URL', 'http://127.0.0.1:3000/a/b', 'http://127.0.0.1:3000/a/b'],
    ['empty', '', "''"],
    ['blank', 'a b', "'a b'"],
    ['single quote', "it's", "'it'\\''s'"],
    ['only quotes', "''", "''\\'''\\'''"],
    ['newline', 'a\nb', "'a\nb'"],
    ['dollar and backquote', '$HOME `id`', "'$HOME `id`'"],
    ['non-ASCII', 'fern – ü', "'fern – ü'"],
    ['query', '/a?b=1&c=2', "'/a?b=1&c=2'"],
  ];
  for (const [name, input, quoted] of cases) {
    test(name, () => {
      assert.equal(shellQuote(input), quoted);
      assert.deepEqual(runInShell(`curl ${quoted}`).args, [input]);
    });
  }
});

describe('curlCommand', () => {
  const order = {
    method: 'POST',
    url: 'http://127.0.0.1:3000/orders?page=2',
    headers: [['Authorization', '[REDACTED]'], ['Content-Type', 'application/json'],
      ['Host', 'example.test'], ['X-Empty', ''], ['X-Quote', "it's \"x\""]],
    body: '{"note":"it\'s\nfern – ü"}',
  };

  test('writes method, headers, body and URL, masked values as placeholders', () => {
    const command = curlCommand(order);
    assert.equal(command, "curl -X POST -H 'Authorization: [REDACTED]' " +
      "-H 'Content-Type: application/json' -H 'X-Empty;' -H 'X-Quote: it'\\''s \"x\"' " +
      "--data-binary '{\"note\":\"it'\\''s\nfern – ü\"}' 'http://127.0.0.1:3000/orders?page=2'");
    assert.deepEqual(runInShell(command).args, ['-X', 'POST', '-H', 'Authorization: [REDACTED]',
      '-H', 'Content-Type: application/json', '-H', 'X-Empty;', '-H', 'X-Quote: it\'s "x"',
      '--data-binary', '{"note":"it\'s\nfern – ü"}', 'http://127.0.0.1:3000/orders?page=2']);
    assert.equal(hasMaskedValues(order), true);
  });

  test('reveals only the values it is given', () => {
    const revealed = { Authorization: "Bearer it's" };
    const { args } = runInShell(curlCommand(order, revealed));
    assert.equal(args[3], "Authorization: Bearer it's");
    assert.equal(hasMaskedValues(order, revealed), false);
    // A value the user typed is never replaced, even under a masked name.
    const typed = { ...order, headers: [['Authorization', 'Bearer mine']] };
    assert.equal(runInShell(curlCommand(typed, revealed)).args[3], 'Authorization: Bearer mine');
  });

  const bodies = [
    ['empty body: no data, no Content-Type', { method: 'GET', url: 'http://h/x' },
      ['-X', 'GET', 'http://h/x'], ''],
    ['body without Content-Type', { method: 'PUT', url: 'http://h/x', body: 'a b' },
      ['-X', 'PUT', '-H', 'Content-Type:', '--data-binary', 'a b', 'http://h/x'], ''],
    ['body starting with @ is not a file name', { method: 'POST', url: 'http://h/x',
      body: '@/etc/passwd' },
    ['-X', 'POST', '-H', 'Content-Type:', '--data-raw', '@/etc/passwd', 'http://h/x'], ''],
    ['binary body through printf', { method: 'POST', url: 'http://h/x', bodyBase64: '/wAB' },
      ['-X', 'POST', '-H', 'Content-Type:', '--data-binary', '@-', 'http://h/x'], 'ff0001'],
    ['URL with brackets', { method: 'GET', url: 'http://[::1]:3000/a/../b' },
      ['--globoff', '--path-as-is', '-X', 'GET', 'http://[::1]:3000/a/../b'], ''],
  ];
  for (const [name, req, args, stdin] of bodies) {
    test(name, () => {
      const run = runInShell(curlCommand(req));
      assert.deepEqual(run.args, args);
      assert.equal(run.stdin.toString('hex'), stdin);
    });
  }
});

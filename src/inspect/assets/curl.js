// "Copy as curl": a request as one POSIX shell command line for curl. Pure
// logic, no DOM; loaded by the page as a plain script (the global
// `inspectCurl`) and a CommonJS module under Node (curl_test.mjs).
'use strict';

((exports) => {
  const MASK = '[REDACTED]';
  // Headers curl writes itself from the URL and the body.
  const OWN = new Set(['host', 'content-length', 'connection']);

  // One shell word: as it is when it holds only characters no shell treats
  // specially, else in single quotes, each ' written as '\'' (close, an
  // escaped quote, reopen). Everything else, line breaks and non-ASCII
  // included, stands for itself inside single quotes.
  function shellQuote(text) {
    const s = String(text);
    if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(s)) return s;
    return `'${s.replace(/'/g, "'\\''")}'`;
  }

  // The bytes of a base64 text as a printf format of octal escapes (POSIX
  // printf; no shell can pass a NUL byte in an argument).
  function printfOctal(bytes) {
    let out = '';
    for (const b of bytes) out += `\\${b.toString(8).padStart(3, '0')}`;
    return `printf ${shellQuote(out)}`;
  }

  function base64Bytes(text) {
    const raw = atob(text);
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  }

  // The command for `req` = {method, url, headers: [[name, value]], body,
  // bodyBase64}: curl with the method, every header (a masked value stays
  // the placeholder unless `revealed` names its real value), the body with
  // --data-binary and the URL. Nothing is left for curl to add on its own
  // but its Accept and User-Agent: a body without a Content-Type is sent
  // without one.
  function curlCommand(req, revealed = {}) {
    const words = ['curl'];
    const method = req.method || 'GET';
    const url = String(req.url || '');
    // curl would read [ ] { } in a URL as ranges and squash /../.
    if (/[[\]{}]/.test(url)) words.push('--globoff');
    if (/\/\.\.?(\/|$|\?)/.test(url)) words.push('--path-as-is');
    words.push('-X', shellQuote(method));
    let contentType = false;
    for (const [name, value] of req.headers || []) {
      if (OWN.has(name.toLowerCase())) continue;
      if (name.toLowerCase() === 'content-type') contentType = true;
      const shown = value === MASK && Object.hasOwn(revealed, name) ? revealed[name] : value;
      // "Name:" would remove a header; "Name;" sends it empty.
      words.push('-H', shellQuote(shown === '' ? `${name};` : `${name}: ${shown}`));
    }
    let pipe = '';
    const hasBody = Boolean(req.bodyBase64) || Boolean(req.body);
    if (hasBody && !contentType) words.push('-H', shellQuote('Content-Type:'));
    if (req.bodyBase64) {
      pipe = `${printfOctal(base64Bytes(req.bodyBase64))} | `;
      words.push('--data-binary', '@-');
    } else if (req.body && req.body.includes('\0')) {
      pipe = `${printfOctal(new TextEncoder().encode(req.body))} | `;
      words.push('--data-binary', '@-');
    } else if (req.body) {
      // A leading @ would make curl read a file.
      words.push(req.body.startsWith('@') ? '--data-raw' : '--data-binary', shellQuote(req.body));
    }
    words.push(shellQuote(url));
    return pipe + words.join(' ');
  }

  // Whether the command holds a placeholder in place of a masked value.
  function hasMaskedValues(req, revealed = {}) {
    return (req.headers || []).some(([name, value]) => value === MASK &&
      !Object.hasOwn(revealed, name));
  }

  Object.assign(exports, { MASK, shellQuote, curlCommand, hasMaskedValues });
})(typeof module === 'object' && module.exports ? module.exports :
  (globalThis.inspectCurl = {}));

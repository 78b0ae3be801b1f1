// The local endpoint that deliveries are forwarded to. It records every
// request exactly as received and answers by path:
//   /orders      200 JSON with the number of /orders requests so far, and a
//                Set-Cookie that the inspector must mask
//   /missing...  404 JSON
//   /slow        200 after `slowMs`
//   /attack      an HTML page of another origin that tries to use the
//                inspector (see the security test)
//   anything else 200 text
import http from 'node:http';

export async function startEndpoint({ slowMs = 1500 } = {}) {
  const requests = [];
  let orders = 0;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({
        method: req.method,
        url: req.url,
        rawHeaders: req.rawHeaders,
        body: Buffer.concat(chunks).toString('utf8'),
      });
      const path = req.url.split('?')[0];
      if (path === '/orders') {
        orders++;
        const body = JSON.stringify({ ok: true, count: orders });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Set-Cookie': 'sid=secret-cookie',
          'X-Count': String(orders) });
        res.end(body);
      } else if (path === '/missing') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"ok":false}');
      } else if (path === '/slow') {
        setTimeout(() => {
          res.writeHead(200, { 'Content-Type': 'text/plain' });
          res.end('slow done');
        }, slowMs);
      } else if (path === '/attack') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end(ATTACK_PAGE);
      } else {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end(`ok ${req.method} ${req.url}`);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    // The recorded requests whose path (without query) is `path`.
    requests: (path) => requests.filter((r) => r.url.split('?')[0] === path),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

// A page on another origin (another port of 127.0.0.1: same site, other
// origin) that knows the inspector's URL and key and tries to replay a
// delivery and to read the feed. Its findings go to window.results.
const ATTACK_PAGE = `<!doctype html><title>attack</title><script>
(async () => {
  const params = new URLSearchParams(location.search);
  const inspector = params.get('inspector');
  const key = params.get('key');
  const body = JSON.stringify({ request_id: params.get('id') });
  const results = {};
  async function attempt(name, run) {
    try { results[name] = await run(); } catch (e) { results[name] = 'blocked: ' + e.name; }
  }
  await attempt('cors-post', async () => {
    const r = await fetch(inspector + '/replay', { method: 'POST', body,
      headers: { 'Content-Type': 'application/json', 'X-FernLoop-Inspect-Key': key } });
    return 'read ' + r.status;
  });
  await attempt('simple-post', async () => {
    const r = await fetch(inspector + '/replay?key=' + key, { method: 'POST', mode: 'no-cors',
      body, headers: { 'Content-Type': 'text/plain' } });
    return 'opaque ' + r.type;
  });
  await attempt('read-page', async () => {
    const r = await fetch(inspector + '/?key=' + key);
    return 'read ' + r.status + ' ' + (await r.text()).length;
  });
  window.results = results;
})();
</script>`;

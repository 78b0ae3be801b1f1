// Reads an inspector's event feed (/events) the way the page does, and
// keeps every event, so that tests can compare the page with what the
// session actually sent.
import http from 'node:http';

export function readFeed(inspectorUrl) {
  const url = new URL(inspectorUrl);
  const events = [];
  const req = http.get(`${url.origin}/events?key=${url.searchParams.get('key')}`, (res) => {
    res.setEncoding('utf8');
    let pending = '';
    res.on('data', (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        const frame = pending.slice(0, end);
        pending = pending.slice(end + 2);
        const data = frame.split('\n').filter((l) => l.startsWith('data: '))
          .map((l) => l.slice(6)).join('\n');
        if (data) events.push(JSON.parse(data));
      }
    });
  });
  req.on('error', () => {});
  return {
    events,
    // The last event of this type (and request id).
    find: (type, id) => events.findLast((e) => e.type === type &&
      (id === undefined || e.request_id === id)),
    close: () => req.destroy(),
  };
}

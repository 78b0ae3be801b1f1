// A real debug session with its inspector, for the tests: the built
// fernloop-gateway-sim, a temporary home logged in to it with the built
// fernloop-cli login, and fernloop-cli listen --inspect forwarding to a
// local endpoint. Deliveries come from the simulator's control routes; what
// the session did is read back from its events file (--events-file, one
// JSON object a line) and from the simulator.
//
// It has the shape of lib/harness.mjs where the real program allows it:
//   url, origin, key     the inspector's URL, as the program printed it
//   deliver(delivery)    one delivery through the gateway; resolves with its
//                        delivery.received and finished events once the
//                        session has recorded its outcome
//   bulk(delivery, n)    that many copies at once (fresh request ids)
//   lines()              what the program has printed so far
//   stop()               Ctrl+C; resolves with the exit code
// and, of its own: events() (the events file so far), waitForEvent(test),
// replies() (what the simulator received over the relay), fault(body)
// (POST /_sim/fault), sessionId.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { INSPECTOR_URL } from './harness.mjs';
import { startWatched } from './process.mjs';

const LIMIT_MS = 30000;  // generous: a loaded machine or a sanitizer build is slow

// Resolves with test()'s first truthy answer, asking every 25 ms.
export async function waitFor(what, test, timeoutMs = LIMIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The environment of the program: a home of its own, no colour, and none
// of the caller's FERNLOOP_ settings.
function programEnv(home) {
  const env = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !name.startsWith('FERNLOOP_')));
  return { ...env, HOME: home, APPDATA: path.join(home, 'appdata'), NO_COLOR: '1' };
}

async function simCall(sim, method, route, body) {
  const res = await fetch(`${sim}${route}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const envelope = await res.json();
  if (res.status !== 200 || envelope.code !== 0) {
    throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(envelope)}`);
  }
  return envelope.data;
}

// `redact`: the redact_headers list written to the configuration (the
// defaults when not given); `args`: more options of listen.
export async function startCliSession({
  cli = process.env.FL_CLI,
  simulator = process.env.FL_GATEWAY_SIM,
  endpointPort,
  token = 'fld_browser_token',
  redact,
  args = [],
} = {}) {
  if (!cli || !simulator) throw new Error('FL_CLI or FL_GATEWAY_SIM names no program');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-inspect-home-'));
  const env = programEnv(home);
  const eventsFile = path.join(home, 'events.jsonl');
  let sim;
  let listen;
  const cleanup = async () => {
    await listen?.stop();
    await sim?.stop('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
  };

  try {
    sim = startWatched(simulator, ['--listen', '127.0.0.1:0', '--debug-token', token],
      { stdin: 'ignore' });
    const simUrl = (await sim.waitForLine(/^gateway simulator listening on /))
      .match(/(http:\/\/127\.0\.0\.1:\d+)/)[1];

    const login = startWatched(cli, ['login', '--token', token, '--endpoint', simUrl],
      { env, stdin: 'ignore' });
    const loginCode = await login.exited;
    if (loginCode !== 0) {
      throw new Error(`fernloop-cli login exited with ${loginCode}: ${login.lines().join('\n')}`);
    }
    if (redact) {
      const file = path.join(home, 'appdata', 'fernloop', 'config.yaml');
      const yaml = fs.readFileSync(file, 'utf8');
      const list = `redact_headers:\n${redact.map((h) => `    - ${h}\n`).join('')}`;
      const changed = yaml.replace(/^redact_headers:\n(?: {4}- .*\n)*/m, list);
      if (changed === yaml) throw new Error(`no redact_headers list in ${file}`);
      fs.writeFileSync(file, changed);
    }

    listen = startWatched(cli, ['listen', '--inspect=127.0.0.1:0', '--port', String(endpointPort),
      '--events-file', eventsFile, ...args], { env, stdin: 'ignore' });
    const url = (await listen.waitForLine(INSPECTOR_URL, 0, LIMIT_MS)).match(INSPECTOR_URL)[1];
    const sessionId = (await listen.waitForLine(/^ {2}Session: +s_/)).trim().split(/\s+/)[1];
    // Deliveries need the relay connection that the session opens next.
    await waitFor('the relay connection', async () =>
      (await simCall(simUrl, 'GET', '/_sim/state')).relay_connections_open === 1);

    const events = () => (fs.existsSync(eventsFile) ? fs.readFileSync(eventsFile, 'utf8') : '')
      .split('\n').filter(Boolean).map((line) => JSON.parse(line));
    const waitForEvent = (what, test) => waitFor(what, () => events().find(test));
    const finished = (id) => waitForEvent(`the outcome of ${id}`, (e) => e.request_id === id &&
      (e.type === 'delivery.response' || e.type === 'delivery.error'));

    return {
      url,
      origin: new URL(url).origin,
      key: new URL(url).searchParams.get('key'),
      sessionId,
      simUrl,
      lines: listen.lines,
      events,
      waitForEvent,
      async deliver(delivery) {
        await simCall(simUrl, 'POST', '/_sim/deliveries', delivery);
        const outcome = await finished(delivery.request_id);
        const received = events().find((e) => e.type === 'delivery.received' &&
          e.request_id === delivery.request_id);
        return { received, outcome };
      },
      async bulk(delivery, count) {
        const { request_ids: ids } = await simCall(simUrl, 'POST', '/_sim/deliveries',
          { delivery, count });
        for (const id of ids) await finished(id);
        return ids;
      },
      // The replies (relay.response and relay.error) the simulator received.
      replies: () => simCall(simUrl, 'GET', '/_sim/replies'),
      fault: (body) => simCall(simUrl, 'POST', '/_sim/fault', body),
      async stop() {
        const code = await listen.stop();
        listen = null;
        await cleanup();
        return code;
      },
    };
  } catch (error) {
    await cleanup();
    throw error;
  }
}

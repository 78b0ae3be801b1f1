// A debug session with its inspector, for the tests: here inspect_harness,
// which serves the real inspector and forwards deliveries for real.
//
// The tests use only this shape, so that they can be pointed at another
// session (fernloop-cli listen --inspect against the gateway simulator):
//   url                  the inspector's URL, as the process printed it
//   deliver(delivery)    one delivery, forwarded to delivery.target; resolves
//                        once its outcome has been published
//   publish(event)       one event of the session as it is
//   bulk(count)          that many made-up deliveries at once
//   lines()              what the process has printed so far
//   stop()
import { spawn } from 'node:child_process';
import readline from 'node:readline';

// The inspector URL in a session's output ("Inspector: http://...").
export const INSPECTOR_URL = /(http:\/\/\S+\/\?key=[A-Za-z0-9_-]+)/;

export async function startSession({ program = process.env.FL_INSPECT_HARNESS, args = [] } = {}) {
  if (!program) throw new Error('FL_INSPECT_HARNESS names no program');
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const printed = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    printed.push(line);
    for (const w of [...waiters]) {
      if (w.re.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));

  // Resolves with the first line (printed from now on, or already) that
  // matches `re`.
  function waitForLine(re, from = 0, timeoutMs = 20000) {
    const seen = printed.slice(from).find((line) => re.test(line));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no line matching ${re} in time`)),
        timeoutMs);
      waiters.push({ re, resolve: (line) => { clearTimeout(timer); resolve(line); } });
    });
  }
  function command(object) {
    child.stdin.write(`${JSON.stringify(object)}\n`);
  }

  const url = (await Promise.race([
    waitForLine(INSPECTOR_URL),
    exited.then((code) => { throw new Error(`${program} exited with ${code}`); }),
  ])).match(INSPECTOR_URL)[1];

  return {
    url,
    origin: new URL(url).origin,
    key: new URL(url).searchParams.get('key'),
    lines: () => [...printed],
    async deliver(delivery) {
      const from = printed.length;
      command({ deliver: delivery });
      await waitForLine(new RegExp(`^forwarded ${delivery.request_id}$`), from);
    },
    async publish(event) {
      const from = printed.length;
      command({ event });
      await waitForLine(new RegExp(`^published ${event.type.replace('.', '\\.')}$`), from);
    },
    async bulk(count) {
      const from = printed.length;
      command({ bulk: { count } });
      await waitForLine(new RegExp(`^bulk ${count}$`), from);
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

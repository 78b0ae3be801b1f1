// A debug session with its inspector, for the tests: here inspect_harness,
// which serves the real inspector and forwards deliveries for real.
//
// The tests use only this shape, so that they can be pointed at another
// session (lib/cli_session.mjs: fernloop-cli listen --inspect against the
// gateway simulator, which has it where the real program allows):
//   url                  the inspector's URL, as the process printed it
//   deliver(delivery)    one delivery, forwarded to delivery.target; resolves
//                        once its outcome has been published
//   publish(event)       one event of the session as it is
//   bulk(count)          that many made-up deliveries at once
//   lines()              what the process has printed so far
//   stop()
import { startWatched } from './process.mjs';

// The inspector URL in a session's output ("Inspector: http://...").
export const INSPECTOR_URL = /(http:\/\/\S+\/\?key=[A-Za-z0-9_-]+)/;

export async function startSession({ program = process.env.FL_INSPECT_HARNESS, args = [] } = {}) {
  if (!program) throw new Error('FL_INSPECT_HARNESS names no program');
  const proc = startWatched(program, args);
  const { waitForLine } = proc;
  function command(object) {
    proc.child.stdin.write(`${JSON.stringify(object)}\n`);
  }

  const url = (await waitForLine(INSPECTOR_URL)).match(INSPECTOR_URL)[1];

  return {
    url,
    origin: new URL(url).origin,
    key: new URL(url).searchParams.get('key'),
    lines: proc.lines,
    async deliver(delivery) {
      const from = proc.lines().length;
      command({ deliver: delivery });
      await waitForLine(new RegExp(`^forwarded ${delivery.request_id}$`), from);
    },
    async publish(event) {
      const from = proc.lines().length;
      command({ event });
      await waitForLine(new RegExp(`^published ${event.type.replace('.', '\\.')}$`), from);
    },
    async bulk(count) {
      const from = proc.lines().length;
      command({ bulk: { count } });
      await waitForLine(new RegExp(`^bulk ${count}$`), from);
    },
    async stop() {
      // The harness ends when its input does.
      proc.child.stdin.end();
      await proc.stop(null, 5000);
    },
  };
}

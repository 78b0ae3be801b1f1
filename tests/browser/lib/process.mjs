// A child process whose standard output the tests read line by line and
// wait on: "the inspector's URL is printed", "the simulator listens".
import { spawn } from 'node:child_process';
import readline from 'node:readline';

// Starts `program`; stdin is a pipe unless `stdin` says otherwise, stderr
// goes to the test's own.
export function startWatched(program, args = [], { env = process.env, stdin = 'pipe' } = {}) {
  const child = spawn(program, args, { env, stdio: [stdin, 'pipe', 'inherit'] });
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
  // Resolves with the exit code, or the signal's name when it was killed,
  // once its output has been read to the end.
  const exited = new Promise((resolve) => child.on('close', (code, signal) =>
    resolve(code ?? signal)));
  child.on('error', () => {});  // a program that cannot start exits: see `exited`

  return {
    child,
    exited,
    lines: () => [...printed],
    // Resolves with the first line (printed from line `from` on, or already)
    // that matches `re`; fails after `timeoutMs` or when the process ends.
    waitForLine(re, from = 0, timeoutMs = 20000) {
      const seen = printed.slice(from).find((line) => re.test(line));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const waiter = { re, resolve: (line) => { clearTimeout(timer); resolve(line); } };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`${program}: no line matching ${re} in time`));
        }, timeoutMs);
        waiters.push(waiter);
        exited.then((code) => {
          if (!waiters.includes(waiter)) return;
          waiters.splice(waiters.indexOf(waiter), 1);
          clearTimeout(timer);
          reject(new Error(`${program} exited with ${code} before printing a line ` +
            `matching ${re}`));
        });
      });
    },
    // Sends `signal` (none: null) and waits for the exit; kills it when it
    // takes longer than `graceMs`. Resolves with what `exited` resolves with.
    async stop(signal = 'SIGINT', graceMs = 20000) {
      if (signal && child.exitCode === null && child.signalCode === null) child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

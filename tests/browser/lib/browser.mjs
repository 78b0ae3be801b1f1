// Debian's chromium, headless, with a fresh profile, through puppeteer-core
// (which never downloads a browser of its own).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM = process.env.FL_CHROMIUM || '/usr/bin/chromium';

export async function launchChromium(extraArgs = []) {
  const { default: puppeteer } = await import('puppeteer-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fl-inspect-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    pipe: true,
    userDataDir: profile,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, ...extraArgs,
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Ends a suite that cannot run: with 77 (skipped) when chromium is not
// installed, with 1 when puppeteer-core is not (`here`: the suites' folder).
export function requireChromium(here) {
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`SKIPPED: ${CHROMIUM} is not installed; scripts/install-deps.sh installs ` +
      "Debian's chromium");
    process.exit(77);
  }
  if (!fs.existsSync(path.join(here, 'node_modules', 'puppeteer-core'))) {
    console.error('puppeteer-core is not installed: run scripts/install-deps.sh ' +
      '(npm ci in tests/browser)');
    process.exit(1);
  }
}

// A new tab of `browser` for the inspector at `origin`: it may ask that
// origin and data: URLs only (anything else is aborted); every URL it asks
// for goes into `requested`, its console errors and page errors into
// `problems`.
export async function newInspectorPage(browser, origin, requested, problems) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 760 });
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    requested.push(request.url());
    const url = request.url();
    if (url.startsWith('data:') || new URL(url).origin === origin) request.continue();
    else request.abort();
  });
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  return page;
}

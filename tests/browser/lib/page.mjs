// Reading and driving the inspector's page in the browser tests. `current`
// returns the page the tests use now; `wait` is their waiting option.

export function pageHelpers(current, wait) {
  // The rows the list shows, top to bottom.
  async function rows(on = current()) {
    return on.$$eval('#list .row:not([hidden])', (els) => els
      .map((r) => ({ pos: Number(r.dataset.pos), id: r.dataset.id,
        cells: [...r.children].map((c) => c.textContent) }))
      .sort((a, b) => a.pos - b.pos));
  }

  async function waitForTopRow(id) {
    await current().waitForFunction((want) => {
      const top = document.querySelector('#list .row[data-pos="0"]:not([hidden])');
      return top && top.dataset.id === want;
    }, wait, id);
  }

  // Waits until the list shows exactly these rows, top to bottom.
  async function waitForRows(ids) {
    await current().waitForFunction((want) => {
      const shown = [...document.querySelectorAll('#list .row:not([hidden])')]
        .sort((a, b) => Number(a.dataset.pos) - Number(b.dataset.pos)).map((r) => r.dataset.id);
      return JSON.stringify(shown) === JSON.stringify(want);
    }, wait, ids);
  }

  async function select(id) {
    const page = current();
    await page.click(`#list .row[data-id="${id}"]`);
    await page.waitForFunction((want) => document.querySelector('.detail-title .id')
      ?.textContent === want, wait, id);
  }

  // The facts (dd[data-field]) and the header rows of one block of the pane.
  async function block(id) {
    return current().$eval(`#${id}`, (b) => ({
      facts: Object.fromEntries([...b.querySelectorAll('dd[data-field]')]
        .map((d) => [d.dataset.field, d.textContent])),
      headers: [...b.querySelectorAll('table.headers tr')]
        .map((tr) => [...tr.children].map((td) => td.textContent)),
      body: b.querySelector('pre.body')?.textContent ?? null,
    }));
  }

  async function setFilter(text) {
    const page = current();
    await page.click('#filter', { clickCount: 3 });
    await page.keyboard.press('Backspace');
    if (text) await page.type('#filter', text);
  }

  async function waitForCount(text) {
    await current().waitForFunction(
      (want) => document.getElementById('count').textContent === want, wait, text);
  }

  return { rows, waitForTopRow, waitForRows, select, block, setFilter, waitForCount };
}

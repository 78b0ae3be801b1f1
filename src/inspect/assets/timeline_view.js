// Draws the timeline above the inspector's list (an inline SVG) from the
// layout of timeline.js, and turns a click on it into a selection. app.js
// calls draw() from its animation frame, so redraws are coalesced however
// fast events come; the marks are a reused pool of <rect>s, never more
// than the chart's columns times the bands. Loaded as a plain script; it
// defines the global `inspectTimelineView`.
'use strict';

(() => {
  // Pixels per column of the chart: the width of one mark.
  const COLUMN = 2;
  const layoutOf = globalThis.inspectTimeline;

  // A <rect> in the chart's own namespace (SVG's).
  function rect(svg, className) {
    const r = document.createElementNS(svg.namespaceURI, 'rect');
    r.setAttribute('class', className);
    return r;
  }

  // `svg` the chart, `stats` the element of its figures, `state` the
  // page's model (its view and selection), `onSelect(id)` what a click on
  // a mark does.
  function create({ svg, stats, state, onSelect }) {
    const pool = [];
    const cursor = rect(svg, 'selected-mark');
    svg.append(cursor);
    let marks = [];
    let lastStats = '';

    svg.addEventListener('click', (event) => {
      // The pointer's whole pixel by its centre: the chart may sit at a
      // fraction of a pixel.
      const box = svg.getBoundingClientRect();
      const id = layoutOf.hit(marks, Math.floor((event.clientX + 0.5 - box.left) / COLUMN),
        event.clientY + 0.5 - box.top);
      if (id) onSelect(id);
    });

    function draw() {
      const box = svg.getBoundingClientRect();
      const width = Math.max(COLUMN, Math.floor(box.width));
      const height = Math.max(8, Math.floor(box.height));
      svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
      const view = state.view;
      const laid = layoutOf.layout(view, Math.floor(width / COLUMN), height);
      marks = laid.marks;

      while (pool.length < marks.length) pool.push(svg.insertBefore(rect(svg, 'mark'), cursor));
      for (let i = 0; i < pool.length; i++) {
        const r = pool[i];
        const m = marks[i];
        if (!m) {
          r.setAttribute('visibility', 'hidden');
          r.removeAttribute('data-id');
          continue;
        }
        r.setAttribute('visibility', 'visible');
        r.setAttribute('x', String(m.x * COLUMN));
        r.setAttribute('y', String(m.y));
        r.setAttribute('width', String(COLUMN));
        r.setAttribute('height', String(m.h));
        r.setAttribute('class', `mark band-${m.band}${m.id === state.selectedId ? ' selected' : ''}`);
        r.dataset.id = m.id;
      }

      // The selected delivery's column, when it is in view.
      const selected = state.selected();
      const shown = selected && Number.isFinite(selected.ms) && view.includes(selected);
      cursor.setAttribute('visibility', shown ? 'visible' : 'hidden');
      if (shown) {
        cursor.setAttribute('x', String(laid.x(selected.ms) * COLUMN));
        cursor.setAttribute('y', '0');
        cursor.setAttribute('width', String(COLUMN));
        cursor.setAttribute('height', String(height));
        cursor.dataset.id = selected.id;
      }

      const text = layoutOf.statsText(layoutOf.percentiles(view));
      if (text !== lastStats) stats.textContent = lastStats = text;
    }

    return { draw };
  }

  globalThis.inspectTimelineView = { create };
})();

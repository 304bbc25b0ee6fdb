'use strict';
// The dashboard reads one snapshot of the agent every half second and redraws from it; it never
// sends anything but GETs.
(() => {
  const POLL_MS = 500;
  const RATE_SPAN_MS = 5000;  // rates are taken over about this span
  const STILL_MS = 2500;  // a counter unchanged for this long stands still
  const $ = (id) => document.getElementById(id);

  // The token has done its work once the cookie is set; keep it out of the address bar and history.
  if (location.search.includes('token=')) history.replaceState(null, '', location.pathname);

  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  function bytes(v) {
    let i = 0;
    while (v >= 1000 && i < units.length - 1) { v /= 1000; i++; }
    return (i === 0 ? v.toFixed(0) : v.toFixed(v < 10 ? 2 : 1)) + ' ' + units[i];
  }
  const rate = (v) => (v == null ? '-' : bytes(v) + '/s');
  function ms(us) {
    const m = us / 1000;
    return (m < 10 ? m.toFixed(2) : m < 100 ? m.toFixed(1) : m.toFixed(0)) + ' ms';
  }
  function age(msec) {
    const s = Math.max(0, Math.floor(msec / 1000));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
    return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
  }

  // Rates from the counters' last few seconds. The agent reads the driver's counters about once a
  // second, so a counter moves in steps: a sample is kept only when its value changed, and the rate
  // runs from the first change kept to the last, which spans whole steps.
  const samples = new Map();
  function rateOf(name, t, value) {
    if (value == null) { samples.delete(name); return null; }
    let list = samples.get(name);
    if (!list) { list = []; samples.set(name, list); }
    // A counter that went back (the driver was reloaded) starts again.
    if (list.length && value < list[list.length - 1][1]) list.length = 0;
    if (!list.length || value !== list[list.length - 1][1]) list.push([t, value]);
    while (list.length > 2 && t - list[1][0] > RATE_SPAN_MS) list.shift();
    const first = list[0], last = list[list.length - 1];
    // Standing still for longer than the agent's reads take: nothing is moving now.
    if (t - last[0] > STILL_MS) return list.length > 1 || t - first[0] > STILL_MS ? 0 : null;
    if (list.length < 2) return null;
    return ((last[1] - first[1]) * 1000) / (last[0] - first[0]);
  }

  function css(name) { return getComputedStyle(document.documentElement).getPropertyValue(name).trim(); }

  function axisMax(v) {
    if (v <= 0) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
    return 10 * p;
  }

  function frame(ctx, w, h, pad, ymax, label) {
    ctx.clearRect(0, 0, w, h);
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = css('--muted');
    ctx.strokeStyle = css('--line');
    ctx.lineWidth = 1;
    for (let i = 0; i <= 4; i++) {
      const y = Math.round(pad.t + ((h - pad.t - pad.b) * i) / 4) + 0.5;
      ctx.beginPath(); ctx.moveTo(pad.l, y); ctx.lineTo(w - pad.r, y); ctx.stroke();
      ctx.fillText(label((ymax * (4 - i)) / 4), 4, y + 4);
    }
  }

  // "now" under the newest window, and a label each minute back, none closer than 50 px to another.
  function timeLabels(ctx, wins, x0, bw, h, pad) {
    if (!wins.length) return;
    const last = wins[wins.length - 1].end_unix_ms;
    const right = Math.min(x0 + (wins.length - 1) * bw, ctx.canvas.width - pad.r - 24);
    ctx.fillText('now', right, h - 4);
    let minute = 1, prevX = right;
    for (let i = wins.length - 2; i >= 0; i--) {
      const ago = (last - wins[i].end_unix_ms) / 1000;
      if (ago < minute * 60) continue;
      const x = x0 + i * bw;
      if (prevX - x >= 50) { ctx.fillText('-' + minute + ' min', x, h - 4); prevX = x; }
      minute = Math.floor(ago / 60) + 1;
    }
  }

  function drawWindows(wins) {
    const c = $('windows'), ctx = c.getContext('2d');
    const w = c.width, h = c.height, pad = { l: 70, r: 8, t: 8, b: 30 };
    const perSec = (win, b) => (win.window_ms ? (b * 1000) / win.window_ms : 0);
    let top = 0;
    for (const win of wins) top = Math.max(top, perSec(win, win.highq_bytes + win.lowq_bytes), perSec(win, win.budget));
    const ymax = axisMax(top * 1.1);
    frame(ctx, w, h, pad, ymax, (v) => rate(v));
    const slots = Math.max(wins.length, 60), bw = (w - pad.l - pad.r) / slots;
    const x0 = pad.l + (slots - wins.length) * bw, ph = h - pad.t - pad.b;
    const y = (v) => pad.t + ph - (v / ymax) * ph;
    wins.forEach((win, i) => {
      const x = x0 + i * bw, hi = perSec(win, win.highq_bytes), lo = perSec(win, win.lowq_bytes);
      ctx.fillStyle = css('--high');
      ctx.fillRect(x, y(hi), Math.max(1, bw - 1), y(0) - y(hi));
      ctx.fillStyle = css('--low');
      ctx.fillRect(x, y(hi + lo), Math.max(1, bw - 1), y(hi) - y(hi + lo));
      ctx.fillStyle = css(win.over ? '--over' : '--under');
      ctx.fillRect(x, h - pad.b + 3, Math.max(1, bw - 1), 6);
    });
    ctx.strokeStyle = css('--fg');
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    wins.forEach((win, i) => {
      const x = x0 + i * bw, b = y(perSec(win, win.budget));
      if (i === 0) ctx.moveTo(x, b); else ctx.lineTo(x, b);
      ctx.lineTo(x + bw, b);
    });
    ctx.stroke();
    ctx.fillStyle = css('--muted');
    if (!wins.length) ctx.fillText('no window judged yet', pad.l + 10, pad.t + 20);
    timeLabels(ctx, wins, x0, bw, h, pad);
  }

  function drawInterval(wins) {
    const c = $('interval'), ctx = c.getContext('2d');
    const w = c.width, h = c.height, pad = { l: 70, r: 8, t: 8, b: 20 };
    let top = 0;
    for (const win of wins) top = Math.max(top, win.interval_us);
    const ymax = axisMax(top * 1.1);
    frame(ctx, w, h, pad, ymax, (v) => ms(v));
    const slots = Math.max(wins.length, 60), bw = (w - pad.l - pad.r) / slots;
    const x0 = pad.l + (slots - wins.length) * bw, ph = h - pad.t - pad.b;
    ctx.strokeStyle = css('--low');
    ctx.lineWidth = 2;
    ctx.beginPath();
    wins.forEach((win, i) => {
      const x = x0 + i * bw + bw / 2, yy = pad.t + ph - (win.interval_us / ymax) * ph;
      if (i === 0) ctx.moveTo(x, yy); else ctx.lineTo(x, yy);
    });
    ctx.stroke();
    ctx.fillStyle = css('--muted');
    timeLabels(ctx, wins, x0, bw, h, pad);
  }

  function cell(tr, text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }
  function set(td, text) { if (td.textContent !== text) td.textContent = text; }

  const appRows = new Map();
  function drawApps(s) {
    const body = $('apps').tBodies[0], seen = new Set();
    for (const a of s.apps) {
      seen.add(a.line);
      let row = appRows.get(a.line);
      if (!row) {
        const tr = document.createElement('tr');
        row = { tr, td: [cell(tr, String(a.line), 'n'), cell(tr, a.text)] };
        for (let i = 0; i < 5; i++) row.td.push(cell(tr, '', 'n'));
        appRows.set(a.line, row);
        body.appendChild(tr);
      }
      set(row.td[1], a.text);
      set(row.td[2], String(a.flows));
      set(row.td[3], rate(rateOf('rx' + a.line, s.taken_unix_ms, a.rx_bytes)));
      set(row.td[4], rate(rateOf('tx' + a.line, s.taken_unix_ms, a.tx_bytes)));
      set(row.td[5], a.rx_bytes == null ? '-' : bytes(a.rx_bytes));
      set(row.td[6], a.tx_bytes == null ? '-' : bytes(a.tx_bytes));
    }
    for (const [line, row] of appRows) if (!seen.has(line)) { row.tr.remove(); appRows.delete(line); }
  }

  // Rows are kept by flow, so a scrolled or selected table stays where it is between updates.
  const flowRows = new Map();
  let sortKey = 'age', sortDesc = false, order = [];
  function flowKey(f) { return f.protocol + ' ' + f.local + ' ' + f.remote + ' ' + f.pid; }
  function sortValue(row) {
    const f = row.f;
    switch (sortKey) {
      case 'pid': return f.pid;
      case 'age': return -f.started_unix_ms;
      case 'lines': return f.lines.join(',');
      default: return String(f[sortKey]);
    }
  }
  function drawFlows(s) {
    const body = $('flows').tBodies[0], seen = new Set();
    let changed = false;
    for (const f of s.flows) {
      const key = flowKey(f);
      seen.add(key);
      let row = flowRows.get(key);
      if (!row) {
        const tr = document.createElement('tr');
        row = { tr, f, td: [cell(tr, f.protocol), cell(tr, f.local), cell(tr, f.remote), cell(tr, String(f.pid), 'n'),
          cell(tr, f.name || '?'), cell(tr, ''), cell(tr, '', 'n')] };
        row.text = (key + ' ' + f.name).toLowerCase();
        flowRows.set(key, row);
        changed = true;
      }
      row.f = f;
      set(row.td[4], f.name || '?');
      set(row.td[5], f.lines.join(', '));
      set(row.td[6], age(s.taken_unix_ms - f.started_unix_ms));
    }
    for (const [key, row] of flowRows) if (!seen.has(key)) { row.tr.remove(); flowRows.delete(key); changed = true; }
    if (changed || sortKey === 'name' || sortKey === 'lines') {
      const rows = [...flowRows.values()];
      rows.sort((a, b) => {
        const x = sortValue(a), y = sortValue(b);
        const r = x < y ? -1 : x > y ? 1 : 0;
        return sortDesc ? -r : r;
      });
      if (rows.length !== order.length || rows.some((r, i) => r !== order[i])) {
        const frag = document.createDocumentFragment();
        for (const r of rows) frag.appendChild(r.tr);
        body.appendChild(frag);
        order = rows;
      }
    }
    filterFlows();
  }
  function filterFlows() {
    const q = $('flow-filter').value.trim().toLowerCase();
    let shown = 0;
    for (const row of flowRows.values()) {
      const hide = q !== '' && !row.text.includes(q);
      if (row.tr.hidden !== hide) row.tr.hidden = hide;
      if (!hide) shown++;
    }
    $('flow-count').textContent = q ? '(' + shown + ' of ' + flowRows.size + ')' : '(' + flowRows.size + ')';
  }
  $('flow-filter').addEventListener('input', filterFlows);
  for (const th of $('flows').tHead.rows[0].cells) {
    th.addEventListener('click', () => {
      sortDesc = sortKey === th.dataset.k ? !sortDesc : false;
      sortKey = th.dataset.k;
      for (const o of th.parentNode.cells) o.classList.remove('sorted', 'desc');
      th.classList.add('sorted');
      if (sortDesc) th.classList.add('desc');
      order = [];
      if (last) drawFlows(last);
    });
  }
  $('flows').tHead.rows[0].cells[6].classList.add('sorted');

  let last = null;
  function draw(s) {
    last = s;
    set($('s-host'), s.host || '-');
    set($('s-interval'), ms(s.interval_us));
    const j = $('s-judged');
    set(j, s.last_over == null ? '-' : s.last_over ? 'over' : 'under');
    j.className = s.last_over == null ? '' : s.last_over ? 'judged-over' : 'judged-under';
    set($('s-windows'), s.windows_over + ' / ' + s.windows_under);
    set($('s-rules'), String(s.rules));
    set($('s-filters'), String(s.filters));
    set($('s-flows'), String(s.flows.length));
    set($('queue-rates'), 'high ' + rate(rateOf('qhigh', s.taken_unix_ms, s.high.bytes)) +
      ', low ' + rate(rateOf('qlow', s.taken_unix_ms, s.low.bytes)));
    drawWindows(s.windows);
    drawInterval(s.windows);
    drawApps(s);
    drawFlows(s);
  }

  async function poll() {
    const st = $('status');
    try {
      const r = await fetch('api/snapshot', { cache: 'no-store', credentials: 'same-origin' });
      if (!r.ok) throw new Error(r.status === 403 ? 'the token is no longer valid: open the address the agent printed' : 'HTTP ' + r.status);
      draw(await r.json());
      st.textContent = 'updated ' + new Date().toLocaleTimeString();
      st.className = '';
    } catch (e) {
      st.textContent = 'agent unreachable: ' + e.message;
      st.className = 'bad';
    }
    setTimeout(poll, POLL_MS);
  }
  poll();
})();

// The console's page. Talks to tova-ctl over one WebSocket (the messages are described in
// src/console/hub.h). Every text that comes from an agent is set with textContent, never as
// markup; the server has already made control characters visible.
'use strict';

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function timeText(unixSeconds) {
  return unixSeconds ? new Date(unixSeconds * 1000).toLocaleString() : '';
}

// The time of day alone for today, so that a narrow table still shows it whole.
function shortTimeText(unixSeconds) {
  if (!unixSeconds) return '';
  const d = new Date(unixSeconds * 1000);
  return d.toDateString() === new Date().toDateString() ? d.toLocaleTimeString() : d.toLocaleString();
}

// ---- connection

let socket = null;

// The link's one-time token comes after "#", which the browser sends to no server; it leaves the
// address bar at once. The console answers it with this page's key, kept in sessionStorage (this
// tab, this port) for a reload. No cookie: browsers would send it to every port of the host.
const linkToken = (/^#token=([0-9a-f]+)$/.exec(location.hash) || [])[1] || '';
if (location.hash) window.history.replaceState(null, '', location.pathname);
let denied = '';

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.onopen = () => {
    socket.send(JSON.stringify({ t: 'auth', key: sessionStorage.getItem('tova_key') || '', token: linkToken }));
    $('link').textContent = 'connected';
    $('link').classList.remove('down');
  };
  socket.onclose = () => {
    $('link').textContent = denied ||
      'connection lost: reload the page (the session lasts while tova-ctl runs)';
    $('link').classList.add('down');
  };
  socket.onmessage = (ev) => {
    let m;
    try { m = JSON.parse(ev.data); } catch { return; }
    if (m.t === 'key') {
      sessionStorage.setItem('tova_key', m.key);
    } else if (m.t === 'denied') {
      sessionStorage.removeItem('tova_key');
      denied = m.text;
    }
    const handle = handlers[m.t];
    if (handle) handle(m);
  };
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

// ---- drawing
//
// Everything the server sends is kept in memory; the page holds only what is on screen. Each
// list (agents, history, a run's summary, a run's panels, a panel's output lines) has rows of a
// height known without layout, so what is in view follows from the scroll position alone. The
// DOM is changed once a frame, in draw(), for what changed.

const kRow = 16;           // px, one line of output (pre.output .row in style.css)
const kPanelRows = 20;     // lines of output a panel shows before it scrolls
const kPanelHead = 24;     // px, a panel's head (style.css)
const kPanelGap = 8;       // px between panels
const kPanelEmpty = 8;     // px, the output box of a panel without output
const kScrollbar = 16;     // px kept for a horizontal scroll bar under long lines
const kLineChars = 4096;   // longer lines go on in the next row
const kListRow = 24;       // px, a row of the agents' and the summary table (style.css)
const kHistoryRow = 58;    // px, an entry of the history (style.css)
const kOverscan = 10;      // rows drawn beyond each edge of the view
const kMetaAgents = 12;    // agents named in a run's head

const needs = { agents: false, history: false, runs: new Set() };
let frameAsked = false;

function redraw() {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(draw);
}

function draw() {
  frameAsked = false;
  if (needs.agents) {
    needs.agents = false;
    drawAgents();
  }
  if (needs.history) {
    needs.history = false;
    drawHistory();
  }
  const runsNow = [...needs.runs];
  needs.runs.clear();
  // Read every position first, then write: one layout for all runs.
  const views = runsNow.map((run) => viewOf(run.list));
  runsNow.forEach((run, i) => drawRun(run, views[i]));
}

// The part of element's height that is on screen, in its own coordinates.
function viewOf(element) {
  const r = element.getBoundingClientRect();
  return { top: -r.top, bottom: window.innerHeight - r.top };
}

// The first index whose [offset] is beyond y, in a rising array.
function findAfter(offsets, y) {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// A list of n rows of one height in a scrolling box: spacers above and below stand for the rows
// out of view, win holds the rows in view. item(i) says row i's key and version (an object or
// number that changes when the row must be built anew) and build() makes it: a row whose key
// and version stay is kept (update(el), when given, brings it up to date), so that a click on
// it is not lost to a redraw.
class RowWindow {
  constructor(box, win, rowHeight, topSpacer, bottomSpacer) {
    this.box = box;
    this.win = win;
    this.rowHeight = rowHeight;
    this.top = topSpacer;
    this.bottom = bottomSpacer;
    this.kept = new Map();  // key -> {el, version}
    this.n = 0;
    box.addEventListener('scroll', () => this.draw(this.n, this.item), { passive: true });
  }

  draw(n, item) {
    this.n = n;
    this.item = item;
    if (!item) return;
    // At least a screen's worth, as the box may still grow to its full height.
    const h = Math.max(this.box.clientHeight, window.innerHeight);
    const first = Math.max(0, Math.floor(this.box.scrollTop / this.rowHeight) - kOverscan);
    const last = Math.min(n, Math.ceil((this.box.scrollTop + h) / this.rowHeight) + kOverscan);
    const kept = new Map();
    const rows = [];
    for (let i = first; i < last; i++) {
      const { key, version, build, update } = item(i);
      let k = this.kept.get(key);
      if (!k || k.version !== version) k = { el: build(), version };
      else if (update) update(k.el);
      kept.set(key, k);
      rows.push(k.el);
    }
    this.kept = kept;
    const now = this.win.children;
    if (now.length !== rows.length || rows.some((r, i) => now[i] !== r)) this.win.replaceChildren(...rows);
    this.top.style.height = `${first * this.rowHeight}px`;
    this.bottom.style.height = `${(n - last) * this.rowHeight}px`;
  }
}

// ---- agents

const agents = new Map();  // name -> {data, checked}
let agentOrder = [];       // all names, sorted
let agentShown = [];       // the names the filter lets through
let agentRows = null;

function insertSorted(list, value, less = (a, b) => a < b) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (less(list[mid], value)) lo = mid + 1;
    else hi = mid;
  }
  list.splice(lo, 0, value);
}

function showAgent(m) {
  let a = agents.get(m.name);
  if (!a) {
    a = { checked: false };
    agents.set(m.name, a);
    insertSorted(agentOrder, m.name);
  }
  // A last will says little more than "offline": what the agent said before stays shown.
  if (a.data) {
    for (const k of ['host', 'os', 'arch', 'version']) if (!m[k]) m[k] = a.data[k];
  }
  a.data = m;
  a.version = (a.version || 0) + 1;
  applyFilter();
}

function applyFilter() {
  needs.agents = true;
  needs.filter = true;
  redraw();
}

function filterAgents() {
  const f = $('filter').value.trim().toLowerCase();
  agentShown = !f ? agentOrder : agentOrder.filter((name) => {
    const d = agents.get(name).data;
    return [name, d.host, d.os, d.arch, d.state, d.version].some((s) => (s || '').toLowerCase().includes(f));
  });
}

function agentRow(i) {
  const name = agentShown[i];
  const a = agents.get(name);
  return { key: name, version: a.version, build: () => buildAgentRow(name, a),
    update: (row) => { row.cells[0].firstChild.checked = a.checked; } };
}

function buildAgentRow(name, a) {
  const m = a.data;
  const row = el('tr');
  row.dataset.name = name;
  const box = el('input');
  box.type = 'checkbox';
  box.className = 'pick';
  box.checked = a.checked;
  const pickCell = el('td');
  pickCell.append(box);
  row.append(pickCell);
  // A cell too narrow for its text shows the start of it; the whole text is its tooltip.
  const texts = [m.name, m.state, m.host, `${m.os}/${m.arch}`, m.version, shortTimeText(m.since)];
  ['name', 'state', 'host', 'osarch', 'version', 'since'].forEach((c, k) => {
    const td = el('td', 'c-' + c, texts[k]);
    td.title = texts[k];
    row.append(td);
  });
  row.cells[2].classList.add('state-' + (m.state === 'online' ? 'online' : 'offline'));
  row.cells[6].title = timeText(m.since);
  row.classList.toggle('offline', m.state !== 'online');
  return row;
}

function drawAgents() {
  if (needs.filter) {
    needs.filter = false;
    filterAgents();
  }
  let online = 0;
  for (const a of agents.values()) if (a.data.state === 'online') online++;
  $('counts').textContent = `${online} online / ${agents.size} all` +
    (agentShown.length !== agents.size ? ` · ${agentShown.length} shown` : '');
  agentRows.draw(agentShown.length, agentRow);
}

function shownAgents() {
  if (needs.filter) {
    needs.filter = false;
    filterAgents();
  }
  return agentShown;
}

function chosenAgents() {
  return shownAgents().filter((name) => agents.get(name).checked);
}

// ---- runs and their output

const runs = new Map();   // run id -> run
const wanted = new Set(); // runs asked for again from the history
const running = new Set(); // panels without their end, for the elapsed time

function outcomeText(m) {
  if (m.noAnswer) {
    return ['no answer (the broker refused nothing: tova-ctl broker check says whether it ' +
      'lets the console publish commands and read results)', true];
  }
  if (m.error) return ['error: ' + m.error, true];
  let t = 'exit ' + m.exit;
  if (m.signal) t += ' · ' + m.signal;
  t += ` · ${m.ms} ms`;
  if (m.cut && !m.note) t += ' · cut at 1 MiB';
  if (m.note) t += ' · ' + m.note;
  return [t, m.exit !== 0 || !!m.signal || m.cut || !!m.note];
}

function makeRun(m) {
  const old = runs.get(m.run);
  if (old) {
    old.section.remove();
    for (const p of old.panels.values()) running.delete(p);
  }
  const section = el('div', 'run');
  section.dataset.run = m.run;
  const head = el('div', 'run-head', m.line);
  // Many agents: the first few and how many more; all of them in the tooltip.
  const names = m.agents.length <= kMetaAgents ? m.agents.join(', ')
    : `${m.agents.slice(0, kMetaAgents).join(', ')} and ${m.agents.length - kMetaAgents} more`;
  const meta = el('div', 'run-meta', `${timeText(m.time)} · ${names}`);
  if (m.agents.length > kMetaAgents) meta.title = m.agents.join(', ');
  section.append(head, meta);
  const run = {
    id: m.run, section, panels: new Map(), order: [], total: m.agents.length, done: 0, failed: 0,
    results: [], offsets: [], height: 0, shown: new Map(), dirty: new Set(), relayout: true,
  };
  if (m.agents.length > 1) {
    run.progress = el('progress');
    run.progress.max = m.agents.length;
    run.progress.value = 0;
    run.progressText = el('div', 'progress-text');
    const box = el('div', 'summary-box');
    run.summary = el('table', 'summary');
    const hr = el('tr');
    for (const h of ['agent', 'exit', 'signal', 'ms', 'bytes', 'note']) hr.append(el('th', '', h));
    run.summary.createTHead().append(hr);
    const [topBody, body, bottomBody] = [el('tbody'), el('tbody', 'rows'), el('tbody')];
    const top = el('tr', 'spacer');
    const bottom = el('tr', 'spacer');
    for (const r of [top, bottom]) {
      const td = el('td');
      td.colSpan = 6;
      r.append(td);
    }
    topBody.append(top);
    bottomBody.append(bottom);
    run.summary.append(topBody, body, bottomBody);
    box.append(run.summary);
    box.hidden = true;
    run.summaryBox = box;
    run.summaryRows = new RowWindow(box, body, kListRow, top, bottom);
    section.append(run.progress, run.progressText, box);
  }
  run.list = el('div', 'panels');
  section.append(run.list);
  for (const name of m.agents) {
    const p = {
      run, agent: name, rows: [], open: false, longest: 0, bytes: 0, follow: true,
      scrollTop: 0, started: performance.now(), ended: !m.live, outcome: null, el: null,
    };
    p.index = run.order.length;
    run.panels.set(name, p);
    run.order.push(p);
    if (m.live) running.add(p);
  }
  runs.set(m.run, run);
  $('runs').prepend(section);
  // A run shows up with the panels in view at once.
  drawRun(run, viewOf(run.list));
  return run;
}

function changed(run, panel) {
  if (panel) run.dirty.add(panel);
  needs.runs.add(run);
  redraw();
}

function panelOf(m) {
  const run = runs.get(m.run);
  return run ? run.panels.get(m.agent) : undefined;
}

// Output into the panel's lines: a line feed ends a line; a line longer than kLineChars goes on
// in the next row.
function addOutput(panel, cls, text) {
  const rows = panel.rows;
  let at = 0;
  while (at < text.length) {
    if (!panel.open) {
      rows.push({ parts: [], length: 0, end: false });
      panel.open = true;
    }
    const row = rows[rows.length - 1];
    let stop = text.indexOf('\n', at);
    const nl = stop >= 0 && stop - at <= kLineChars - row.length;
    if (!nl) stop = Math.min(text.length, at + kLineChars - row.length);
    const piece = text.slice(at, nl ? stop + 1 : stop);
    const last = row.parts[row.parts.length - 1];
    if (last && last.cls === cls) last.text += piece;
    else row.parts.push({ cls, text: piece });
    row.length += nl ? stop - at : piece.length;
    if (row.length > panel.longest) panel.longest = row.length;
    at = nl ? stop + 1 : stop;
    if (nl || row.length >= kLineChars) {
      row.end = nl;
      panel.open = false;
    }
  }
  changed(panel.run, panel);
}

// The height of a panel's output box: all its lines up to kPanelRows, then it scrolls.
function outputHeight(panel) {
  if (!panel.rows.length) return kPanelEmpty;
  return Math.min(panel.rows.length, kPanelRows) * kRow + (panel.longest > 120 ? kScrollbar : 0);
}

function endPanel(m) {
  const run = runs.get(m.run);
  const panel = panelOf(m);
  if (!run || !panel || panel.outcome) return;
  panel.outcome = m;
  panel.elapsedText = panel.ended ? '' : `${Math.round(performance.now() - panel.started)} ms here`;
  panel.ended = true;
  running.delete(panel);
  const [, bad] = outcomeText(m);
  run.done++;
  if (bad) run.failed++;
  if (run.summary) {
    const note = m.noAnswer ? 'no answer' : m.error ? m.error : m.note ? m.note
      : m.cut ? 'cut at 1 MiB' : '';
    const cells = m.noAnswer || m.error ? [m.agent, '', '', '', String(m.bytes), note]
      : [m.agent, String(m.exit), m.signal, String(m.ms), String(m.bytes), note];
    // Sorted by agent, as the command line's table.
    insertSorted(run.results, cells, (a, b) => a[0] < b[0]);
    run.summaryChanged = true;
  }
  changed(run, panel);
}

function drawRun(run, view) {
  if (run.progress) {
    run.progress.value = run.done;
    run.progressText.textContent = `${run.done}/${run.total} done, ${run.failed} failed`;
  }
  if (run.summaryChanged) {
    run.summaryChanged = false;
    run.summaryBox.hidden = false;
    run.summaryRows.draw(run.results.length, (i) => {
      const cells = run.results[i];
      return { key: cells[0], version: cells, build: () => {
        const tr = el('tr');
        for (const c of cells) tr.append(el('td', '', c));
        return tr;
      } };
    });
  }
  // Where each panel goes: only a panel whose height changed moves those after it.
  for (const p of run.dirty) {
    const h = kPanelHead + 2 + outputHeight(p);
    if (h !== p.height) {
      p.height = h;
      run.relayout = true;
    }
  }
  if (run.relayout) {
    run.relayout = false;
    let y = 0;
    run.offsets.length = 0;
    for (const p of run.order) {
      if (p.height === undefined) p.height = kPanelHead + 2 + outputHeight(p);
      p.top = y;
      run.offsets.push(y);
      y += p.height + kPanelGap;
    }
    run.height = y;
    run.list.style.height = `${y}px`;
    for (const p of run.shown.values()) p.el.style.top = `${p.top}px`;
  }
  // The panels in view (and a screen beyond each edge) are in the page, the others not.
  const margin = window.innerHeight;
  const first = Math.max(0, findAfter(run.offsets, view.top - margin) - 1);
  const last = Math.min(run.order.length, findAfter(run.offsets, view.bottom + margin));
  for (const [name, p] of run.shown) {
    if (p.index < first || p.index >= last) {
      p.el.remove();
      p.el = null;
      run.shown.delete(name);
    }
  }
  for (let i = first; i < last; i++) {
    const p = run.order[i];
    if (!p.el) {
      buildPanel(p);
      run.list.append(p.el);
      run.shown.set(p.agent, p);
      run.dirty.add(p);
    }
  }
  for (const p of run.dirty) if (p.el) drawPanel(p);
  run.dirty.clear();
}

function buildPanel(p) {
  const e = el('div', 'panel');
  e.dataset.agent = p.agent;
  e.style.top = `${p.top}px`;
  const ph = el('div', 'panel-head');
  p.outcomeEl = el('span', 'outcome', 'running');
  p.elapsedEl = el('span', 'elapsed', p.elapsedText || '');
  ph.append(el('span', 'agent', p.agent), p.outcomeEl, p.elapsedEl);
  p.pre = el('pre', 'output');
  p.sizer = el('div', 'sizer');
  p.win = el('div', 'rows');
  p.pre.append(p.sizer, p.win);
  e.append(ph, p.pre);
  p.el = e;
  p.drawnOutcome = null;
  p.restore = true;
  // The operator scrolling up stops the following of the end; scrolling back to the end
  // starts it again.
  p.pre.addEventListener('scroll', () => {
    if (p.setTop !== undefined && Math.abs(p.pre.scrollTop - p.setTop) < 1) return;
    p.setTop = undefined;
    p.scrollTop = p.pre.scrollTop;
    p.follow = p.scrollTop + p.pre.clientHeight >= p.pre.scrollHeight - kRow / 2;
    drawRows(p, p.scrollTop);
  }, { passive: true });
  p.pre.addEventListener('wheel', (ev) => { if (ev.deltaY < 0) p.follow = false; }, { passive: true });
}

function drawPanel(p) {
  if (p.outcome && p.drawnOutcome !== p.outcome) {
    const m = p.outcome;
    p.drawnOutcome = m;
    const [text, bad] = outcomeText(m);
    p.outcomeEl.textContent = text;
    p.outcomeEl.className = 'outcome ' + (bad ? 'bad' : 'good');
    if (!m.noAnswer && !m.error) p.outcomeEl.dataset.exit = String(m.exit);
    p.elapsedEl.textContent = p.elapsedText;
  }
  const boxHeight = outputHeight(p);
  p.el.style.height = `${kPanelHead + 2 + boxHeight}px`;
  p.pre.style.height = `${boxHeight}px`;
  p.sizer.style.height = `${p.rows.length * kRow}px`;
  p.sizer.style.width = `${p.longest}ch`;
  const all = p.rows.length * kRow;
  const view = boxHeight - (p.longest > 120 ? kScrollbar : 0);
  if (all <= view) {
    drawRows(p, 0);
    return;
  }
  if (p.follow) {
    // To the end; the browser keeps it within the box.
    p.pre.scrollTop = all;
    p.setTop = all - view;
    drawRows(p, all - view);
  } else {
    if (p.restore) p.pre.scrollTop = p.scrollTop;
    p.setTop = p.scrollTop;
    drawRows(p, p.scrollTop);
  }
  p.restore = false;
}

// The lines in view at scrollTop (and kOverscan beyond each edge) as the box's only rows. Rows
// that stay in view stay in the page as they are (a selection in them too); only the last line,
// which may still grow, is built anew when it did.
function drawRows(p, scrollTop) {
  const first = Math.max(0, Math.floor(scrollTop / kRow) - kOverscan);
  const last = Math.min(p.rows.length, Math.ceil((scrollTop + kPanelRows * kRow) / kRow) + kOverscan);
  const win = p.win;
  while (win.firstChild && win.firstChild.drawn.i < first) win.firstChild.remove();
  while (win.lastChild && win.lastChild.drawn.i >= last) win.lastChild.remove();
  const rowsOf = (from, to) => {
    const f = document.createDocumentFragment();
    for (let i = from; i < to; i++) f.append(buildRow(p.rows[i], i));
    return f;
  };
  if (!win.firstChild) {
    win.append(rowsOf(first, last));
  } else {
    win.prepend(rowsOf(first, win.firstChild.drawn.i));
    const tail = win.lastChild;
    const row = p.rows[tail.drawn.i];
    const d = tail.drawn;
    if (d.length !== row.length || d.parts !== row.parts.length || d.end !== row.end) {
      tail.replaceWith(buildRow(row, d.i));
    }
    win.append(rowsOf(win.lastChild.drawn.i + 1, last));
  }
  p.win.style.top = `${first * kRow}px`;
}

function buildRow(row, i) {
  const r = el('div', 'row');
  r.dataset.i = String(i);
  // What the row was built from.
  r.drawn = { i, length: row.length, parts: row.parts.length, end: row.end };
  for (const { cls, text } of row.parts) r.append(el('span', cls, text));
  return r;
}

setInterval(() => {
  const now = performance.now();
  for (const p of running) {
    if (p.el) p.elapsedEl.textContent = `${((now - p.started) / 1000).toFixed(1)} s`;
  }
}, 200);

// ---- history: one entry per command, from the history file

const history = new Map();  // command id -> record
let historyOrder = [];      // ids, newest first
let historyShown = [];
let historyRows = null;

function recordOutcome(m) {
  if (m.state === 'running') return 'running';
  if (m.state === 'noAnswer') return 'no answer';
  if (m.state === 'unknown') return 'no end recorded';
  return outcomeText(m)[0];
}

function showRecord(m) {
  if (!history.has(m.id)) {
    historyOrder.unshift(m.id);
  }
  history.set(m.id, m);
  filterHistory();
}

function filterHistory() {
  needs.history = true;
  redraw();
}

function historyItem(i) {
  const m = history.get(historyShown[i]);
  return { key: m.id, version: m, build: () => buildHistoryItem(m) };
}

function buildHistoryItem(m) {
  const li = el('li');
  li.dataset.id = m.id;
  li.dataset.agent = m.agent;
  li.append(el('div', 'when', `${timeText(m.time)} · ${m.agent}`), el('div', 'cmd', m.line),
    el('div', 'outcome', recordOutcome(m)));
  li.title = m.line;
  li.addEventListener('click', () => {
    wanted.add('show-' + m.id);
    send({ t: 'show', agent: m.agent, id: m.id });
  });
  return li;
}

function drawHistory() {
  const f = $('history-filter').value.trim().toLowerCase();
  historyShown = !f ? historyOrder : historyOrder.filter((id) => history.get(id).agent.toLowerCase().includes(f));
  historyRows.draw(historyShown.length, historyItem);
}

function resetLists() {
  agents.clear();
  agentOrder = [];
  history.clear();
  historyOrder = [];
  applyFilter();
  filterHistory();
}

window.addEventListener('scroll', () => { for (const run of runs.values()) changed(run); }, { passive: true });
window.addEventListener('resize', () => {
  for (const run of runs.values()) changed(run);
  applyFilter();
  filterHistory();
}, { passive: true });

function setUpLists() {
  agentRows = new RowWindow($('agents-list'), $('agents-rows'), kListRow, $('agents-top'), $('agents-bottom'));
  $('agents-rows').addEventListener('change', (ev) => {
    const row = ev.target.closest('tr');
    if (ev.target.classList.contains('pick') && row) agents.get(row.dataset.name).checked = ev.target.checked;
  });
  historyRows = new RowWindow($('history-list'), $('history'), kHistoryRow, $('history-top'), $('history-bottom'));
}

// ---- messages from the server

const handlers = {
  broker(m) {
    // The console's own broker connection, beside the page's connection to the console.
    const since = shortTimeText(m.since);
    $('link').textContent = m.state === 'connected' ? 'connected'
      : `broker connection ${m.state === 'lost' ? 'lost' : 'reconnecting'} since ${since}`;
    $('link').classList.toggle('down', m.state !== 'connected');
  },
  hello() {
    // A new connection: everything comes again.
    resetLists();
  },
  agent: showAgent,
  run(m) {
    if (m.live || wanted.delete(m.run)) makeRun(m);
  },
  record: showRecord,
  out(m) {
    const p = panelOf(m);
    if (p) addOutput(p, m.stream, m.text);
  },
  gap(m) {
    const p = panelOf(m);
    const what = m.from === m.to ? `chunk ${m.from} is` : `chunks ${m.from} to ${m.to} are`;
    if (p) addOutput(p, 'gap', `[${what} missing]\n`);
  },
  end(m) {
    endPanel(m);
  },
  error(m) {
    $('form-error').textContent = m.text;
  },
  notice(m) {
    // Stays until the page is reloaded; the console sends it again then.
    $('notice').textContent = m.text;
    $('notice').hidden = false;
  },
  code(m) {
    $('code').hidden = false;
    $('code-text').textContent = m.code;
    $('code-info').textContent = m.provisioned
      ? `account ${m.account}, valid until ${timeText(m.expires)}`
      : `account ${m.account}, password ${m.password}: not provisioned (the console runs without --provision)`;
  },
  // The console sent nothing: these agents' statuses name no session, so the command would go
  // out unbound. Said on the form, and sent only when the operator confirms.
  unbound(m) {
    const warning = `${m.agents.join(', ')}: ${m.why}`;
    $('form-error').textContent = warning;
    if (lastRun && window.confirm(`${warning}.\n\nSend the command unbound all the same?`)) {
      send({ ...lastRun, unbound: true });
      $('form-error').textContent = `sent unbound to ${m.agents.join(', ')}`;
    }
  },
  codes(m) {
    const items = m.list.map((c) => {
      const li = el('li');
      const revoke = el('button', '', 'revoke');
      revoke.addEventListener('click', () => send({ t: 'revoke', account: c.account }));
      li.append(el('span', '', c.account), el('span', 'code-note', c.note || ''),
        el('span', '', timeText(c.expires)), revoke);
      // Once used: the agent (host and user) it belongs to; a second agent on it: the warning.
      if (c.since) {
        const use = el('a', 'code-use', `${c.account} on ${c.host || '?'}${c.user ? ` (${c.user})` : ''} since ${timeText(c.since)}`);
        use.href = '#';
        use.addEventListener('click', (ev) => {  // the agent in the list
          ev.preventDefault();
          $('filter').value = c.account;
          applyFilter();
        });
        li.append(use);
      }
      if (c.warning) li.append(el('div', 'code-warning error', c.warning));
      return li;
    });
    $('codes').replaceChildren(...items);
  },
};

// ---- the form

let lastRun = null;  // the form's last run request, sent again when unbound is confirmed

function submitRun(ev) {
  ev.preventDefault();
  $('form-error').textContent = '';
  const chosen = chosenAgents();
  if (!chosen.length) {
    $('form-error').textContent = 'choose at least one agent';
    return;
  }
  const line = $('line').value;
  if (!line.trim()) {
    $('form-error').textContent = 'type a command';
    return;
  }
  const env = $('env').value.split('\n').map((s) => s.trim()).filter((s) => s);
  const secret = $('env-secret').checked;
  lastRun = {
    t: 'run', agents: chosen, mode: $('mode').value, line, dir: $('dir').value,
    env: secret ? [] : env, secretEnv: secret ? env : [],
    timeout: Number($('timeout').value) || 0,
  };
  send(lastRun);
}

document.addEventListener('DOMContentLoaded', () => {
  $('filter').addEventListener('input', applyFilter);
  $('history-filter').addEventListener('input', filterHistory);
  $('all-shown').addEventListener('change', (ev) => {
    for (const name of shownAgents()) {
      agents.get(name).checked = ev.target.checked;
    }
    needs.agents = true;
    redraw();
  });
  $('run-form').addEventListener('submit', submitRun);
  setUpLists();
  $('code-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    send({ t: 'code', ttl: $('code-ttl').value, note: $('code-note').value });
  });
  connect();
});

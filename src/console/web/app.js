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
  socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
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
  // The agent's name opens its session.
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
  let stopAll = null;
  if (m.live && m.agents.length > 1) {
    // Every agent's command of a fan-out at once.
    stopAll = el('button', 'stop stop-all', 'stop all');
    stopAll.type = 'button';
    stopAll.addEventListener('click', () => {
      for (const p of run.order) if (!p.ended && p.commandId) stopCommand(p.agent, p.commandId);
    });
    meta.append(' ', stopAll);
  }
  const run = {
    id: m.run, section, panels: new Map(), order: [], total: m.agents.length, done: 0, failed: 0,
    results: [], offsets: [], height: 0, shown: new Map(), dirty: new Set(), relayout: true,
    stopAll,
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
  if (m.shell) placeShell(m.shell, run);
  else $('runs').prepend(section);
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
  if (run.stopAll) run.stopAll.hidden = run.done >= run.total;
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
  p.stopEl = el('button', 'stop', 'stop');
  p.stopEl.type = 'button';
  p.stopEl.title = 'stop this command';
  p.stopEl.hidden = p.ended || !p.commandId;
  p.stopEl.addEventListener('click', () => stopCommand(p.agent, p.commandId));
  const copy = el('button', 'copy', 'copy');
  copy.type = 'button';
  copy.addEventListener('click', () => copyText(panelText(p)));
  const save = el('button', 'save', 'download');
  save.type = 'button';
  save.addEventListener('click', () => saveText(`${p.agent}-${p.run.id}.txt`, panelText(p)));
  ph.append(el('span', 'agent', p.agent), p.outcomeEl, p.elapsedEl, p.stopEl, copy, save);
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
  p.stopEl.hidden = p.ended || !p.commandId;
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

// ---- history: one entry per run (the agents of a fan-out together), from the history file

const history = new Map();  // command id -> record
const groups = new Map();   // run (or command id) -> {key, time, ids (by agent), version}
let historyOrder = [];      // group keys, newest first
let historyShown = [];
let historyRows = null;
const kGroupAgents = 4;     // agents named in a history entry

function recordOutcome(m) {
  if (m.state === 'running') return 'running';
  if (m.state === 'noAnswer') return 'no answer';
  if (m.state === 'unknown') return 'no end recorded';
  return outcomeText(m)[0];
}

// A short outcome, for counting the agents of a fan-out by it.
function outcomeKind(m) {
  if (m.state !== 'done') return recordOutcome(m);
  if (m.error) return 'error';
  return `exit ${m.exit}${m.signal ? ' · ' + m.signal : ''}`;
}

function showRecord(m) {
  // The panel of a run under way learns its command, for its stop button.
  const run = m.run && runs.get(m.run);
  const panel = run && run.panels.get(m.agent);
  if (panel && !panel.commandId) {
    panel.commandId = m.id;
    changed(run, panel);
  }
  const key = m.run ? 'run:' + m.run : 'id:' + m.id;
  let g = groups.get(key);
  if (!g) {
    g = { key, time: m.time, ids: [], version: 0 };
    groups.set(key, g);
    // Newest first; a record asked for later (a session's timeline) goes where its time is.
    insertSorted(historyOrder, key, (x, y) => groups.get(x).time > groups.get(y).time);
  }
  if (!history.has(m.id)) insertSorted(g.ids, m.id, (x, y) => history.get(x).agent < m.agent);
  history.set(m.id, m);
  g.version++;
  if (session && session.agent === m.agent) drawTimeline();
  filterHistory();
}

function filterHistory() {
  needs.history = true;
  redraw();
}

function historyItem(i) {
  const g = groups.get(historyShown[i]);
  return { key: g.key, version: g.version, build: () => buildHistoryItem(g) };
}

function buildHistoryItem(g) {
  const records = g.ids.map((id) => history.get(id));
  const m = records[0];
  const li = el('li');
  li.dataset.id = m.id;
  li.dataset.agent = records.map((r) => r.agent).join(',');
  let who = m.agent;
  let outcome = recordOutcome(m);
  if (records.length > 1) {
    const names = records.map((r) => r.agent);
    who = `${records.length} agents: ${names.slice(0, kGroupAgents).join(', ')}` +
      (names.length > kGroupAgents ? ` and ${names.length - kGroupAgents} more` : '');
    const counts = new Map();
    for (const r of records) counts.set(outcomeKind(r), (counts.get(outcomeKind(r)) || 0) + 1);
    outcome = [...counts].map(([k, n]) => `${n}× ${k}`).join(', ');
  }
  li.append(el('div', 'when', `${timeText(m.time)} · ${who}`), el('div', 'cmd', m.line),
    el('div', 'outcome', outcome));
  li.title = records.length > 1 ? `${m.line}\n${records.map((r) => r.agent).join(', ')}` : m.line;
  const runningOnes = records.filter((r) => r.state === 'running');
  if (runningOnes.length) {
    const stop = el('button', 'stop', runningOnes.length > 1 ? `stop ${runningOnes.length}` : 'stop');
    stop.type = 'button';
    stop.addEventListener('click', (ev) => {
      ev.stopPropagation();
      for (const r of runningOnes) stopCommand(r.agent, r.id);
    });
    li.querySelector('.outcome').append(' ', stop);
  }
  li.addEventListener('click', () => {
    // Each agent's output again, the first few of a large fan-out.
    for (const r of records.slice(0, kMetaAgents)) {
      wanted.add('show-' + r.id);
      send({ t: 'show', agent: r.agent, id: r.id });
    }
  });
  return li;
}

function drawHistory() {
  const f = $('history-filter').value.trim().toLowerCase();
  historyShown = !f ? historyOrder : historyOrder.filter((key) =>
    groups.get(key).ids.some((id) => history.get(id).agent.toLowerCase().includes(f)));
  historyRows.draw(historyShown.length, historyItem);
}

function resetLists() {
  agents.clear();
  agentOrder = [];
  history.clear();
  groups.clear();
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
  $('agents-rows').addEventListener('click', (ev) => {
    const cell = ev.target.closest('td.c-name');
    if (cell) openSession(cell.parentElement.dataset.name);
  });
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
    send({ t: 'snippets' });
  },
  shell(m) {
    shells.set(m.agent, { run: m.run, id: m.id });
    const run = runs.get(m.run);
    const p = run && run.panels.get(m.agent);
    if (p) {
      p.commandId = m.id;
      changed(run, p);
    }
    const waiting = shellWaiting.get(m.agent) || [];
    shellWaiting.delete(m.agent);
    for (const line of waiting) sendShellLine(m.agent, line);
  },
  live(m) {
    liveEvents.push(m);
    if (session && session.agent === m.agent) {
      drawTimeline();
      // The history's own record of it, once written, takes the event's place.
      if (m.kind !== 'shell') setTimeout(() => askTimeline(m.agent), kTimelineAgain);
    }
  },
  export(m) {
    const stamp = new Date().toISOString().slice(0, 19).replace(/:/g, '');
    const types = { md: 'text/markdown', json: 'application/json', csv: 'text/csv' };
    saveText(`session-${m.agent}-${stamp}.${m.format}`, m.text, types[m.format] || 'text/plain');
  },
  file: takeFilePiece,
  put: takePutAnswer,
  snippets(m) {
    snippets = m.list;
    const box = $('snippet');
    const keep = box.value;
    box.replaceChildren(...m.list.map((s) => {
      const o = el('option', '', s.name);
      o.value = s.name;
      o.title = s.description;
      return o;
    }));
    if (keep) box.value = keep;
    showSnippet();
  },
  agent(m) {
    showAgent(m);
    if (session && session.agent === m.name) drawSession();
  },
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
    if (session) $('file-status').textContent = m.text;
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
  if ($('mode').value === 'snippet') {
    const name = $('snippet').value;
    if (!name) {
      $('form-error').textContent = 'no snippet chosen';
      return;
    }
    const values = [...$('snippet-params').querySelectorAll('input')].map((i) => `${i.dataset.param}=${i.value}`);
    lastRun = { t: 'run', agents: chosen, mode: 'snippet', line: name, values,
      timeout: Number($('timeout').value) || 0 };
    send(lastRun);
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
  setUpSession();
  setUpLists();
  $('code-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    send({ t: 'code', ttl: $('code-ttl').value, note: $('code-note').value });
  });
  connect();
});

// ---- the session view of one agent: what it is, its shell, its files, its timeline

let session = null;            // {agent}
const shells = new Map();      // agent -> {run, id}: its shell under way
const shellSections = new Map(); // agent -> the section of its newest shell run
const shellWaiting = new Map();  // agent -> lines typed before its shell ran
const liveEvents = [];         // stops, inputs and files of this page's connection
let snippets = [];
const typed = [];              // the shell's earlier lines, for the arrow keys
let typedAt = 0;

function stopCommand(agent, id) {
  if (agent && id) send({ t: 'stop', agent, id });
}

function panelText(p) {
  return p.rows.map((r) => r.parts.map((x) => x.text).join('')).join('');
}

function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).catch(() => copyByHand(text));
  } else {
    copyByHand(text);
  }
}

function copyByHand(text) {
  const t = el('textarea');
  t.value = text;
  document.body.append(t);
  t.select();
  document.execCommand('copy');
  t.remove();
}

function saveBlob(name, blob) {
  const a = el('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function saveText(name, text, type = 'text/plain') {
  saveBlob(name, new Blob([text], { type: `${type};charset=utf-8` }));
}

function placeShell(agent, run) {
  const old = shellSections.get(agent);
  if (old && old !== run.section) old.remove();
  shellSections.set(agent, run.section);
  run.section.classList.add('shell-run');
  if (session && session.agent === agent) $('shell-out').replaceChildren(run.section);
  else run.section.remove();
}

function openSession(agent) {
  session = { agent };
  $('session').hidden = false;
  const sec = shellSections.get(agent);
  $('shell-out').replaceChildren(...(sec ? [sec] : []));
  $('file-status').textContent = '';
  $('file-progress').hidden = true;
  drawSession();
  drawTimeline();
  askTimeline(agent);
  for (const run of runs.values()) changed(run);
}

// How long after a live action the page reads the session's timeline again (the history
// commits what it records within a moment).
const kTimelineAgain = 700;

function askTimeline(agent) {
  const a = agents.get(agent);
  if (!session || session.agent !== agent) return;
  if (a && a.data && a.data.session) send({ t: 'timeline', agent, session: a.data.session });
}

function drawSession() {
  const a = agents.get(session.agent);
  const m = (a && a.data) || {};
  $('session-title').textContent = `Session of ${session.agent}`;
  const rows = [['host', m.host], ['user', m.user], ['OS', m.os ? `${m.os}/${m.arch}` : ''],
    [m.state === 'online' ? 'online since' : `${m.state || 'unknown'} since`, timeText(m.since)],
    ['session', m.session]];
  $('session-info').replaceChildren(...rows.flatMap(([k, v]) => [el('dt', '', k), el('dd', '', v || '—')]));
}

// What was done on this agent since it came online: the history's commands (page and command
// line alike), its stops, inputs and files, the pieces of one transfer as one item, and those
// of this page's live events that the history does not list yet.
function timelineItems() {
  const a = agents.get(session.agent);
  const since = (a && a.data && a.data.state === 'online' && a.data.since) || 0;
  const items = [];
  const current = a && a.data && a.data.session;
  const records = [...history.values()].filter((m) => m.agent === session.agent &&
    // This session's commands: by the session they were bound to, else by time.
    (current && m.session ? m.session === current : m.time >= since) && (m.line || m.action));
  records.sort((x, y) => x.time - y.time);  // stable: the history's order within a second
  let transfer = null;  // the get or put item that a next piece of the same file continues
  for (const m of records) {
    const kind = m.action || 'run';
    const piece = kind === 'get' || kind === 'put';
    if (piece && transfer && transfer.kind === kind && transfer.path === m.path && m.at > 0) {
      transfer.bytes += m.bytes || 0;
      transfer.pieces++;
      transfer.end = m.time;
      transfer.outcome = recordOutcome(m);
      transfer.state = m.state;
      transfer.text = transferText(transfer);
      continue;
    }
    const item = { time: m.time, end: m.time, kind, text: m.line, outcome: recordOutcome(m),
      state: m.state, id: kind === 'run' ? m.id : '' };
    if (piece) Object.assign(item, { path: m.path, bytes: m.bytes || 0, pieces: 1 });
    if (piece) item.text = transferText(item);
    transfer = piece ? item : null;
    items.push(item);
  }
  // A live event is shown until a history item of its kind, near its time, stands for it.
  const covered = new Set();
  for (const m of liveEvents) {
    if (m.agent !== session.agent || m.time < since) continue;
    const twin = items.find((t) => !covered.has(t) && t.kind === m.kind &&
      t.end >= m.time - kLiveSlack && t.end <= m.time + kLiveSlack);
    if (twin) {
      covered.add(twin);
      continue;
    }
    items.push({ time: m.time, end: m.time, kind: m.kind, text: m.text, outcome: '' });
  }
  items.sort((x, y) => x.time - y.time);
  return items;
}

// Seconds between a live action's piece in the history and the page's event of it at the end.
const kLiveSlack = 60;

function transferText(t) {
  return `${t.kind} ${t.path}, ${t.bytes} bytes` + (t.pieces > 1 ? ` in ${t.pieces} pieces` : '');
}

function drawTimeline() {
  const items = timelineItems().map((t) => {
    const li = el('li', 'kind-' + t.kind);
    li.append(el('span', 'when', shortTimeText(t.time)), el('span', 'kind', t.kind),
      el('span', 'what', t.text), el('span', 'outcome', t.outcome));
    if (t.state === 'running') {
      const stop = el('button', 'stop', 'stop');
      stop.type = 'button';
      stop.addEventListener('click', () => stopCommand(session.agent, t.id));
      li.append(stop);
    }
    return li;
  });
  $('timeline').replaceChildren(...items);
}

// The session's report, as `tova-ctl history export` writes it, from the console's history.
function exportSession(format) {
  const a = agents.get(session.agent);
  const m = (a && a.data) || {};
  send({ t: 'export', agent: session.agent, session: m.session || '', offset: m.session ? 0 : (m.since || 0),
    format, withOutput: $('export-output').checked });
}

function sendShellLine(agent, line) {
  const sh = shells.get(agent);
  const run = sh && runs.get(sh.run);
  const p = run && run.panels.get(agent);
  if (p) addOutput(p, 'typed', `> ${line}\n`);
  send({ t: 'input', agent, line });
}

function shellLine(line) {
  const agent = session.agent;
  typed.push(line);
  typedAt = typed.length;
  const sh = shells.get(agent);
  const run = sh && runs.get(sh.run);
  const p = run && run.panels.get(agent);
  if (sh && p && !p.ended) {
    sendShellLine(agent, line);
    return;
  }
  // No shell under way: one starts, and takes the line once it runs.
  shells.delete(agent);
  if (!shellWaiting.has(agent)) {
    shellWaiting.set(agent, []);
    send({ t: 'shell', agent });
  }
  shellWaiting.get(agent).push(line);
}

function stopShell() {
  const sh = shells.get(session.agent);
  if (sh) stopCommand(session.agent, sh.id);
}

// ---- files

const downloads = new Map(); // agent + path -> {pieces, got}
let upload = null;           // {agent, path, file, offset, resolve}

function hexOf(buf) {
  return [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function sha256Hex(data) {
  if (!(crypto && crypto.subtle)) return '';
  return hexOf(await crypto.subtle.digest('SHA-256', data));
}

function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function toBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function baseName(p) {
  return p.split(/[\\/]/).filter((x) => x).pop() || 'file';
}

function progress(done, total, text) {
  const bar = $('file-progress');
  bar.hidden = false;
  bar.max = total || 1;
  bar.value = total ? done : 1;
  $('file-status').textContent = text;
}

function getFile() {
  const path = $('get-path').value.trim();
  if (!path) return;
  downloads.set(`${session.agent}\n${path}`, { pieces: [], got: 0, bad: false });
  progress(0, 0, `fetching ${path} …`);
  send({ t: 'get', agent: session.agent, path });
}

async function takeFilePiece(m) {
  const key = `${m.agent}\n${m.path}`;
  const d = downloads.get(key);
  if (!d) return;
  const bytes = fromBase64(m.data);
  d.pieces.push(bytes);
  d.got += bytes.length;
  // Each piece against the agent's SHA-256 of it.
  const sum = sha256Hex(bytes);
  d.checks = (d.checks || []).concat([sum.then((h) => h === '' || h === m.sha256)]);
  progress(d.got, m.size, `${m.path}: ${d.got} of ${m.size} bytes`);
  if (!m.last) return;
  downloads.delete(key);
  const ok = (await Promise.all(d.checks)).every((x) => x);
  const blob = new Blob(d.pieces, { type: 'application/octet-stream' });
  const whole = await sha256Hex(await blob.arrayBuffer());
  if (!ok) {
    $('file-status').textContent = `${m.path}: a piece does not match its SHA-256; nothing saved`;
    return;
  }
  saveBlob(baseName(m.path), blob);
  $('file-status').textContent = `${m.path}: ${d.got} bytes, SHA-256 ${whole || 'not available here'}`;
}

const kUploadPiece = 40 * 1024; // bytes of a file in one message (the page's messages are small)

async function putFile(file) {
  if (!file || !session) return;
  if (upload) {
    $('file-status').textContent = 'a file is being sent already';
    return;
  }
  let path = $('put-path').value.trim();
  if (!path) {
    $('file-status').textContent = 'say where on the agent the file goes';
    return;
  }
  if (/[\\/]$/.test(path)) path += file.name;
  const bytes = new Uint8Array(await file.arrayBuffer());
  const local = await sha256Hex(bytes);
  upload = { agent: session.agent, path };
  try {
    let offset = 0;
    let answer;
    do {
      const piece = bytes.subarray(offset, offset + kUploadPiece);
      const last = offset + piece.length >= bytes.length;
      answer = await new Promise((resolve) => {
        upload.resolve = resolve;
        send({ t: 'put', agent: upload.agent, path, offset, data: toBase64(piece), last });
      });
      if (answer.error) {
        $('file-status').textContent = `${path}: ${answer.error}`;
        return;
      }
      offset += piece.length;
      progress(answer.offset, bytes.length, `${path}: ${answer.offset} of ${bytes.length} bytes`);
      if (last) break;
    } while (true);
    const same = !local || answer.sha256 === local;
    $('file-status').textContent = `${path}: ${bytes.length} bytes, SHA-256 ${answer.sha256}` +
      (same ? '' : ` — the file here has ${local}: they differ`);
  } finally {
    upload = null;
  }
}

function takePutAnswer(m) {
  if (upload && upload.resolve && m.agent === upload.agent && m.path === upload.path) {
    const r = upload.resolve;
    upload.resolve = null;
    r(m);
  }
}

// ---- snippets in the form

function showSnippet() {
  const isSnippet = $('mode').value === 'snippet';
  $('snippet').hidden = !isSnippet;
  $('line').hidden = isSnippet;
  const s = snippets.find((x) => x.name === $('snippet').value);
  if (!isSnippet || !s) {
    $('snippet-params').replaceChildren();
    $('snippet-about').textContent = isSnippet && !snippets.length ? 'no snippets saved (tova-ctl snippet add)' : '';
    return;
  }
  $('snippet-about').textContent = [s.description, ...s.lines.map((l, i) => `${s.oses[i]}: ${l}`)].filter((x) => x).join(' · ');
  const kept = new Map([...$('snippet-params').querySelectorAll('input')].map((i) => [i.dataset.param, i.value]));
  $('snippet-params').replaceChildren(...s.params.map((name) => {
    const label = el('label', '', `${name} `);
    const input = el('input');
    input.type = 'text';
    input.dataset.param = name;
    input.autocomplete = 'off';
    input.spellcheck = false;
    input.value = kept.get(name) || '';
    label.append(input);
    return label;
  }));
}

function setUpSession() {
  $('session-close').addEventListener('click', () => {
    session = null;
    $('session').hidden = true;
  });
  $('session-export-md').addEventListener('click', () => exportSession('md'));
  $('session-export-json').addEventListener('click', () => exportSession('json'));
  $('session-export-csv').addEventListener('click', () => exportSession('csv'));
  $('shell-stop').addEventListener('click', stopShell);
  $('shell-line').addEventListener('keydown', (ev) => {
    const input = ev.target;
    if (ev.key === 'Enter') {
      ev.preventDefault();
      shellLine(input.value);
      input.value = '';
    } else if (ev.key === 'ArrowUp' && typedAt > 0) {
      ev.preventDefault();
      input.value = typed[--typedAt];
    } else if (ev.key === 'ArrowDown' && typedAt < typed.length) {
      ev.preventDefault();
      typedAt++;
      input.value = typedAt < typed.length ? typed[typedAt] : '';
    } else if (ev.key === 'c' && ev.ctrlKey && input.selectionStart === input.selectionEnd) {
      ev.preventDefault();
      stopShell();
    }
  });
  $('get-file').addEventListener('click', getFile);
  $('put-file').addEventListener('change', (ev) => {
    putFile(ev.target.files[0]);
    ev.target.value = '';
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (ev) => {
    ev.preventDefault();
    drop.classList.remove('over');
    if (ev.dataTransfer.files.length) putFile(ev.dataTransfer.files[0]);
  });
  $('mode').addEventListener('change', showSnippet);
  $('snippet').addEventListener('change', showSnippet);
}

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

// ---- agents

const agents = new Map();  // name -> {row, data, box}

function showAgent(m) {
  let a = agents.get(m.name);
  if (!a) {
    const row = el('tr');
    row.dataset.name = m.name;
    const box = el('input');
    box.type = 'checkbox';
    box.className = 'pick';
    const pickCell = el('td');
    pickCell.append(box);
    row.append(pickCell);
    for (const c of ['name', 'state', 'host', 'osarch', 'version', 'since']) {
      row.append(el('td', 'c-' + c));
    }
    a = { row, box };
    agents.set(m.name, a);
    // Sorted by name.
    const names = [...agents.keys()].sort();
    const next = names[names.indexOf(m.name) + 1];
    $('agents').tBodies[0].insertBefore(row, next ? agents.get(next).row : null);
  }
  // A last will says little more than "offline": what the agent said before stays shown.
  if (a.data) {
    for (const k of ['host', 'os', 'arch', 'version']) if (!m[k]) m[k] = a.data[k];
  }
  a.data = m;
  const cells = a.row.cells;
  cells[2].className = 'c-state state-' + (m.state === 'online' ? 'online' : 'offline');
  // A cell too narrow for its text shows the start of it; the whole text is its tooltip.
  const texts = [m.name, m.state, m.host, `${m.os}/${m.arch}`, m.version, shortTimeText(m.since)];
  texts.forEach((t, i) => {
    cells[i + 1].textContent = t;
    cells[i + 1].title = t;
  });
  cells[6].title = timeText(m.since);
  a.row.classList.toggle('offline', m.state !== 'online');
  applyFilter();
}

function applyFilter() {
  const f = $('filter').value.trim().toLowerCase();
  let online = 0;
  let shown = 0;
  for (const [name, a] of agents) {
    const d = a.data;
    const visible = !f || [name, d.host, d.os, d.arch, d.state, d.version]
      .some((s) => s.toLowerCase().includes(f));
    a.row.hidden = !visible;
    if (visible) shown++;
    if (d.state === 'online') online++;
  }
  $('counts').textContent = `${online} online / ${agents.size} all` +
    (shown !== agents.size ? ` · ${shown} shown` : '');
}

function chosenAgents() {
  return [...agents].filter(([, a]) => a.box.checked && !a.row.hidden).map(([name]) => name);
}

// ---- runs and their output

const runs = new Map();   // run id -> {section, panels: Map agent -> panel, ...}
const wanted = new Set(); // runs asked for again from the history
const dirty = new Set();  // panels with output waiting for the next frame

function outcomeText(m) {
  if (m.noAnswer) return ['no answer', true];
  if (m.error) return ['error: ' + m.error, true];
  let t = 'exit ' + m.exit;
  if (m.signal) t += ' · ' + m.signal;
  t += ` · ${m.ms} ms`;
  if (m.cut) t += ' · cut at 1 MiB';
  return [t, m.exit !== 0 || !!m.signal || m.cut];
}

function makeRun(m) {
  const old = runs.get(m.run);
  if (old) old.section.remove();
  const section = el('div', 'run');
  section.dataset.run = m.run;
  const head = el('div', 'run-head', m.line);
  const meta = el('div', 'run-meta', `${timeText(m.time)} · ${m.agents.join(', ')}`);
  section.append(head, meta);
  const run = { section, panels: new Map(), total: m.agents.length, done: 0, failed: 0 };
  if (m.agents.length > 1) {
    run.progress = el('progress');
    run.progress.max = m.agents.length;
    run.progress.value = 0;
    run.progressText = el('div', 'progress-text');
    run.summary = el('table', 'summary');
    const hr = el('tr');
    for (const h of ['agent', 'exit', 'signal', 'ms', 'bytes', 'note']) hr.append(el('th', '', h));
    run.summary.createTHead().append(hr);
    run.summary.createTBody();
    run.summary.hidden = true;
    section.append(run.progress, run.progressText, run.summary);
  }
  for (const name of m.agents) {
    const p = el('div', 'panel');
    p.dataset.agent = name;
    const ph = el('div', 'panel-head');
    const outcome = el('span', 'outcome', 'running');
    const elapsed = el('span', 'elapsed');
    ph.append(el('span', 'agent', name), outcome, elapsed);
    const pre = el('pre', 'output');
    const tailBlock = el('div', 'block tail');
    pre.append(tailBlock);
    p.append(ph, pre);
    section.append(p);
    run.panels.set(name, {
      el: p, pre, tailBlock, outcome, elapsed, pending: [], tail: [],
      started: performance.now(), ended: !m.live,
    });
  }
  runs.set(m.run, run);
  $('runs').prepend(section);
  updateProgress(run);
  return run;
}

function updateProgress(run) {
  if (!run.progress) return;
  run.progress.value = run.done;
  run.progressText.textContent = `${run.done}/${run.total} done, ${run.failed} failed`;
}

function panelOf(m) {
  const run = runs.get(m.run);
  return run ? run.panels.get(m.agent) : undefined;
}

// How much output goes into the page per frame and panel, and how much text one block holds:
// a frame that lays out more than this takes long enough to be felt (the page answers clicks
// and scrolling only between frames). A megabyte thus takes a few dozen frames.
const kFrameChars = 32 * 1024;
const kBlockChars = 8 * 1024;

function schedule(panel) {
  if (!dirty.size) requestAnimationFrame(flush);
  dirty.add(panel);
}

function queue(panel, cls, text) {
  const last = panel.pending[panel.pending.length - 1];
  if (last && last.cls === cls) last.text += text;
  else panel.pending.push({ cls, text });
  schedule(panel);
}

// The first budget characters of what waits, taken off the panel.
function takePending(panel, budget) {
  const out = [];
  let n = 0;
  while (panel.pending.length && n < budget) {
    const p = panel.pending[0];
    const room = budget - n;
    if (p.text.length <= room) {
      out.push(p);
      panel.pending.shift();
      n += p.text.length;
    } else {
      out.push({ cls: p.cls, text: p.text.slice(0, room) });
      p.text = p.text.slice(room);
      n += room;
    }
  }
  return out;
}

// Text as a text node: in a span of its class, the last one when it has the same class.
function addText(parent, cls, text) {
  const last = parent.lastChild;
  if (last && last.className === cls) last.firstChild.appendData(text);
  else parent.append(el('span', cls, text));
}

// The last, unfinished line waits in a small tail block that is written anew each time.
function fill(block, pieces) {
  block.replaceChildren();
  for (const { cls, text } of pieces) if (text) addText(block, cls, text);
}

// Whole lines go into the page as new blocks of about kBlockChars each: the browser lays out
// only the new blocks, not everything shown before them, and skips the blocks out of sight.
function appendBlocks(panel, pieces) {
  const fragment = document.createDocumentFragment();
  let block = null;
  let size = 0;
  for (const { cls, text } of pieces) {
    let rest = text;
    while (rest) {
      if (!block || size >= kBlockChars) {
        block = el('div', 'block');
        fragment.append(block);
        size = 0;
      }
      let cut = rest.length;
      const room = kBlockChars - size;
      if (cut > room) {
        const nl = rest.indexOf('\n', room - 1);
        if (nl >= 0) cut = nl + 1;
      }
      addText(block, cls, rest.slice(0, cut));
      size += cut;
      rest = rest.slice(cut);
    }
  }
  panel.pre.insertBefore(fragment, panel.tailBlock);
}

// Puts up to a frame's share of the panel's output into the page; once all of it is in and
// the end has come, the end. Says whether more waits.
function flushPanel(panel) {
  const pieces = panel.tail.concat(takePending(panel, kFrameChars));
  const final = !panel.pending.length && panel.end !== undefined;
  // Whole lines go into blocks; the rest stays in the tail.
  let cut = pieces.length;
  let at = -1;
  if (!final) {
    for (cut = pieces.length - 1; cut >= 0; cut--) {
      at = pieces[cut].text.lastIndexOf('\n');
      if (at >= 0) break;
    }
  }
  let whole = pieces;
  let rest = [];
  if (!final) {
    if (cut < 0) {
      whole = [];
      rest = pieces;
    } else {
      const p = pieces[cut];
      whole = pieces.slice(0, cut).concat([{ cls: p.cls, text: p.text.slice(0, at + 1) }]);
      rest = [{ cls: p.cls, text: p.text.slice(at + 1) }].concat(pieces.slice(cut + 1));
    }
  }
  const pre = panel.pre;
  const stick = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  if (whole.length) appendBlocks(panel, whole);
  panel.tail = rest.filter((p) => p.text);
  fill(panel.tailBlock, panel.tail);
  if (stick) pre.scrollTop = pre.scrollHeight;
  if (final) {
    const m = panel.end;
    panel.end = undefined;
    endPanel(m);
  }
  return panel.pending.length > 0;
}

function flush() {
  const more = [...dirty].filter((panel) => flushPanel(panel));
  dirty.clear();
  for (const panel of more) schedule(panel);
}

function endPanel(m) {
  const run = runs.get(m.run);
  const panel = panelOf(m);
  if (!run || !panel) return;
  const [text, bad] = outcomeText(m);
  panel.outcome.textContent = text;
  panel.outcome.className = 'outcome ' + (bad ? 'bad' : 'good');
  if (!m.noAnswer && !m.error) panel.outcome.dataset.exit = String(m.exit);
  if (!panel.ended) panel.elapsed.textContent = `${Math.round(performance.now() - panel.started)} ms here`;
  else panel.elapsed.textContent = '';
  panel.ended = true;
  run.done++;
  if (bad) run.failed++;
  updateProgress(run);
  if (run.summary) {
    const tr = el('tr');
    const note = m.noAnswer ? 'no answer' : m.error ? m.error : m.cut ? 'cut at 1 MiB' : '';
    const cells = m.noAnswer || m.error ? [m.agent, '', '', '', String(m.bytes), note]
      : [m.agent, String(m.exit), m.signal, String(m.ms), String(m.bytes), note];
    for (const c of cells) tr.append(el('td', '', c));
    // Sorted by agent, as the command line's table.
    const body = run.summary.tBodies[0];
    const after = [...body.rows].find((r) => r.cells[0].textContent > m.agent);
    body.insertBefore(tr, after || null);
    run.summary.hidden = false;
  }
}

setInterval(() => {
  const now = performance.now();
  for (const run of runs.values()) {
    for (const p of run.panels.values()) {
      if (!p.ended) p.elapsed.textContent = `${((now - p.started) / 1000).toFixed(1)} s`;
    }
  }
}, 200);

// ---- history: one entry per command, from the history file

const history = new Map();  // command id -> {li, agent}

function recordOutcome(m) {
  if (m.state === 'running') return 'running';
  if (m.state === 'noAnswer') return 'no answer';
  if (m.state === 'unknown') return 'no end recorded';
  return outcomeText(m)[0];
}

function showRecord(m) {
  let h = history.get(m.id);
  if (!h) {
    const li = el('li');
    li.dataset.id = m.id;
    li.dataset.agent = m.agent;
    li.append(el('div', 'when'), el('div', 'cmd'), el('div', 'outcome'));
    li.addEventListener('click', () => {
      wanted.add('show-' + m.id);
      send({ t: 'show', agent: m.agent, id: m.id });
    });
    h = { li, agent: m.agent };
    history.set(m.id, h);
    $('history').prepend(li);
  }
  h.li.children[0].textContent = `${timeText(m.time)} · ${m.agent}`;
  h.li.children[1].textContent = m.line;
  h.li.children[2].textContent = recordOutcome(m);
  filterHistory();
}

function filterHistory() {
  const f = $('history-filter').value.trim().toLowerCase();
  for (const h of history.values()) h.li.hidden = !!f && !h.agent.toLowerCase().includes(f);
}

// ---- messages from the server

const handlers = {
  hello() {
    // A new connection: everything comes again.
    agents.clear();
    $('agents').tBodies[0].replaceChildren();
    history.clear();
    $('history').replaceChildren();
  },
  agent: showAgent,
  run(m) {
    if (m.live || wanted.delete(m.run)) makeRun(m);
  },
  record: showRecord,
  out(m) {
    const p = panelOf(m);
    if (p) queue(p, m.stream, m.text);
  },
  gap(m) {
    const p = panelOf(m);
    const what = m.from === m.to ? `chunk ${m.from} is` : `chunks ${m.from} to ${m.to} are`;
    if (p) queue(p, 'gap', `[${what} missing]\n`);
  },
  end(m) {
    // Shown once the output before it is in the page.
    const p = panelOf(m);
    if (!p) return;
    p.end = m;
    if (!p.pending.length && !dirty.has(p)) flushPanel(p);
    else schedule(p);
  },
  error(m) {
    $('form-error').textContent = m.text;
  },
  code(m) {
    $('code').hidden = false;
    $('code-text').textContent = m.code;
    $('code-info').textContent = m.provisioned
      ? `account ${m.account}, valid until ${timeText(m.expires)}`
      : `account ${m.account}, password ${m.password}: not provisioned (the console runs without --provision)`;
  },
  codes(m) {
    const items = m.list.map((c) => {
      const li = el('li');
      const revoke = el('button', '', 'revoke');
      revoke.addEventListener('click', () => send({ t: 'revoke', account: c.account }));
      li.append(el('span', '', c.account), el('span', '', timeText(c.expires)), revoke);
      return li;
    });
    $('codes').replaceChildren(...items);
  },
};

// ---- the form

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
  send({
    t: 'run', agents: chosen, mode: $('mode').value, line, dir: $('dir').value, env,
    timeout: Number($('timeout').value) || 0,
  });
}

document.addEventListener('DOMContentLoaded', () => {
  $('filter').addEventListener('input', applyFilter);
  $('history-filter').addEventListener('input', filterHistory);
  $('all-shown').addEventListener('change', (ev) => {
    for (const a of agents.values()) if (!a.row.hidden) a.box.checked = ev.target.checked;
  });
  $('run-form').addEventListener('submit', submitRun);
  $('code-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    send({ t: 'code', ttl: $('code-ttl').value });
  });
  connect();
});

// The team console's operators, for an admin: their roles, agents and second factor; adding,
// removing, and resetting the second factor. The server checks that the operator is an admin.
'use strict';

const $ = (id) => document.getElementById(id);
const token = localStorage.getItem('tova_team_token') || '';

async function call(method, body) {
  const headers = { 'X-Tova-Token': token };
  if (body) headers['Content-Type'] = 'application/json';
  const r = await fetch('/api/operators', { method, headers, body: body ? JSON.stringify(body) : undefined });
  if (r.status === 401) {
    location.replace('/login.html');
    return {};
  }
  try { return await r.json(); } catch { return { error: `the server answered ${r.status}` }; }
}

function cell(tr, text) {
  const td = document.createElement('td');
  td.textContent = text;
  tr.appendChild(td);
  return td;
}

async function load() {
  const m = await call('GET');
  if (m.error) {
    $('error').textContent = m.error;
    return;
  }
  const rows = $('operator-rows');
  rows.textContent = '';
  for (const op of m.operators || []) {
    const tr = document.createElement('tr');
    tr.dataset.name = op.name;
    cell(tr, op.name);
    cell(tr, op.display);
    cell(tr, op.role);
    cell(tr, op.agents.length ? op.agents.join(' ') : 'all');
    cell(tr, op.twoFactor === 'on' ? `on (${op.recoveryLeft} recovery codes)` : op.twoFactor).className = 'c-2fa';
    const actions = cell(tr, '');
    for (const [label, opName] of [['reset 2FA', 'reset-2fa'], ['remove', 'remove']]) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.dataset.op = opName;
      b.addEventListener('click', async () => {
        const r = await call('POST', { op: opName, name: op.name });
        $('error').textContent = r.error || '';
        load();
      });
      actions.appendChild(b);
    }
    rows.appendChild(tr);
  }
}

window.addEventListener('DOMContentLoaded', () => {
  fetch('/api/me', { headers: { 'X-Tova-Token': token } }).then((r) => (r.ok ? r.json() : Promise.reject()))
    .then((me) => { $('who').textContent = `${me.display} (${me.role})`; })
    .catch(() => location.replace('/login.html'));
  $('add-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const r = await call('POST', {
      op: 'add', name: $('new-name').value, display: $('new-display').value, role: $('new-role').value,
      agents: $('new-agents').value.split(/\s+/).filter((s) => s), password: $('new-password').value,
    });
    $('new-password').value = '';
    $('error').textContent = r.error || '';
    if (!r.error) $('add-form').reset();
    load();
  });
  load();
});

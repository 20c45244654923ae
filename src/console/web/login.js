// The team console's login: the password, then a code of the app (or a recovery code), or the
// setting up of the app on the first login. The server's last answer gives the page its token,
// kept in localStorage (this scheme, host and port alone) and presented with every request.
'use strict';

const $ = (id) => document.getElementById(id);

function show(id) {
  for (const s of ['password-step', 'code-step', 'enrol-step', 'recovery-step']) $(s).hidden = s !== id;
  $('error').textContent = '';
}

async function post(path, body) {
  const r = await fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  let m = {};
  try { m = await r.json(); } catch { m = { error: `the server answered ${r.status}` }; }
  return m;
}

function answer(m) {
  if (m.error) {
    $('error').textContent = m.error;
    return;
  }
  if (m.step === 'code') {
    show('code-step');
    $('code').focus();
  } else if (m.step === 'enrol') {
    show('enrol-step');
    $('qr').src = `/api/qr.svg?${Date.now()}`;
    $('secret').textContent = m.secret;
    $('enrol-code').focus();
  } else if (m.step === 'in') {
    localStorage.setItem('tova_team_token', m.token);
    if (m.recovery && m.recovery.length) {
      show('recovery-step');
      const ul = $('recovery');
      ul.textContent = '';
      for (const c of m.recovery) {
        const li = document.createElement('li');
        li.textContent = c;
        ul.appendChild(li);
      }
    } else {
      location.replace('/');
    }
  }
}

window.addEventListener('DOMContentLoaded', () => {
  localStorage.removeItem('tova_team_token');
  $('password-step').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const m = await post('/api/login', { name: $('name').value, password: $('password').value });
    $('password').value = '';
    answer(m);
  });
  $('code-step').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const m = await post('/api/code', { code: $('code').value });
    $('code').value = '';
    if (m.error && /start again/.test(m.error)) show('password-step');
    answer(m);
  });
  $('enrol-step').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const m = await post('/api/enrol', { code: $('enrol-code').value });
    $('enrol-code').value = '';
    if (m.error && /start again/.test(m.error)) show('password-step');
    answer(m);
  });
  $('continue').addEventListener('click', () => location.replace('/'));
  $('name').focus();
});

// The team console's part of the console page, run before app.js: hands app.js the page's token
// (presented as the key of its WebSocket), and shows the operator, their role and a logout in
// the header. Without a token the page goes to the login.
'use strict';

(() => {
  const token = localStorage.getItem('tova_team_token');
  if (!token) {
    location.replace('/login.html');
    return;
  }
  sessionStorage.setItem('tova_key', token);
  const header = document.querySelector('header');
  const who = document.createElement('span');
  who.id = 'who';
  who.className = 'who';
  const admin = document.createElement('a');
  admin.id = 'admin-link';
  admin.href = '/admin.html';
  admin.textContent = 'operators';
  admin.hidden = true;
  const out = document.createElement('button');
  out.id = 'logout';
  out.type = 'button';
  out.textContent = 'Log out';
  header.append(who, admin, out);
  out.addEventListener('click', async () => {
    try {
      await fetch('/api/logout', { method: 'POST', headers: { 'X-Tova-Token': token } });
    } finally {
      localStorage.removeItem('tova_team_token');
      location.replace('/login.html');
    }
  });
  fetch('/api/me', { headers: { 'X-Tova-Token': token } }).then((r) => {
    if (!r.ok) throw new Error(String(r.status));
    return r.json();
  }).then((me) => {
    who.textContent = `${me.display} (${me.role})`;
    who.dataset.role = me.role;
    admin.hidden = me.role !== 'admin';
  }).catch(() => {
    localStorage.removeItem('tova_team_token');
    location.replace('/login.html');
  });
})();

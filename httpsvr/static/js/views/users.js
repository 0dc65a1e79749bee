// Users (administrator): create one or many (a small table or pasted CSV),
// list and search, delete with everything the user owns, set a password.
import { api, auth, errorText } from '../api.js';
import { t } from '../i18n.js';
import { h, clear, toast, dialog, confirmDialog, withBusy, inlineMsg } from '../ui.js';
import { renewToken } from './account.js';

// One CSV line split into fields: a field in double quotes may hold commas,
// and "" inside it is one quote; unquoted fields are trimmed. Gives
// {fields} or {error} (an i18n key).
export function splitCsvLine(line) {
  const fields = [];
  let i = 0;
  for (;;) {
    while (line[i] === ' ' || line[i] === '\t') i++;
    if (line[i] === '"') {
      let v = '';
      i++;
      for (;;) {
        if (i >= line.length) return { error: 'us.rejUnclosed' };
        if (line[i] === '"') {
          if (line[i + 1] === '"') { v += '"'; i += 2; continue; }
          i++;
          break;
        }
        v += line[i++];
      }
      while (line[i] === ' ' || line[i] === '\t') i++;
      if (i < line.length && line[i] !== ',') return { error: 'us.rejAfterQuote' };
      fields.push(v);
    } else {
      const j = line.indexOf(',', i);
      const raw = j < 0 ? line.slice(i) : line.slice(i, j);
      if (raw.includes('"')) return { error: 'us.rejStrayQuote' };
      fields.push(raw.trim());
      i = j < 0 ? line.length : j;
    }
    if (i >= line.length) return { fields };
    i++; // the comma
  }
}

// "name,password" lines. Blank lines, lines starting with # and a header
// line are skipped; a line that cannot make a user is rejected with its
// number and the reason. Gives {users: [{username, password, line}],
// rejected: [{line, text, reason}]}.
export function parseCsv(text) {
  const users = [], rejected = [];
  let first = true;
  text.split(/\r?\n/).forEach((raw, idx) => {
    const line = raw.trim();
    if (!line || line.startsWith('#')) return;
    const n = idx + 1;
    const reject = (reason) => rejected.push({ line: n, text: raw, reason });
    const r = splitCsvLine(line);
    const wasFirst = first;
    first = false;
    if (r.error) { reject(r.error); return; }
    const [name, password] = r.fields;
    if (wasFirst && /^(user(name)?|name)$/i.test(name) && r.fields.length <= 2) return; // a header
    if (!name) { reject('us.rejNoName'); return; }
    if (r.fields.length < 2) { reject('us.rejNoPassword'); return; }
    if (r.fields.length > 2) { reject('us.rejTooMany'); return; }
    if (!password) { reject('us.rejEmptyPassword'); return; }
    users.push({ username: name, password, line: n });
  });
  return { users, rejected };
}

export function render(main) {
  let users = [];
  let search = '';
  const listBox = h('div.table-wrap');
  const searchIn = h('input', { type: 'search', placeholder: t('common.search'), 'aria-label': t('common.search') });
  searchIn.addEventListener('input', () => { search = searchIn.value.trim().toLowerCase(); drawList(); });

  // ---- create ----
  const rowsBody = h('tbody');
  const addRow = (name = '', pw = '') => {
    const n = h('input', { value: name, 'aria-label': t('us.name'), autocomplete: 'off' });
    const p = h('input', { value: pw, 'aria-label': t('us.password'), autocomplete: 'new-password', type: 'password' });
    const tr = h('tr', h('td', n), h('td', p), h('td.actions', h('button.small', { type: 'button', 'aria-label': t('common.delete'), on: { click: () => { tr.remove(); if (!rowsBody.children.length) addRow(); } } }, '✕')));
    rowsBody.append(tr);
  };
  addRow();
  const csv = h('textarea#users-csv', { rows: 4, placeholder: 'sensor-1,secret1\nsensor-2,secret2', 'aria-label': t('us.csv') });
  const msg = h('div', { 'aria-live': 'polite' });
  const createBtn = h('button.primary', { type: 'submit' }, t('common.create'));
  const form = h('form.panel', { 'aria-label': t('us.create') },
    h('header', h('h2', t('us.create'))),
    h('div.body.stack',
      h('table.data.compact', h('thead', h('tr', h('th', t('us.name')), h('th', t('us.password')), h('th'))), rowsBody),
      h('div.row', h('button.small', { type: 'button', on: { click: () => addRow() } }, '+ ' + t('us.addRow'))),
      h('label.field', t('us.csv'), csv),
      h('div.row', createBtn), msg));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(msg);
    // The rows of the table are refused in place: nothing is sent until
    // each named row has a password.
    const list = [];
    let bad = null;
    for (const tr of rowsBody.children) {
      const [n, p] = tr.querySelectorAll('input');
      n.removeAttribute('aria-invalid'); p.removeAttribute('aria-invalid');
      const name = n.value.trim();
      if (!name && !p.value) continue;
      const wrong = !name ? n : !p.value ? p : null;
      if (wrong) { wrong.setAttribute('aria-invalid', 'true'); bad = bad || { el: wrong, key: wrong === n ? 'us.rowNoName' : 'us.rowNoPassword' }; continue; }
      list.push({ username: name, password: p.value });
    }
    if (bad) { msg.append(inlineMsg(t(bad.key))); bad.el.focus(); return; }
    // CSV lines that cannot make a user are reported and kept in the box;
    // the others are sent.
    const parsed = parseCsv(csv.value);
    list.push(...parsed.users.map(({ username, password }) => ({ username, password })));
    const report = parsed.rejected.length
      ? h('div.inline-msg', { 'data-testid': 'csv-rejected' }, t('us.rejected', { n: parsed.rejected.length }),
        h('ul.rejected', parsed.rejected.map((r) => h('li', t('us.rejLine', { n: r.line, why: t(r.reason) }))))) : null;
    if (!list.length) { msg.append(report || inlineMsg(t('us.nothing'))); return; }
    await withBusy(createBtn, async () => {
      try {
        const n = Number(await api('PUT', 'users', { body: list })) || 0;
        msg.append(inlineMsg(t('us.created', { n, m: list.length }) + (n < list.length ? ' ' + t('us.skipped', { n: list.length - n }) : ''), true));
        if (report) msg.append(report);
        clear(rowsBody); addRow(); csv.value = parsed.rejected.map((r) => r.text).join('\n');
        await load();
      } catch (e) { msg.append(inlineMsg(errorText(e))); if (report) msg.append(report); }
    });
  });

  function drawList() {
    clear(listBox);
    const shown = users.filter((u) => !search || u.username.toLowerCase().includes(search));
    if (!shown.length) { listBox.append(h('p.empty', t('us.none'))); return; }
    listBox.append(h('table.data', { 'aria-label': t('us.title') },
      h('thead', h('tr', h('th.num', 'ID'), h('th', t('us.name')), h('th.actions', t('common.actions')))),
      h('tbody', shown.map((u) => h('tr', { 'data-user': u.username },
        h('td.num', u.id),
        h('td', u.username, u.username === auth.user ? h('span.badge', { style: { marginLeft: '6px' } }, t('us.you')) : null),
        h('td.actions',
          h('button.small', { type: 'button', on: { click: () => setPassword(u) } }, t('us.setPassword')), ' ',
          u.username === auth.user ? null : h('button.small.danger', { type: 'button', on: { click: () => del(u) } }, t('common.delete'))))))));
  }

  // The administrator sets another user's password; the own one needs the
  // current password too (as on the Account page).
  async function setPassword(u) {
    const own = u.username === auth.user;
    const fields = [{ name: 'password', label: t('acc.new'), type: 'password', required: true, autocomplete: 'new-password' }];
    if (own) fields.unshift({ name: 'oldPassword', label: t('acc.old'), type: 'password', required: true, autocomplete: 'current-password' });
    const v = await dialog({
      title: t('us.setPasswordTitle', { name: u.username }), fields, submit: t('common.save'), danger: false,
      validate: (x) => (own && !x.oldPassword ? { name: 'oldPassword', text: t('acc.emptyOld') } : !x.password ? { name: 'password', text: t('acc.empty') } : null),
    });
    if (!v) return;
    try {
      await api('POST', 'users', { body: own ? { username: u.username, password: v.password, oldPassword: v.oldPassword } : { username: u.username, password: v.password } });
      if (own) await renewToken(u.username, v.password);
      toast(t('us.passwordSet', { name: u.username }), 'ok');
    } catch (e) { toast(errorText(e), 'bad'); }
  }

  async function del(u) {
    if (!(await confirmDialog(t('us.deleteTitle', { name: u.username }), t('us.deleteBody', { name: u.username }), t('common.delete')))) return;
    try {
      await api('DELETE', `users/${u.id}`);
      toast(t('us.deleted', { name: u.username }), 'ok');
      await load();
    } catch (e) { toast(errorText(e), 'bad'); }
  }

  async function load() {
    try {
      const d = await api('GET', 'users');
      users = (Array.isArray(d) ? d : []).filter((u) => u && typeof u.username === 'string').map((u) => ({ id: Number(u.id) || 0, username: u.username }));
      users.sort((a, b) => a.id - b.id);
      drawList();
    } catch (e) { clear(listBox).append(inlineMsg(errorText(e))); }
  }

  main.append(h('div.page-title', h('h1', t('us.title'))),
    h('div.publish',
      h('section.panel', { 'aria-label': t('us.title') }, h('header', searchIn), listBox),
      form));
  load();
}

// Users (administrator): create one or many (a small table or pasted CSV),
// list and search, delete with everything the user owns, set a password.
import { api, auth, errorText } from '../api.js';
import { t } from '../i18n.js';
import { h, clear, toast, dialog, confirmDialog, withBusy, inlineMsg } from '../ui.js';

export function parseCsv(text) {
  const out = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const i = line.indexOf(',');
    const name = (i < 0 ? line : line.slice(0, i)).trim();
    const password = i < 0 ? '' : line.slice(i + 1).trim();
    if (name && !/^(user(name)?|name)$/i.test(name)) out.push({ username: name, password });
  }
  return out;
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
    const list = [];
    for (const tr of rowsBody.children) {
      const [n, p] = tr.querySelectorAll('input');
      if (n.value.trim()) list.push({ username: n.value.trim(), password: p.value });
    }
    list.push(...parseCsv(csv.value));
    if (!list.length) { msg.append(inlineMsg(t('us.nothing'))); return; }
    await withBusy(createBtn, async () => {
      try {
        const n = await api('PUT', 'users', { body: list });
        msg.append(inlineMsg(t('us.created', { n, m: list.length }) + (n < list.length ? ' ' + t('us.skipped', { n: list.length - n }) : ''), true));
        clear(rowsBody); addRow(); csv.value = '';
        await load();
      } catch (e) { msg.append(inlineMsg(errorText(e))); }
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

  async function setPassword(u) {
    const v = await dialog({ title: t('us.setPasswordTitle', { name: u.username }), fields: [{ name: 'password', label: t('acc.new'), type: 'password', required: true, autocomplete: 'new-password' }], submit: t('common.save'), danger: false });
    if (!v) return;
    try {
      await api('POST', 'users', { body: { username: u.username, password: v.password } });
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
      users = (await api('GET', 'users')) || [];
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

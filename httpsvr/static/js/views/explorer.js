// The topic explorer: the user's registered topics as a tree with their last
// value and its age (live when the WebSocket listener is on), registering
// and deleting topics, and the stored messages of one topic by time window,
// paged on the server, with CSV export and the message inspector.
import { api, auth, errorText, fetchAll } from '../api.js';
import { t, fmtTime, fmtAge } from '../i18n.js';
import { h, put, clear, toast, confirmDialog, copyText, download, csvCell, withBusy, inlineMsg } from '../ui.js';
import { link, replaceHash } from '../nav.js';
import { subscribe, onLiveState } from '../live.js';
import { payloadOf, rowPayload, storedContent, preview, sizeText, toBase64 } from '../payload.js';
import { inspector } from './inspector.js';

const PAGE = 50;
const WINDOWS = { '15m': 900, '1h': 3600, '24h': 86400, all: 0 };

// The full stored name of a name as the user types it (the API's rule).
export function storedName(user, name) {
  return name.startsWith('/') ? user + name : `${user}/${name}`;
}

// A topic name has no wildcards: devices publish to one exact name.
export function hasWildcard(name) { return /[+#]/.test(name); }

// The user's registered topics by name; rows of a wrong shape are left out.
export async function loadTopics() {
  const rows = (await fetchAll('GET', 'topics', 'topics', { pageSize: 1000, limit: 20000 }))
    .filter((r) => r && typeof r.name === 'string' && r.name)
    .map((r) => ({ id: Number(r.id) || 0, name: r.name, description: typeof r.description === 'string' ? r.description : '' }));
  rows.sort((a, b) => a.name.localeCompare(b.name));
  return rows;
}

export function render(main, { rest, query }) {
  const selected = rest.length ? rest.join('/') : '';
  let topics = [];
  const last = new Map(); // topic -> {content, at, qos, live, clientId}
  const nodeEls = new Map(); // topic -> {val, age, row}
  const unsubs = [];
  let filterText = '';

  const left = h('div.stack.explorer-list');
  const right = h('div.stack.explorer-topic');
  main.append(h('div.page-title', h('h1', t('topics.title')), h('span.grow'),
    h('button.small', { type: 'button', on: { click: () => reload() } }, t('common.refresh'))),
  h('div.explorer', { class: selected ? 'has-topic' : '' }, left, right));

  // ---- register ----
  const nameIn = h('input', { id: 'reg-name', placeholder: t('topics.namePh'), autocomplete: 'off', 'aria-describedby': 'reg-full' });
  const descIn = h('input', { id: 'reg-desc', autocomplete: 'off' });
  const full = h('div.fullname#reg-full', { 'aria-live': 'polite' });
  const regMsg = h('div');
  const showFull = () => {
    clear(full);
    const v = nameIn.value.trim();
    nameIn.removeAttribute('aria-invalid');
    if (!v) return;
    if (hasWildcard(v)) {
      nameIn.setAttribute('aria-invalid', 'true');
      full.append(h('div.err', t('topics.noWildcards')));
      return;
    }
    full.append(t('topics.stored') + ' ', h('code', storedName(auth.user, v)), h('div.hint', t('topics.storedHint')));
  };
  nameIn.addEventListener('input', showFull);
  const regBtn = h('button.primary', { type: 'submit' }, t('topics.register'));
  const regForm = h('form.panel.register-form', { 'aria-label': t('topics.register') },
    h('header', h('h2', t('topics.register'))),
    h('div.body.register',
      h('label.field', t('topics.name'), nameIn), full,
      h('label.field', t('topics.desc'), descIn),
      h('div.row', regBtn), regMsg));
  regForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(regMsg);
    const name = nameIn.value.trim();
    if (!name) { regMsg.append(inlineMsg(t('topics.emptyName'))); return; }
    if (hasWildcard(name)) { regMsg.append(inlineMsg(t('topics.noWildcards'))); nameIn.focus(); return; }
    const stored = storedName(auth.user, name);
    await withBusy(regBtn, async () => {
      try {
        await api('PUT', 'topics', { body: { name, description: descIn.value } });
        nameIn.value = ''; descIn.value = ''; showFull();
        regMsg.append(inlineMsg(t('topics.registered', { name: stored }), true));
        await reload();
        location.hash = link('explorer', [stored]);
      } catch (e) {
        regMsg.append(inlineMsg(errorText(e)));
      }
    });
  });

  // ---- tree ----
  const filterIn = h('input', { type: 'search', placeholder: t('topics.filter'), 'aria-label': t('topics.filter') });
  filterIn.addEventListener('input', () => { filterText = filterIn.value.trim().toLowerCase(); drawTree(); });
  const treeBox = h('div.body', { style: { padding: '8px' } });
  const liveNote = h('p.small.muted', { style: { margin: '0 8px 8px' } });
  left.append(h('section.panel', { 'aria-label': t('topics.title') },
    h('header', filterIn), liveNote, treeBox), regForm);
  unsubs.push(onLiveState((s) => {
    liveNote.textContent = s === 'unavailable' ? t('live.hint') : s === 'refused' ? t('live.refused') : s === 'lost' ? t('live.lostHint') : '';
    liveNote.hidden = !liveNote.textContent;
  }));

  function drawTree() {
    clear(treeBox);
    nodeEls.clear();
    const shown = topics.filter((tp) => !filterText || tp.name.toLowerCase().includes(filterText) || (tp.description || '').toLowerCase().includes(filterText));
    if (!topics.length) { treeBox.append(h('p.empty', t('topics.none'))); return; }
    // Build a tree of levels; a registered name is a node with .topic.
    const rootNode = { children: new Map() };
    for (const tp of shown) {
      let n = rootNode;
      for (const part of tp.name.split('/')) {
        if (!n.children.has(part)) n.children.set(part, { children: new Map(), path: n.path === undefined ? part : `${n.path}/${part}` });
        n = n.children.get(part);
      }
      n.topic = tp;
    }
    const list = (n) => h('ul.tree', { role: 'group' }, [...n.children.entries()].map(([seg, c]) => item(seg, c)));
    const item = (seg, n) => {
      // Collapse chains of single unregistered levels: "alice/room1".
      let label = seg;
      while (!n.topic && n.children.size === 1) {
        const [s2, c2] = [...n.children.entries()][0];
        label += '/' + s2; n = c2;
      }
      const isTopic = !!n.topic;
      const val = h('span.val');
      const age = h('span.age');
      const row = h('div.node', {
        class: isTopic ? 'leaf' : 'branch', role: 'treeitem', tabindex: isTopic ? '0' : '-1',
        'aria-selected': isTopic && n.topic.name === selected ? 'true' : 'false', title: isTopic ? n.topic.name : n.path,
        'data-topic': isTopic ? n.topic.name : null,
      }, h('span.twisty', { 'aria-hidden': 'true' }, n.children.size ? '▾' : '•'), h('span.name', label), isTopic ? val : null, isTopic ? age : null);
      if (isTopic) {
        const open = () => { location.hash = link('explorer', [n.topic.name], windowQuery()); };
        row.addEventListener('click', open);
        row.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); open(); } });
        nodeEls.set(n.topic.name, { val, age, row });
        paintNode(n.topic.name);
      }
      return h('li', { role: 'none' }, row, n.children.size ? list(n) : null);
    };
    const tree = list(rootNode);
    tree.setAttribute('role', 'tree');
    tree.setAttribute('aria-label', t('topics.title'));
    treeBox.append(tree);
  }

  function paintNode(name) {
    const el = nodeEls.get(name);
    if (!el) return;
    const l = last.get(name);
    el.val.textContent = l ? preview(payloadOf(l.content), 40) : '';
    el.age.textContent = l ? fmtAge(l.at) : '';
  }

  const ageTimer = setInterval(() => { for (const name of nodeEls.keys()) { const l = last.get(name); const el = nodeEls.get(name); if (l && el) el.age.textContent = fmtAge(l.at); } if (lastStrip) paintLast(); }, 5000);

  // ---- one topic ----
  let lastStrip = null;
  let paintLast = () => {};
  const win = query.get('w') || '15m';
  let from = Number(query.get('from')) || 0;
  let to = Number(query.get('to')) || 0;
  let page = Math.max(0, Number(query.get('p')) || 0);
  let windowKey = win === 'custom' || win in WINDOWS ? win : '15m';
  function windowQuery() {
    return windowKey === 'custom' ? { w: 'custom', from, to } : { w: windowKey };
  }
  function windowRange() {
    if (windowKey === 'custom') return { startTime: from, endTime: to };
    const span = WINDOWS[windowKey];
    if (!span) return {};
    const now = Math.floor(Date.now() / 1000);
    return { startTime: now - span, endTime: now + 3600 };
  }

  let rowsTimer = null;
  function renderTopic() {
    clearTimeout(rowsTimer); rowsTimer = null;
    clear(right);
    if (!selected) { right.append(h('section.panel', h('p.empty', t('topics.select')))); return; }
    const tp = topics.find((x) => x.name === selected);
    const panel = h('section.panel', { 'aria-label': selected });
    right.append(panel);
    const delBtn = h('button.small.danger', { type: 'button', on: { click: () => deleteTopic(tp) } }, t('topics.delete'));
    panel.append(h('header.topic-head',
      h('h2.grow', selected),
      h('button.small', { type: 'button', 'aria-label': t('topics.copyName'), on: { click: () => copyText(selected) } }, t('common.copy')),
      tp ? delBtn : null,
      tp && tp.description ? h('div.muted.small', { style: { flexBasis: '100%' } }, tp.description) : null));

    // Last value, live. A live value that came at QoS 0 is marked: it is
    // shown but was not stored.
    lastStrip = h('div.lastval', { role: 'status', 'aria-live': 'off' });
    paintLast = () => {
      clear(lastStrip);
      const l = last.get(selected);
      lastStrip.append(h('span.muted.small', t('msgs.last')));
      if (!l) { lastStrip.append(h('span.muted', t('msgs.noLast'))); return; }
      const v = h('button.link.v', { type: 'button', 'data-testid': 'last-value', on: { click: () => showInspector({ content: l.content, timestamp: l.at, clientId: l.clientId, qos: l.qos }, l.prev ? { content: l.prev.content, timestamp: l.prev.at } : null) } }, preview(payloadOf(l.content), 80));
      put(lastStrip, v, h('span.muted.small', fmtAge(l.at)),
        l.live ? h('span.badge.ok', t('live.online')) : null,
        l.live && l.qos === 0 ? h('span.badge.warn', { title: t('msgs.notStoredHint'), 'data-testid': 'not-stored' }, t('msgs.notStored')) : null);
    };
    paintLast();
    panel.append(lastStrip);

    // Window bar.
    const seg = h('div.seg', { role: 'group', 'aria-label': t('msgs.window') });
    for (const [k, label] of [['15m', 'msgs.w15m'], ['1h', 'msgs.w1h'], ['24h', 'msgs.w24h'], ['all', 'msgs.wAll'], ['custom', 'msgs.wCustom']]) {
      seg.append(h('button.small', { type: 'button', 'aria-pressed': windowKey === k ? 'true' : 'false', 'data-window': k, on: { click: () => { windowKey = k; page = 0; if (k === 'custom' && !from) { to = Math.floor(Date.now() / 1000) + 60; from = to - 3600 - 60; } renderTopic(); } } }, t(label)));
    }
    const toLocal = (s) => { const d = new Date(s * 1000); d.setMinutes(d.getMinutes() - d.getTimezoneOffset()); return d.toISOString().slice(0, 16); };
    const fromLocal = (v) => Math.floor(new Date(v).getTime() / 1000) || 0;
    const fromIn = h('input', { type: 'datetime-local', value: from ? toLocal(from) : '', 'aria-label': t('msgs.from') });
    const toIn = h('input', { type: 'datetime-local', value: to ? toLocal(to) : '', 'aria-label': t('msgs.to') });
    const custom = windowKey === 'custom' ? h('div.row', h('label.field', t('msgs.from'), fromIn), h('label.field', t('msgs.to'), toIn),
      h('button.small', { type: 'button', style: { alignSelf: 'flex-end' }, on: { click: () => { from = fromLocal(fromIn.value); to = fromLocal(toIn.value); page = 0; renderTopic(); } } }, t('msgs.apply'))) : null;
    const csvBtn = h('button.small', { type: 'button', on: { click: () => withBusy(csvBtn, exportCsv) } }, t('msgs.csv'));
    const newBtn = h('button.small', { type: 'button', hidden: true, 'data-testid': 'new-messages', on: { click: () => { page = 0; renderTopic(); } } });
    panel.append(h('div.body', { style: { borderBottom: '1px solid var(--border)' } },
      h('div.window-bar', seg, h('span.grow'), newBtn, csvBtn), custom));

    // Messages.
    const tableBox = h('div.table-wrap');
    const pager = h('div.pager');
    const inspBox = h('div');
    panel.append(tableBox, pager, inspBox);
    replaceHash(link('explorer', [selected], { ...windowQuery(), p: page || null }));
    let rows = [];
    let newCount = 0;
    let selectedId = null;
    let waiting = 0; // live arrivals at QoS 1 or 2 not yet seen among the rows
    let tries = 0;
    // A stored arrival: on the first page of a window that runs to now the
    // rows load again (once the store has written it); elsewhere a button
    // says how many came and leads to them.
    newLive = () => {
      if (windowKey === 'custom') return;
      if (page !== 0) {
        newCount++;
        newBtn.hidden = false;
        newBtn.textContent = t('msgs.newLive', { n: newCount });
        return;
      }
      waiting++;
      tries = 0;
      if (!rowsTimer) rowsTimer = setTimeout(() => { rowsTimer = null; loadRows(true); }, 500);
    };

    function showInspector(msg, prev) {
      clear(inspBox);
      inspBox.append(inspector(msg, prev));
      inspBox.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
    }

    const asMsg = (r) => ({ content: storedContent(r), timestamp: r.timestamp, clientId: typeof r.device_id === 'string' ? r.device_id : '', username: typeof r.username === 'string' ? r.username : '' });
    async function loadRows(quiet = false) {
      if (!quiet) clear(tableBox).append(h('p.empty', t('common.loading')));
      let data;
      try {
        data = await api('POST', 'messages/getMsgByTopic', { body: { topic: selected }, query: { ...windowRange(), offset: page * PAGE, length: PAGE }, quiet });
      } catch (e) {
        if (!quiet) clear(tableBox).append(inlineMsg(errorText(e)));
        return;
      }
      if (!tableBox.isConnected) return;
      const before = rows.length ? rows[0].id : null;
      rows = (data && Array.isArray(data.messages) ? data.messages : []).filter((r) => r && typeof r === 'object');
      if (quiet && waiting) {
        // The store may not have written the newest rows yet: ask again a few times.
        if (rows.length && rows[0].id !== before) waiting = 0;
        else if (++tries <= 8 && !rowsTimer) rowsTimer = setTimeout(() => { rowsTimer = null; loadRows(true); }, Math.min(3000, 500 * tries));
      }
      drawRows(Number(data && data.total) || 0);
    }

    function drawRows(total) {
      clear(tableBox);
      if (!rows.length) tableBox.append(h('p.empty', t('msgs.none')));
      else {
        const prevOf = (i) => async () => {
          if (i + 1 < rows.length) return asMsg(rows[i + 1]);
          try {
            const d = await api('POST', 'messages/getMsgByTopic', { body: { topic: selected }, query: { ...windowRange(), offset: page * PAGE + i + 1, length: 1 } });
            return d && Array.isArray(d.messages) && d.messages.length ? asMsg(d.messages[0]) : null;
          } catch { return null; }
        };
        const tbody = h('tbody', rows.map((r, i) => {
          const p = rowPayload(r);
          const tr = h('tr.clickable', { tabindex: '0', 'data-id': Number(r.id) || 0, class: r.id === selectedId ? 'selected' : '' },
            h('td.nowrap', fmtTime(Number(r.timestamp) || 0)),
            h('td.nowrap.hide-narrow', (typeof r.device_id === 'string' && r.device_id) || t('msgs.viaApi')),
            h('td.num.nowrap.hide-narrow', sizeText(p.bytes.length)),
            h('td.payload.mono', preview(p, 160)));
          const open = () => {
            for (const x of tbody.children) x.classList.remove('selected');
            tr.classList.add('selected');
            selectedId = r.id;
            showInspector(asMsg(r), prevOf(i));
          };
          tr.addEventListener('click', open);
          tr.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') open(); });
          return tr;
        }));
        tableBox.append(h('table.data', { 'aria-label': selected },
          h('thead', h('tr', h('th', t('msgs.time')), h('th.hide-narrow', t('msgs.client')), h('th.hide-narrow', t('msgs.size')), h('th', t('msgs.payload')))),
          tbody));
      }
      clear(pager).append(
        h('span.muted.small.grow', { 'data-testid': 'stored-total' }, t('msgs.total', { n: total })),
        h('button.small', { type: 'button', disabled: page === 0 ? true : null, on: { click: () => { page--; renderTopic(); } } }, '‹ ' + t('msgs.newer')),
        h('span.small', t('msgs.page', { n: page + 1 })),
        h('button.small', { type: 'button', disabled: rows.length < PAGE ? true : null, on: { click: () => { page++; renderTopic(); } } }, t('msgs.older') + ' ›'));
    }
    loadRows();

    // CSV of the window: exact sizes; a payload that is not UTF-8 text is
    // written in base64 and says so in the encoding column.
    async function exportCsv() {
      try {
        const all = await fetchAll('POST', 'messages/getMsgByTopic', 'messages', { body: { topic: selected }, query: windowRange(), pageSize: 1000, limit: 200000 });
        const lines = ['id,time,timestamp,client_id,username,topic,size,encoding,payload'];
        for (const r of all) {
          const c = storedContent(r);
          const bytes = c instanceof Uint8Array ? c : null;
          const ts = Number(r.timestamp) || 0;
          lines.push([Number(r.id) || 0, new Date(ts * 1000).toISOString(), ts, r.device_id, r.username, r.topic_name,
            bytes ? bytes.length : payloadOf(c).bytes.length, bytes ? 'base64' : '', bytes ? toBase64(bytes) : c].map(csvCell).join(','));
        }
        download(`${selected.replace(/[^\w.-]+/g, '_')}-${windowKey}.csv`, '\ufeff' + lines.join('\r\n') + '\r\n');
        toast(t('msgs.csvDone', { n: all.length }), 'ok');
      } catch (e) {
        toast(errorText(e), 'bad');
      }
    }
  }
  let newLive = () => {};

  async function deleteTopic(tp) {
    let n = 0;
    try {
      const d = await api('POST', 'messages/getMsgByTopic', { body: { topic: tp.name }, query: { length: 0 } });
      n = Number(d && d.total) || 0;
    } catch { /* the count is only for the question */ }
    if (!(await confirmDialog(t('topics.deleteTitle', { name: tp.name }), t('topics.deleteBody', { n }), t('common.delete')))) return;
    try {
      await api('DELETE', `topics/${tp.id}`);
      toast(t('topics.deleted', { name: tp.name }), 'ok');
      location.hash = link('explorer');
    } catch (e) {
      toast(errorText(e), 'bad');
    }
  }

  // ---- data ----
  async function loadLastValues() {
    const want = topics.slice(0, 100).map((tp) => tp.name);
    let i = 0;
    const worker = async () => {
      while (i < want.length) {
        const name = want[i++];
        try {
          const d = await api('POST', 'messages/getMsgByTopic', { body: { topic: name }, query: { length: 1 } });
          const m = d && Array.isArray(d.messages) ? d.messages[0] : null;
          if (m && typeof m === 'object' && !last.has(name)) {
            last.set(name, { content: storedContent(m), at: Number(m.timestamp) || 0, clientId: typeof m.device_id === 'string' ? m.device_id : '', live: false });
            paintNode(name);
            if (name === selected) paintLast();
          }
        } catch { /* a missing last value is shown as none */ }
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
  }

  function subscribeAll() {
    while (liveUnsubs.length) liveUnsubs.pop()();
    for (const tp of topics) {
      liveUnsubs.push(subscribe(tp.name, (msgs, topic) => {
        const m = msgs[msgs.length - 1];
        const before = last.get(topic);
        last.set(topic, { content: m.payload, at: m.at, qos: m.qos, live: true, clientId: undefined, prev: msgs.length > 1 ? { content: msgs[msgs.length - 2].payload, at: msgs[msgs.length - 2].at } : before ? { content: before.content, at: before.at } : null });
        paintNode(topic);
        if (topic === selected) { paintLast(); for (const x of msgs) if (x.qos > 0) newLive(); }
      }));
    }
  }
  const liveUnsubs = [];

  async function reload() {
    clear(treeBox).append(h('p.empty', t('common.loading')));
    try {
      topics = await loadTopics();
    } catch (e) {
      clear(treeBox).append(inlineMsg(errorText(e)));
      return;
    }
    drawTree();
    renderTopic();
    subscribeAll();
    loadLastValues();
  }
  reload();

  return () => {
    clearInterval(ageTimer);
    clearTimeout(rowsTimer);
    while (liveUnsubs.length) liveUnsubs.pop()();
    while (unsubs.length) unsubs.pop()();
  };
}

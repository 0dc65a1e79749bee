// Connected clients (administrator): the broker's list, kept live from the
// presence topics, with reconnections per hour, search, sort and disconnect.
import { api, errorText } from '../api.js';
import { t, fmtTime, fmtAge } from '../i18n.js';
import { h, clear, toast, confirmDialog } from '../ui.js';
import { subscribe, onLiveState } from '../live.js';
import { payloadOf } from '../payload.js';

const PRESENCE = '$SYS/broker/connection/clients/';
const HOUR = 3600;
const FLAPPING = 3; // arrivals per hour that make a client stand out
const seenKey = 'quro.presence';

// Arrival times per client id seen in the last hour (kept in this tab).
function loadSeen() {
  try {
    const v = JSON.parse(sessionStorage.getItem(seenKey));
    if (!v || typeof v !== 'object' || Array.isArray(v)) return new Map();
    return new Map(Object.entries(v).filter(([, x]) => Array.isArray(x)).map(([k, x]) => [k, x.filter((n) => typeof n === 'number')]));
  } catch { return new Map(); }
}
function saveSeen(seen) {
  const now = Date.now() / 1000;
  const obj = {};
  let n = 0;
  for (const [id, times] of seen) {
    const recent = times.filter((x) => now - x < HOUR);
    if (recent.length && n++ < 5000) obj[id] = recent.slice(-100);
  }
  sessionStorage.setItem(seenKey, JSON.stringify(obj));
}

export function render(main) {
  let rows = [];
  let search = '';
  let sortKey = 'clientID';
  let sortDir = 1;
  const seen = loadSeen();
  const box = h('div.table-wrap');
  const count = h('span.badge');
  const searchIn = h('input', { type: 'search', placeholder: t('common.search'), 'aria-label': t('common.search') });
  searchIn.addEventListener('input', () => { search = searchIn.value.trim().toLowerCase(); draw(); });
  const note = h('p.small.muted', { style: { margin: '0 14px 10px' } });
  main.append(h('div.page-title', h('h1', t('cl.title')), count, h('span.grow'),
    h('button.small', { type: 'button', on: { click: () => load() } }, t('common.refresh'))),
  h('section.panel', { 'aria-label': t('cl.title') }, h('header', searchIn, h('span.small.muted', t('cl.rateHint'))), note, box));

  const rate = (id) => {
    const now = Date.now() / 1000;
    return (seen.get(id) || []).filter((x) => now - x < HOUR).length;
  };

  function draw() {
    clear(box);
    count.textContent = t('cl.count', { n: rows.length });
    const shown = rows.filter((r) => !search || [r.clientID, r.username, r.address, r.transport].some((v) => String(v).toLowerCase().includes(search)));
    const val = (r) => (sortKey === 'rate' ? rate(r.clientID) : r[sortKey]);
    shown.sort((a, b) => { const x = val(a), y = val(b); return (x < y ? -1 : x > y ? 1 : 0) * sortDir; });
    if (!shown.length) { box.append(h('p.empty', t('cl.none'))); return; }
    const th = (key, label, cls = '') => h('th', { class: cls, 'aria-sort': sortKey === key ? (sortDir > 0 ? 'ascending' : 'descending') : null },
      h('button.sort', { type: 'button', on: { click: () => { if (sortKey === key) sortDir = -sortDir; else { sortKey = key; sortDir = 1; } draw(); } } },
        t(label), sortKey === key ? (sortDir > 0 ? ' ▲' : ' ▼') : ''));
    box.append(h('table.data', { 'aria-label': t('cl.title') },
      h('thead', h('tr', th('clientID', 'cl.id'), th('username', 'cl.user'), th('address', 'cl.addr', 'hide-narrow'),
        th('connectedAt', 'cl.since', 'hide-narrow'), th('transport', 'cl.transport', 'hide-narrow'), th('rate', 'cl.rate'), h('th'))),
      h('tbody', shown.map((r) => {
        const n = rate(r.clientID);
        return h('tr', { 'data-client': r.clientID },
          h('td.mono', r.clientID),
          h('td', r.username || t('common.none')),
          h('td.mono.hide-narrow.nowrap', r.address),
          h('td.nowrap.hide-narrow', { title: fmtTime(r.connectedAt) }, fmtAge(r.connectedAt)),
          h('td.hide-narrow', h('span.badge', r.transport)),
          h('td.num', String(n), n >= FLAPPING ? h('span.badge.warn', { style: { marginLeft: '6px' } }, t('cl.flapping')) : null),
          h('td.actions', h('button.small.danger', { type: 'button', on: { click: () => disconnect(r.clientID) } }, t('cl.disconnect'))));
      }))));
  }

  async function disconnect(id) {
    if (!(await confirmDialog(t('cl.confirmTitle', { id }), t('cl.confirmBody'), t('cl.disconnect')))) return;
    try {
      await api('DELETE', `broker/connections/${encodeURIComponent(id)}`);
      toast(t('cl.done', { id }), 'ok');
    } catch (e) {
      toast(e.kind === 'fail' ? t('cl.gone', { id }) : errorText(e), e.kind === 'fail' ? '' : 'bad');
    }
    load();
  }

  async function load() {
    try {
      const d = await api('GET', 'broker/connections');
      const str = (v) => (typeof v === 'string' ? v : '');
      rows = (d && Array.isArray(d.connections) ? d.connections : []).filter((r) => r && typeof r.clientID === 'string')
        .map((r) => ({ clientID: r.clientID, username: str(r.username), address: str(r.address), transport: str(r.transport), connectedAt: Number(r.connectedAt) || 0 }));
      draw();
    } catch (e) { clear(box).append(h('div.body', h('div.inline-msg', { role: 'alert' }, errorText(e)))); }
  }

  // Presence notices: arrivals counted; the list refreshed, at most twice a second.
  let reloadTimer = null;
  const un = subscribe(PRESENCE + '+', (msgs) => {
    for (const m of msgs) {
      try {
        const p = JSON.parse(payloadOf(m.payload).text);
        if (p && p.online === true && typeof p.clientID === 'string') {
          const list = seen.get(p.clientID) || [];
          list.push(Math.floor(Date.now() / 1000));
          seen.set(p.clientID, list.slice(-100));
        }
      } catch { /* not a presence notice */ }
    }
    saveSeen(seen);
    if (!reloadTimer) reloadTimer = setTimeout(() => { reloadTimer = null; load(); }, 500);
  });
  const unState = onLiveState((s) => { note.textContent = s === 'online' ? '' : t('live.hint'); note.hidden = s === 'online'; });
  const tick = setInterval(draw, 15000);
  load();
  return () => { un(); unState(); clearInterval(tick); clearTimeout(reloadTimer); };
}

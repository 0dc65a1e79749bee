// Dashboards, kept as projects: the project's "content" holds the layout as
// JSON {"version": 1, "widgets": [...]}. Widgets are bound to registered
// topics; each fills from the stored messages of its time window first and
// then goes live, so a reload loses nothing that was stored.
import uPlot from '/vendor/uplot/uPlot.esm.js';
import { api, errorText, ApiError } from '../api.js';
import { t, fmtTime, fmtAge } from '../i18n.js';
import { h, put, clear, toast, dialog, confirmDialog, inlineMsg, parseStored } from '../ui.js';
import { link, replaceHash } from '../nav.js';
import { subscribe } from '../live.js';
import { payloadOf, rowPayload, numberAt, valueAt } from '../payload.js';
import { loadTopics } from './explorer.js';
import { publishMessage } from './publish.js';

const TYPES = ['value', 'gauge', 'chart', 'log', 'button'];
const WINDOWS = [[900, 'w.m15'], [3600, 'w.h1'], [21600, 'w.h6'], [86400, 'w.h24'], [604800, 'w.d7']];
const MAX_POINTS = 5000;
const MAX_LOG = 100;

const MAX_WIDGETS = 200;

// A widget as stored, checked field by field: a field of the wrong type (an
// object where a text belongs, say) takes its default, and a widget without
// a known type or a topic is left out. Only texts, numbers and the known
// type come out; nothing of the stored objects themselves.
export function cleanWidget(w) {
  if (!w || typeof w !== 'object' || Array.isArray(w) || !TYPES.includes(w.type)) return null;
  const str = (v, max = 200) => (typeof v === 'string' ? v.slice(0, max) : '');
  const num = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
  const topic = str(w.topic, 1024);
  if (!topic) return null;
  const win = num(w.window, 3600);
  return {
    id: str(w.id, 40) || Math.random().toString(36).slice(2, 9),
    type: w.type, title: str(w.title), topic, path: str(w.path),
    window: win > 0 && win <= 31 * 86400 ? win : 3600,
    unit: str(w.unit, 40), min: num(w.min, 0), max: num(w.max, 100),
    label: str(w.label), payload: str(w.payload, 65536), qos: [0, 1, 2].includes(w.qos) ? w.qos : 1,
  };
}

export function parseLayout(content) {
  try {
    const v = typeof content === 'string' ? parseStored(content) : null;
    if (v && typeof v === 'object' && Array.isArray(v.widgets)) {
      return { version: 1, widgets: v.widgets.slice(0, MAX_WIDGETS).map(cleanWidget).filter(Boolean) };
    }
  } catch { /* an empty or foreign content is an empty layout */ }
  return { version: 1, widgets: [] };
}

// A project from the API with the fields the console reads, each of its type.
function cleanProject(p) {
  if (!p || typeof p !== 'object') return null;
  const str = (v) => (typeof v === 'string' ? v : '');
  return { id: Number.isInteger(p.id) ? p.id : 0, name: str(p.name), description: str(p.description), content: str(p.content), updated: typeof p.updated === 'number' ? p.updated : 0 };
}

export function render(main, { rest, query }) {
  if (rest.length) return renderOne(main, Number(rest[0]), query.get('edit') === '1');
  renderList(main);
  return null;
}

// ---- the list ----
function renderList(main) {
  const box = h('div');
  const newBtn = h('button.primary', { type: 'button', on: { click: create } }, '+ ' + t('dash.new'));
  main.append(h('div.page-title', h('h1', t('dash.title')), h('span.grow'), newBtn), box);
  (async () => {
    box.append(h('p.empty', t('common.loading')));
    try {
      const d = await api('GET', 'projects', { query: { length: 1000 } });
      clear(box);
      const list = (d && Array.isArray(d.projects) ? d.projects : []).map(cleanProject).filter((p) => p && p.id);
      if (!list.length) { box.append(h('section.panel', h('p.empty', t('dash.none')))); return; }
      box.append(h('div.cards', list.map((p) => {
        const n = parseLayout(p.content).widgets.length;
        return h('a.panel.card', { href: link('dashboards', [String(p.id)]), style: { textDecoration: 'none', color: 'inherit' }, 'data-dashboard': p.name },
          h('h3', p.name || '—'),
          p.description ? h('div.muted.small', p.description) : null,
          h('div.row.small.muted', h('span.badge', t('dash.widgets', { n })), h('span', t('dash.updated', { t: fmtTime(p.updated) }))));
      })));
    } catch (e) { clear(box).append(inlineMsg(errorText(e))); }
  })();

  async function create() {
    const v = await dialog({ title: t('dash.new'), fields: [{ name: 'name', label: t('dash.name'), required: true }, { name: 'description', label: t('dash.desc') }], submit: t('common.create'), danger: false });
    if (!v || !v.name.trim()) return;
    try {
      const id = await api('PUT', 'projects', { body: { name: v.name.trim(), description: v.description, content: JSON.stringify({ version: 1, widgets: [] }) } });
      location.hash = link('dashboards', [String(id)], { edit: 1 });
    } catch (e) { toast(errorText(e), 'bad'); }
  }
}

// ---- one dashboard ----
function renderOne(main, id, startEditing) {
  let project = null;
  let layout = { version: 1, widgets: [] };
  let editing = startEditing;
  let topics = [];
  const running = [];
  const grid = h('div.widgets');
  const title = h('h1');
  // The link says whether the dashboard is being edited: Done drops ?edit=1,
  // so a reload opens it for viewing.
  const editBtn = h('button', { type: 'button', on: { click: () => { editing = !editing; replaceHash(link('dashboards', [String(id)], editing ? { edit: 1 } : null)); draw(); } } });
  const addBtn = h('button.primary', { type: 'button', on: { click: () => editWidget(null) } }, '+ ' + t('dash.addWidget'));
  const delBtn = h('button.danger', { type: 'button', on: { click: del } }, t('common.delete'));
  main.append(h('div.page-title', h('a.btn.small', { href: link('dashboards') }, '‹ ' + t('dash.back')), title, h('span.grow'), addBtn, delBtn, editBtn), grid);

  function stopAll() { while (running.length) running.pop().destroy(); }

  function draw() {
    stopAll();
    clear(grid);
    editBtn.textContent = editing ? t('dash.done') : t('dash.edit');
    editBtn.className = editing ? 'primary' : '';
    addBtn.hidden = !editing;
    delBtn.hidden = !editing;
    if (!layout.widgets.length) { grid.append(h('section.panel', { style: { gridColumn: '1 / -1' } }, h('p.empty', t(editing ? 'dash.emptyEditing' : 'dash.empty')))); return; }
    layout.widgets.forEach((w, i) => {
      const tools = editing ? h('span.row', { style: { gap: '4px', flexWrap: 'nowrap' } },
        h('button.small', { type: 'button', 'aria-label': t('w.up'), title: t('w.up'), disabled: i === 0 ? true : null, on: { click: () => move(i, -1) } }, '↑'),
        h('button.small', { type: 'button', 'aria-label': t('w.down'), title: t('w.down'), disabled: i === layout.widgets.length - 1 ? true : null, on: { click: () => move(i, 1) } }, '↓'),
        h('button.small', { type: 'button', 'aria-label': t('common.edit'), title: t('common.edit'), on: { click: () => editWidget(i) } }, '✎'),
        h('button.small.danger', { type: 'button', 'aria-label': t('w.remove'), title: t('w.remove'), on: { click: () => remove(i) } }, '✕')) : null;
      const body = h('div.body');
      const card = h('section.panel.widget', { class: w.type === 'chart' ? 'wide' : '', 'aria-label': w.title || w.topic, 'data-widget': w.type },
        h('header', h('h3', w.title || w.topic), tools), body, h('div.topic', w.topic));
      grid.append(card);
      running.push(startWidget(w, body));
    });
  }

  async function save() {
    try {
      await api('POST', 'projects', { body: { id, content: JSON.stringify(layout) } });
    } catch (e) { toast(errorText(e), 'bad'); }
  }
  function move(i, d) { const [w] = layout.widgets.splice(i, 1); layout.widgets.splice(i + d, 0, w); save(); draw(); }
  function remove(i) { layout.widgets.splice(i, 1); save(); draw(); }

  async function editWidget(i) {
    if (!topics.length) { try { topics = await loadTopics(); } catch (e) { toast(errorText(e), 'bad'); return; } }
    const w = i === null ? { type: 'value', window: 3600, qos: 1 } : layout.widgets[i];
    if (!topics.length) { toast(t('pub.noTopics'), 'bad'); return; }
    const v = await dialog({
      title: i === null ? t('dash.addWidget') : t('common.edit'),
      fields: [
        { name: 'type', label: t('w.type'), type: 'select', value: w.type, options: TYPES.map((x) => [x, t('w.' + x)]) },
        { name: 'title', label: t('w.title'), value: w.title || '' },
        { name: 'topic', label: t('w.topic'), type: 'select', value: w.topic, options: topics.map((x) => [x.name, x.name]) },
        { name: 'path', label: t('w.path'), value: w.path || '', placeholder: t('w.pathPh') },
        { name: 'window', label: t('w.window'), type: 'select', value: String(w.window || 3600), options: WINDOWS.map(([s, k]) => [String(s), t(k)]) },
        { name: 'unit', label: t('w.unit'), value: w.unit || '' },
        { name: 'min', label: t('w.min'), type: 'number', value: w.min ?? 0 },
        { name: 'max', label: t('w.max'), type: 'number', value: w.max ?? 100 },
        { name: 'label', label: t('w.label'), value: w.label || '' },
        { name: 'payload', label: t('w.payload'), value: w.payload || '' },
      ],
      submit: t('common.save'), danger: false,
    });
    if (!v) return;
    const nw = {
      id: w.id || Math.random().toString(36).slice(2, 9), type: v.type, title: v.title.trim(), topic: v.topic, path: v.path.trim(),
      window: Number(v.window) || 3600, unit: v.unit.trim(), min: Number(v.min) || 0, max: Number(v.max) || 100,
      label: v.label.trim(), payload: v.payload, qos: 1,
    };
    if (i === null) layout.widgets.push(nw); else layout.widgets[i] = nw;
    await save();
    draw();
  }

  async function del() {
    if (!project) return;
    if (!(await confirmDialog(t('dash.deleteTitle', { name: project.name }), t('dash.deleteBody'), t('common.delete')))) return;
    try { await api('DELETE', `projects/${id}`); location.hash = link('dashboards'); } catch (e) { toast(errorText(e), 'bad'); }
  }

  (async () => {
    try {
      project = cleanProject(await api('GET', `projects/${id}`));
    } catch (e) { grid.append(inlineMsg(errorText(e))); return; }
    if (!project || !project.id) { title.textContent = t('dash.title'); editBtn.hidden = true; addBtn.hidden = true; delBtn.hidden = true; grid.append(inlineMsg(t('dash.notFound'))); return; }
    title.textContent = project.name || '—';
    layout = parseLayout(project.content);
    draw();
  })();
  return () => stopAll();
}

// ---- widgets ----
// Loads the stored messages of the widget's window (oldest first).
async function stored(w, length) {
  const now = Math.floor(Date.now() / 1000);
  const d = await api('POST', 'messages/getMsgByTopic', { body: { topic: w.topic }, query: { startTime: now - (w.window || 3600), endTime: now + 3600, length } });
  const rows = d && Array.isArray(d.messages) ? d.messages : [];
  return rows.filter((m) => m && typeof m === 'object').map((m) => ({ payload: rowPayload(m), at: Number(m.timestamp) || 0 })).reverse();
}

function startWidget(w, body) {
  const make = { value: valueWidget, gauge: gaugeWidget, chart: chartWidget, log: logWidget, button: buttonWidget }[w.type];
  const widget = make(w, body);
  let unsub = null;
  let stopped = false;
  (async () => {
    if (widget.fill) {
      try { widget.fill(await stored(w, widget.history)); } catch (e) { body.append(h('div.small.err', errorText(e))); }
    }
    if (!stopped && widget.live) unsub = subscribe(w.topic, (msgs) => widget.live(msgs.map((m) => ({ payload: payloadOf(m.payload), at: m.at }))));
  })();
  return { destroy() { stopped = true; if (unsub) unsub(); if (widget.destroy) widget.destroy(); } };
}

function valueWidget(w, body) {
  const val = h('div.tile-value', { 'data-testid': 'tile-value' }, h('span.muted', { style: { fontSize: '15px', fontWeight: 400 } }, t('w.noValue')));
  const age = h('div.tile-age');
  body.append(val, age);
  let lastAt = 0;
  const show = (m) => {
    if (!m) return;
    const n = numberAt(m.payload, w.path);
    const text = n !== null ? String(Math.round(n * 100) / 100) : valueAt(m.payload, w.path);
    put(clear(val), text, w.unit ? h('span.unit', w.unit) : null);
    lastAt = m.at;
    age.textContent = fmtAge(lastAt);
  };
  const timer = setInterval(() => { if (lastAt) age.textContent = fmtAge(lastAt); }, 5000);
  return { history: 1, fill: (ms) => show(ms[ms.length - 1]), live: (ms) => show(ms[ms.length - 1]), destroy: () => clearInterval(timer) };
}

function gaugeWidget(w, body) {
  const min = Number(w.min) || 0, max = Number(w.max) || 100;
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 200 120');
  svg.setAttribute('role', 'img');
  const arc = (frac) => {
    const a = Math.PI * (1 - frac);
    return `M 20 100 A 80 80 0 ${frac > 0.5 ? 1 : 0} 1 ${100 + 80 * Math.cos(a)} ${100 - 80 * Math.sin(a)}`;
  };
  const mk = (tag, attrs) => { const e = document.createElementNS(ns, tag); for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v); svg.append(e); return e; };
  mk('path', { d: arc(0.9999), fill: 'none', stroke: 'var(--panel2)', 'stroke-width': 16, 'stroke-linecap': 'round' });
  const fg = mk('path', { d: arc(0.0001), fill: 'none', stroke: 'var(--accent)', 'stroke-width': 16, 'stroke-linecap': 'round' });
  const txt = mk('text', { x: 100, y: 92, 'text-anchor': 'middle', 'font-size': 26, 'font-weight': 600, fill: 'var(--text)', 'data-testid': 'gauge-value' });
  const lo = mk('text', { x: 20, y: 117, 'text-anchor': 'middle', 'font-size': 11, fill: 'var(--muted)' });
  const hi = mk('text', { x: 180, y: 117, 'text-anchor': 'middle', 'font-size': 11, fill: 'var(--muted)' });
  lo.textContent = String(min); hi.textContent = String(max);
  txt.textContent = '–';
  body.append(h('div.gauge', svg));
  const show = (m) => {
    if (!m) return;
    const n = numberAt(m.payload, w.path);
    if (n === null) return;
    const frac = Math.min(0.9999, Math.max(0.0001, (n - min) / (max - min || 1)));
    fg.setAttribute('d', arc(frac));
    txt.textContent = `${Math.round(n * 100) / 100}${w.unit || ''}`;
    svg.setAttribute('aria-label', `${w.title || w.topic}: ${txt.textContent}`);
  };
  return { history: 1, fill: (ms) => show(ms[ms.length - 1]), live: (ms) => show(ms[ms.length - 1]) };
}

function chartWidget(w, body) {
  const box = h('div.chart-box');
  const empty = h('p.small.muted', { style: { textAlign: 'center', margin: '4px 0' } });
  body.append(box, empty);
  body.style.justifyContent = 'flex-start';
  const xs = [], ys = [];
  const win = w.window || 3600;
  const css = getComputedStyle(document.documentElement);
  const accent = css.getPropertyValue('--accent').trim() || '#2563eb';
  const axis = { stroke: css.getPropertyValue('--muted').trim(), grid: { stroke: css.getPropertyValue('--border').trim(), width: 1 }, ticks: { stroke: css.getPropertyValue('--border').trim() } };
  let plot = null;
  const size = () => ({ width: Math.max(200, box.clientWidth || body.clientWidth - 24), height: 200 });
  const make = () => {
    plot = new uPlot({
      ...size(), legend: { show: false }, cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true, range: () => { const now = Date.now() / 1000; return [now - win, now + Math.max(5, win / 60)]; } } },
      axes: [axis, { ...axis, size: 50 }],
      // Points only while there are too few to draw a line: a single
      // stored value is a dot, not an empty chart.
      series: [{}, { label: w.title || w.path || 'value', stroke: accent, width: 2, points: { show: () => xs.length < 2, size: 8, fill: accent, stroke: accent }, spanGaps: true }],
    }, [xs, ys], box);
  };
  const add = (ms) => {
    for (const m of ms) {
      const n = numberAt(m.payload, w.path);
      if (n === null) continue;
      // Live messages in one second keep their order with fractions.
      xs.push(m.at); ys.push(n);
    }
    const cut = Date.now() / 1000 - win;
    let drop = 0;
    while (drop < xs.length && xs[drop] < cut) drop++;
    if (xs.length - drop > MAX_POINTS) drop = xs.length - MAX_POINTS;
    if (drop) { xs.splice(0, drop); ys.splice(0, drop); }
    empty.textContent = xs.length ? '' : t('w.noNumber');
    if (!plot) { if (box.isConnected) make(); } else plot.setData([xs, ys]);
  };
  const ro = new ResizeObserver(() => { if (plot) plot.setSize(size()); });
  ro.observe(body);
  return {
    history: 5000,
    fill: (ms) => add(ms),
    live: (ms) => add(ms),
    destroy: () => { ro.disconnect(); if (plot) plot.destroy(); },
  };
}

function logWidget(w, body) {
  const list = h('ul.logw', { 'aria-live': 'off' });
  body.append(list);
  body.style.justifyContent = 'flex-start';
  const add = (ms) => {
    const frag = document.createDocumentFragment();
    for (const m of ms.slice(-MAX_LOG)) frag.prepend(h('li', h('span.muted', fmtTime(Math.floor(m.at)).slice(11) + ' '), valueAt(m.payload, w.path)));
    list.prepend(frag);
    while (list.children.length > MAX_LOG) list.lastChild.remove();
  };
  return { history: 50, fill: add, live: add };
}

function buttonWidget(w, body) {
  const status = h('div.small.muted', { style: { textAlign: 'center', minHeight: '1.4em' }, 'aria-live': 'polite' });
  const btn = h('button.primary', { type: 'button', style: { alignSelf: 'center', fontSize: '16px', padding: '10px 22px' } }, w.label || w.title || t('pub.send'));
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    try {
      await publishMessage(w.topic, w.payload || '', Number(w.qos ?? 1));
      status.textContent = `${t('w.sent')} · ${fmtTime(Math.floor(Date.now() / 1000)).slice(11)}`;
      status.className = 'small okc';
    } catch (e) {
      status.textContent = e instanceof ApiError && e.kind === 'denied' ? t('pub.denied', { topic: w.topic }) : errorText(e);
      status.className = 'small err';
    } finally { btn.disabled = false; }
  });
  body.append(btn, status);
  return {};
}

// The console's shell: login, navigation by hash (deep links to every view),
// theme and language, the busy bar, and the live connection's state.
import { api, auth, onBusy, onExpired, onHealth, serverHealth, checkHealth, logout as endSession, ApiError } from './api.js';
import { t, getLang, setLang } from './i18n.js';
import { h, clear, inlineMsg } from './ui.js';
import { startLive, stopLive, onLiveState } from './live.js';
import { parseHash, applyTheme, setTheme } from './nav.js';
import * as explorer from './views/explorer.js';
import * as publish from './views/publish.js';
import * as dashboards from './views/dashboards.js';
import * as clients from './views/clients.js';
import * as users from './views/users.js';
import * as account from './views/account.js';

const views = {
  explorer: { mod: explorer, nav: 'nav.explorer' },
  publish: { mod: publish, nav: 'nav.publish' },
  dashboards: { mod: dashboards, nav: 'nav.dashboards' },
  clients: { mod: clients, nav: 'nav.clients', admin: true },
  users: { mod: users, nav: 'nav.users', admin: true },
  account: { mod: account, nav: 'nav.account' },
};

const root = document.getElementById('root');
let cleanup = null;
let loginNotice = '';

applyTheme();
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', applyTheme);

// ---- busy ----
const busyBar = document.getElementById('busy');
let busyTimer = null;
onBusy((on) => {
  clearTimeout(busyTimer);
  const main = document.querySelector('main');
  if (main) main.setAttribute('aria-busy', on ? 'true' : 'false');
  // A short delay keeps quick answers from flickering.
  if (on) busyTimer = setTimeout(() => { busyBar.hidden = false; }, 120);
  else busyBar.hidden = true;
});

onExpired(() => {
  stopLive();
  loginNotice = t('login.expired');
  location.hash = '#/login';
  route();
});

// ---- the server's health: a banner while the broker or its database is
// out of reach; the view loads again by itself once both are back ----
let healthBox = null;
let wasHealthy = true;
function paintHealth(s) {
  if (!healthBox) return;
  const key = !s.network ? 'health.network' : !s.database ? 'health.database' : '';
  healthBox.hidden = !key;
  healthBox.textContent = key ? t(key) : '';
  healthBox.dataset.state = !s.network ? 'network' : !s.database ? 'database' : 'ok';
}
onLiveState((s) => { if (s === 'lost' && auth.token) checkHealth(); });
onHealth((s) => {
  const healthy = s.network && s.database;
  paintHealth(s);
  if (healthy && !wasHealthy && auth.token) { wasHealthy = true; route(); return; }
  wasHealthy = healthy;
});

// ---- routing ----
let shellUn = null;

function route() {
  if (shellUn) { shellUn(); shellUn = null; }
  if (cleanup) { try { cleanup(); } catch (e) { console.error(e); } cleanup = null; }
  const { view, rest, query } = parseHash();
  if (!auth.token) {
    renderLogin();
    return;
  }
  if (view === 'login' || !views[view]) {
    location.replace('#/explorer');
    return;
  }
  startLive();
  const v = views[view];
  const main = renderShell(view);
  if (v.admin && !auth.isAdmin) {
    main.append(h('div.page-title', h('h1', t(v.nav))), inlineMsg(t('err.adminOnly')));
    return;
  }
  cleanup = v.mod.render(main, { rest, query }) || null;
}

function renderShell(current) {
  clear(root);
  const navLinks = Object.entries(views)
    .filter(([, v]) => !v.admin || auth.isAdmin)
    .filter(([k]) => k !== 'account')
    .map(([k, v]) => h('a', { href: `#/${k}`, 'aria-current': k === current ? 'page' : null, 'data-view': k }, t(v.nav)));
  const liveDot = h('span.live-dot', { role: 'status', 'aria-live': 'polite' });
  const un = onLiveState((s) => {
    liveDot.dataset.state = s;
    const key = { online: 'live.online', connecting: 'live.connecting', off: 'live.off', lost: 'live.lost', unavailable: 'live.unavailableShort', refused: 'live.refused' }[s];
    liveDot.textContent = t(key);
    liveDot.title = s === 'unavailable' ? t('live.hint') : s === 'lost' ? t('live.lostHint') : '';
  });
  shellUn = un;
  const dark = document.documentElement.dataset.theme === 'dark';
  const header = h('header.topbar',
    h('a.brand', { href: '#/explorer', 'aria-label': t('app.title') }, h('span.dot'), 'quro'),
    h('nav.nav', { 'aria-label': 'Main' }, navLinks),
    h('div.tools',
      liveDot,
      h('button.small', { type: 'button', 'aria-label': t('shell.langLabel'), title: t('shell.langLabel'), on: { click: () => { setLang(getLang() === 'zh' ? 'en' : 'zh'); route(); } } }, t('shell.lang')),
      h('button.small', { type: 'button', 'aria-label': t('shell.theme'), title: dark ? t('shell.themeLight') : t('shell.themeDark'), on: { click: () => { setTheme(dark ? 'light' : 'dark'); route(); } } }, dark ? '☀' : '☾'),
      h('a.btn.small', { href: '#/account', title: t('nav.account'), 'aria-label': t('nav.account'), 'aria-current': current === 'account' ? 'page' : null }, h('span.who', auth.user), h('span', { 'aria-hidden': 'true' }, '⚙')),
      h('button.small', { type: 'button', 'data-action': 'logout', on: { click: logout } }, t('shell.logout'))));
  const banner = sessionStorage.getItem('quro.defaultPassword') === '1' && current !== 'account'
    ? h('div.banner', { role: 'alert' }, h('span.grow', t('shell.defaultPassword')), h('a.btn.small', { href: '#/account' }, t('shell.changeNow')))
    : null;
  healthBox = h('div.banner.health', { role: 'alert', hidden: true, 'data-testid': 'health' });
  paintHealth(serverHealth());
  const main = h('main', { id: 'main' });
  root.append(...[header, healthBox, banner, main].filter(Boolean));
  return main;
}
window.addEventListener('hashchange', route);

async function logout() {
  stopLive();
  await endSession();
  sessionStorage.removeItem('quro.defaultPassword');
  loginNotice = t('login.loggedOut');
  location.hash = '#/login';
}

function renderLogin() {
  clear(root);
  healthBox = null;
  const msg = h('p.msg', { role: 'alert', 'aria-live': 'assertive' }, loginNotice);
  msg.className = 'msg ' + (loginNotice ? 'muted' : '');
  loginNotice = '';
  const user = h('input', { name: 'username', autocomplete: 'username', required: true, autofocus: true });
  const pass = h('input', { name: 'password', type: 'password', autocomplete: 'current-password' });
  const submit = h('button.primary', { type: 'submit' }, t('login.submit'));
  const form = h('form.panel.login', { 'aria-label': t('login.title') },
    h('div.body',
      h('h1', t('login.title')),
      h('label.field', t('login.user'), user),
      h('label.field', t('login.password'), pass),
      msg,
      h('div.row', submit, h('span.grow'),
        h('button.small', { type: 'button', 'aria-label': t('shell.langLabel'), on: { click: () => { setLang(getLang() === 'zh' ? 'en' : 'zh'); renderLogin(); } } }, t('shell.lang')))));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    submit.disabled = true;
    msg.className = 'msg err';
    msg.textContent = '';
    try {
      const data = await api('POST', 'login', { body: { username: user.value, password: pass.value } });
      if (!data || typeof data.token !== 'string' || !data.token) throw new ApiError('http', { status: 200 });
      auth.set(typeof data.username === 'string' && data.username ? data.username : user.value, data.token);
      if (data.username === 'quro' && pass.value === 'wexhalm') sessionStorage.setItem('quro.defaultPassword', '1');
      const { view } = parseHash();
      location.hash = view && view !== 'login' ? location.hash : '#/explorer';
      route();
    } catch (e) {
      let text = t('err.network');
      if (e instanceof ApiError) {
        if (e.kind === 'session' && e.code === 3) text = t('login.wrong');
        else if (e.kind === 'session' && e.code === 2) text = t('login.dbError');
        else if (e.kind === 'session' || e.kind === 'denied') text = t('login.denied');
        else if (e.kind === 'http' && e.status === 400) text = t('login.bad');
        else if (e.kind === 'http' && e.status === 429) text = t('login.throttled');
        else if (e.kind === 'fail') text = t('login.dbError');
        else if (e.kind === 'http') text = t('err.server');
      }
      msg.textContent = text;
      pass.select();
    } finally {
      submit.disabled = false;
    }
  });
  root.append(h('div.login-wrap', form));
  user.focus();
}

route();

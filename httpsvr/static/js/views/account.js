// The user's own account: change the password (the current one is asked
// for); theme and language.
import { api, auth, errorText, ApiError } from '../api.js';
import { t, getLang, setLang } from '../i18n.js';
import { h, clear, withBusy, inlineMsg } from '../ui.js';
import { themeChoice, setTheme } from '../nav.js';
import { restartLive } from '../live.js';

// After a change of one's own password the server revokes the earlier
// tokens, this page's among them: log in again with the new password so the
// session goes on. Resolves to whether that worked.
export async function renewToken(user, password) {
  try {
    const data = await api('POST', 'login', { body: { username: user, password } });
    if (!data || typeof data.token !== 'string' || !data.token) return false;
    auth.set(typeof data.username === 'string' && data.username ? data.username : user, data.token);
    restartLive();
    return true;
  } catch { return false; }
}

export function render(main) {
  const pw0 = h('input#acc-old', { type: 'password', autocomplete: 'current-password', required: true });
  const pw1 = h('input#acc-new', { type: 'password', autocomplete: 'new-password', required: true });
  const pw2 = h('input#acc-repeat', { type: 'password', autocomplete: 'new-password', required: true });
  const msg = h('div', { 'aria-live': 'polite' });
  const btn = h('button.primary', { type: 'submit' }, t('common.save'));
  const form = h('form.panel', { 'aria-label': t('acc.change'), novalidate: true },
    h('header', h('h2', t('acc.change'))),
    h('div.body.stack', h('p.muted', { style: { margin: 0 } }, t('acc.user', { name: auth.user })),
      h('label.field', t('acc.old'), pw0), h('label.field', t('acc.new'), pw1), h('label.field', t('acc.repeat'), pw2), h('div.row', btn), msg));
  // Refused in place, before anything is sent.
  const refuse = (input, key) => {
    input.setAttribute('aria-invalid', 'true');
    msg.append(inlineMsg(t(key)));
    input.focus();
  };
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    clear(msg);
    for (const x of [pw0, pw1, pw2]) x.removeAttribute('aria-invalid');
    if (!pw0.value) { refuse(pw0, 'acc.emptyOld'); return; }
    if (!pw1.value) { refuse(pw1, 'acc.empty'); return; }
    if (pw1.value !== pw2.value) { refuse(pw2, 'acc.mismatch'); return; }
    await withBusy(btn, async () => {
      try {
        await api('POST', 'users', { body: { username: auth.user, password: pw1.value, oldPassword: pw0.value } });
      } catch (e) {
        if (e instanceof ApiError && e.kind === 'fail' && e.data === '原密码错误') { refuse(pw0, 'err.oldPassword'); return; }
        msg.append(inlineMsg(errorText(e)));
        return;
      }
      const renewed = await renewToken(auth.user, pw1.value);
      pw0.value = ''; pw1.value = ''; pw2.value = '';
      sessionStorage.removeItem('quro.defaultPassword');
      msg.append(inlineMsg(t(renewed ? 'acc.done' : 'acc.doneLogin'), true));
    });
  });
  const theme = h('select#acc-theme', { 'aria-label': t('acc.theme') },
    [['auto', 'acc.auto'], ['light', 'acc.light'], ['dark', 'acc.dark']].map(([v, k]) => h('option', { value: v, selected: themeChoice() === v ? true : null }, t(k))));
  theme.addEventListener('change', () => { setTheme(theme.value); location.reload(); });
  const lang = h('select#acc-lang', { 'aria-label': t('acc.lang') },
    [['en', 'English'], ['zh', '中文']].map(([v, l]) => h('option', { value: v, selected: getLang() === v ? true : null }, l)));
  lang.addEventListener('change', () => { setLang(lang.value); location.reload(); });
  main.append(h('div.page-title', h('h1', t('acc.title'))),
    h('div.stack', { style: { maxWidth: '520px' } }, form,
      h('section.panel', { 'aria-label': t('acc.prefs') }, h('header', h('h2', t('acc.prefs'))),
        h('div.body.row', h('label.field.grow', t('acc.theme'), theme), h('label.field.grow', t('acc.lang'), lang)))));
}

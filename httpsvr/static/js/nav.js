// Hash links: "#/view/part?key=value" names every view and its state.
export function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const [path, qs] = raw.split('?');
  const parts = path.split('/').filter(Boolean).map((p) => { try { return decodeURIComponent(p); } catch { return p; } });
  return { view: parts[0] || '', rest: parts.slice(1), query: new URLSearchParams(qs || '') };
}

export function link(view, rest = [], query = null) {
  let s = '#/' + [view, ...rest].map(encodeURIComponent).join('/');
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
    if (q.toString()) s += '?' + q.toString();
  }
  return s;
}

export function go(hash) {
  if (location.hash === hash) window.dispatchEvent(new HashChangeEvent('hashchange'));
  else location.hash = hash;
}

// Changes the link without re-rendering: a view keeps its state in it.
export function replaceHash(hash) {
  history.replaceState(null, '', hash);
}

// ---- theme ----
export function applyTheme() {
  const saved = localStorage.getItem('quro.theme');
  const dark = saved ? saved === 'dark' : matchMedia('(prefers-color-scheme: dark)').matches;
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}
export function themeChoice() { return localStorage.getItem('quro.theme') || 'auto'; }
export function setTheme(v) {
  if (v === 'auto') localStorage.removeItem('quro.theme'); else localStorage.setItem('quro.theme', v);
  applyTheme();
}

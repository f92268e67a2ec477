// The look: the theme (system, light or dark) and the accent's colours on the root element, and each open
// terminal screen told to follow them.
import { presetAccento } from '../accenti.js';

const scuroSistema = window.matchMedia('(prefers-color-scheme: dark)');

// `dati` are the core's lists with the stored theme and accent; `schede` the open tabs.
export function applicaTema(dati, schede) {
  const modo = dati.tema || 'system';
  const scuro = modo === 'dark' || (modo !== 'light' && scuroSistema.matches);
  const radice = document.documentElement;
  radice.dataset.theme = scuro ? 'dark' : 'light';
  const colori = presetAccento(dati.accento)[scuro ? 'scuro' : 'chiaro'];
  radice.style.setProperty('--accent', colori.accento);
  radice.style.setProperty('--accentSoft', colori.tenue);
  radice.style.setProperty('--onAccent', colori.suAccento);
  radice.style.setProperty('--tCursor', colori.accento);
  for (const s of schede) if (s.schermo) s.schermo.tema();
}

export function seguiTemaSistema(f) {
  scuroSistema.addEventListener('change', f);
}

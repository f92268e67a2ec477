// The home page: the saved machines and local connections as cards, with search, group filters and the add
// button; a card opens its terminal tab, its file tab or its form.
import { t } from '../lingue.js';
import { $, el, btn, carta } from './dom.js';
import { S, disegnaPagina } from './stato.js';
import { gruppiNoti, scegliProtocollo, moduloMacchina, moduloTelnet, moduloSeriale } from './moduli.js';
import { apriSsh, apriLocale } from './scheda_terminale.js';
import { apriFile } from './scheda_file.js';

const NULLO = '\u0000';

function trova(q, valori) {
  return q === '' || valori.some((v) => String(v ?? '').toLowerCase().includes(q));
}

function cartaMacchina(m) {
  const sotto = `${m.username}@${m.host}` + (m.port !== 22 ? `:${m.port}` : '');
  return carta(m.name, sotto, 'SSH', false, () => apriSsh(m), [
    btn(t('file'), () => apriFile(m), 'piccolo'),
    btn(t('modifica'), () => moduloMacchina(m), 'piccolo'),
  ]);
}

function cartaLocale(c) {
  const telnet = c.protocollo === 'telnet';
  const sotto = telnet ? `${c.host}:${c.port}` : `${c.percorso} ${c.velocita}`;
  return carta(c.name, sotto, telnet ? 'TEL' : 'COM', telnet, () => apriLocale(c), [
    btn(t('modifica'), () => (telnet ? moduloTelnet(c) : moduloSeriale(c)), 'piccolo'),
  ]);
}

function suCerca(e) {
  S.cerca = e.target.value;
  const caret = e.target.selectionStart;
  disegnaPagina();
  const campo = $('#pagina input[type=search]');
  campo.focus();
  campo.setSelectionRange(caret, caret);
}

export function paginaHome() {
  const q = S.cerca.toLowerCase();
  const macchine = S.dati.macchine.filter((m) =>
    S.filtro !== NULLO && (S.filtro === null || S.filtro === m.group) && trova(q, [m.name, m.host, m.username]));
  const locali = S.dati.locali.filter((c) =>
    (S.filtro === null || S.filtro === NULLO) && trova(q, [c.name, c.host, c.percorso]));
  const carte = [...macchine.map(cartaMacchina), ...locali.map(cartaLocale)];
  const filtro = (testo, valore) => btn(testo, () => {
    S.filtro = valore;
    disegnaPagina();
  }, 'piccolo');
  const filtri = [[t('tutti'), null], ...gruppiNoti().map((g) => [g, g])];
  if (S.dati.locali.length) filtri.push([t('soloQui'), NULLO]);
  return [
    el('div', { class: 'testa' },
      el('h1', {}, t('home')),
      el('input', { type: 'search', placeholder: t('cerca'), 'aria-label': t('cerca'), value: S.cerca, oninput: suCerca }),
      el('span', { class: 'spazio' }),
      btn('+ ' + t('aggiungi'), () => scegliProtocollo(), 'primario')),
    el('div', { class: 'filtri' }, filtri.map(([testo, valore]) => {
      const b = filtro(testo, valore);
      b.setAttribute('aria-pressed', String(S.filtro === valore));
      return b;
    })),
    carte.length ? el('div', { class: 'griglia' }, carte) : el('div', { class: 'vuoto' }, t('nessunaMacchina')),
  ];
}

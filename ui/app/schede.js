// The tab strip: home and one tab per terminal or file tab; opening, showing, closing (which ends the tab's
// session or file handle) and moving to the next or previous tab.
import { t } from '../lingue.js';
import { invoca, lasciaCanale } from './ponte.js';
import { $, el } from './dom.js';
import { S, disegnaPagina } from './stato.js';

let idScheda = 0;
let rotella = false;

// Scrolls the strip so that the active tab is whole in view beside the home tab, which stays at the left edge.
function inVista(striscia, casa, attiva) {
  const da = striscia.scrollLeft + casa.offsetWidth;
  const a = striscia.scrollLeft + striscia.clientWidth;
  if (attiva.offsetLeft < da) striscia.scrollLeft = attiva.offsetLeft - casa.offsetWidth;
  else if (attiva.offsetLeft + attiva.offsetWidth > a) striscia.scrollLeft = attiva.offsetLeft + attiva.offsetWidth - striscia.clientWidth;
}

// A tab that lies even partly under home is hidden and takes no click: its close button would otherwise show beside
// home and close a tab the user cannot see. The strip's edges show whether more tabs lie beyond them.
function segnaBordi(striscia) {
  const casa = striscia.querySelector('.casa');
  if (!casa) return;
  const da = striscia.scrollLeft + casa.offsetWidth;
  for (const s of striscia.querySelectorAll('.scheda:not(.casa)')) s.classList.toggle('coperta', s.offsetLeft < da - 0.5);
  striscia.classList.toggle('oltre-sx', striscia.scrollLeft > 0.5);
  striscia.classList.toggle('oltre-dx', striscia.scrollLeft + striscia.clientWidth < striscia.scrollWidth - 0.5);
}

// The wheel moves the strip sideways.
function suRotella(e) {
  const passo = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
  if (passo === 0) return;
  e.preventDefault();
  e.currentTarget.scrollLeft += passo;
}

export function disegnaSchede() {
  const casa = el('div', {
    class: 'scheda casa', role: 'tab', tabindex: 0, 'aria-selected': String(S.attiva === null),
    onclick: () => mostra(null), onkeydown: (e) => { if (e.key === 'Enter') mostra(null); },
  }, t('home'));
  const schede = S.schede.map((s) => {
    s.nodoNome = el('span', { class: 'nome' }, s.titolo);
    s.linguetta = el('div', {
      class: 'scheda' + (s.vivo ? ' viva' : s.chiusa ? ' chiusa' : ''), role: 'tab', tabindex: 0,
      'aria-selected': String(S.attiva === s.id), title: s.titolo,
      onclick: () => mostra(s.id),
      onkeydown: (e) => { if (e.key === 'Enter') mostra(s.id); },
      onauxclick: (e) => { if (e.button === 1) chiudiScheda(s.id); },
    },
    el('span', { class: 'punto' }),
    s.nodoNome,
    el('button', {
      type: 'button', class: 'x', 'aria-label': t('chiudi'),
      onclick: (e) => { e.stopPropagation(); chiudiScheda(s.id); },
    }, '×'));
    return s.linguetta;
  });
  const striscia = $('#schede');
  if (!rotella) {
    striscia.addEventListener('wheel', suRotella, { passive: false });
    striscia.addEventListener('scroll', () => segnaBordi(striscia), { passive: true });
    new ResizeObserver(() => segnaBordi(striscia)).observe(striscia);
    rotella = true;
  }
  striscia.replaceChildren(casa, ...schede);
  const attiva = striscia.querySelector('.scheda[aria-selected=true]');
  if (attiva !== casa) inVista(striscia, casa, attiva);
  segnaBordi(striscia);
  $('#sessioni').hidden = S.attiva === null;
  for (const s of S.schede) s.nodo.hidden = s.id !== S.attiva;
}

// A tab's title, as its session sets it: only that tab's name and tooltip change. A tab's width does not depend on
// its title, so neither the strip nor its scroll edges need building or measuring again; the bridge hands the page
// every message queued since its last turn in one go, and a stream of output can carry thousands of titles (a reset
// gives the tab its base title back) between two turns. The name's text node is changed in place, never replaced: a
// click whose press landed on the text is made only while that node stays in the document until the release.
export function titoloScheda(s, titolo) {
  if (titolo === s.titolo) return;
  s.titolo = titolo;
  if (!s.linguetta) return;
  s.linguetta.title = titolo;
  const testo = s.nodoNome.firstChild;
  if (testo) testo.data = titolo;
  else s.nodoNome.textContent = titolo;
}

export function mostra(id) {
  S.attiva = id;
  disegnaSchede();
  if (id === null) return disegnaPagina();
  const s = S.schede.find((x) => x.id === id);
  if (s && s.schermo) {
    s.schermo.adatta();
    s.schermo.focalizza();
  }
}

export function nuovaScheda(titolo, nodo, extra = {}) {
  const s = { id: ++idScheda, titolo, nodo, vivo: false, chiusa: false, ...extra };
  S.schede.push(s);
  $('#sessioni').append(nodo);
  S.attiva = s.id;
  disegnaSchede();
  return s;
}

export function chiudiScheda(id) {
  const i = S.schede.findIndex((s) => s.id === id);
  if (i < 0) return;
  const [s] = S.schede.splice(i, 1);
  if (S.attiva === id) S.attiva = S.schede.length ? S.schede[S.schede.length - 1].id : null;
  if (s.schermo) s.schermo.distruggi();
  if (s.canale) lasciaCanale(s.canale);
  s.nodo.remove();
  if (s.sessione) invoca('term_chiudi', { id: s.sessione }).catch(() => {});
  if (s.sftp) invoca('sftp_chiudi', { id: s.sftp }).catch(() => {});
  mostra(S.attiva);
}

// Shows the tab `d` places after the active one, round the strip with home first.
export function passa(d) {
  const posizioni = [null, ...S.schede.map((s) => s.id)];
  const qui = Math.max(0, posizioni.indexOf(S.attiva));
  mostra(posizioni[(qui + d + posizioni.length) % posizioni.length]);
}

// The snippets page: saved commands, each run in the last live terminal session after a confirmation, and the
// snippet form.
import { t } from '../lingue.js';
import { invoca } from './ponte.js';
import { el, btn } from './dom.js';
import { avviso, errore, conferma, modulo } from './dialoghi.js';
import { S } from './stato.js';
import { mostra } from './schede.js';
import { vuoto, erroreModulo, salvaModulo, cancella } from './moduli.js';

function moduloSnippet(s) {
  const campi = [
    { k: 'name', etichetta: t('nome'), valore: s?.name },
    { k: 'command', etichetta: t('comando'), tipo: 'area', righe: 6, valore: s?.command },
  ];
  return modulo(s ? s.name : t('nuovoSnippet'), campi, {
    controlla: (v) => (vuoto(v.name) || vuoto(v.command) ? erroreModulo() : null),
    salva: (v) => salvaModulo('snippet_salva', {
      m: { name: v.name, command: v.command, id: s ? s.id : null, group: s ? s.group ?? null : null },
    }),
  });
}

const ultimaViva = () => [...S.schede].reverse().find((s) => s.sessione);

async function eseguiSnippet(sn) {
  const bersaglio = ultimaViva();
  if (!bersaglio) return avviso(t('serveSessione'), true);
  const si = await conferma(t('esegui'), t('eseguiDove', sn.name, bersaglio.titoloBase),
    { si: t('esegui'), pericolo: !bersaglio.macchina });
  if (!si) return;
  if (!bersaglio.sessione || !S.schede.includes(bersaglio)) return avviso(t('serveSessione'), true);
  mostra(bersaglio.id);
  invoca('term_scrivi', { id: bersaglio.sessione, testo: sn.command + '\r' }).catch(errore);
}

export function paginaSnippet() {
  const voci = S.dati.snippet.map((s) =>
    el('div', { class: 'voce' },
      el('div', { class: 'testi' }, el('b', {}, s.name), el('div', { class: 'mono tenue' }, s.command)),
      btn(t('esegui'), () => eseguiSnippet(s), 'piccolo'),
      btn(t('modifica'), () => moduloSnippet(s), 'piccolo'),
      btn(t('elimina'), () => cancella('snippet_cancella', s.id, s.name), 'piccolo pericolo')));
  return [
    el('div', { class: 'testa' },
      el('h1', {}, t('snippet')), el('span', { class: 'spazio' }),
      btn('+ ' + t('nuovoSnippet'), () => moduloSnippet(), 'primario')),
    voci.length ? el('div', { class: 'riquadro' }, voci) : el('div', { class: 'vuoto' }, t('nessunoSnippet')),
  ];
}

// The settings page: the account box, the look (theme and accent) and the known hosts with their fingerprints,
// each of which can be forgotten.
import { t } from '../lingue.js';
import { invoca } from './ponte.js';
import { el, btn } from './dom.js';
import { errore, conferma } from './dialoghi.js';
import { ACCENTI, PREDEFINITO } from '../accenti.js';
import { S, ricarica } from './stato.js';
import { salvaEd } from './moduli.js';
import { riquadroAccount } from './conto.js';

async function preferenza(chiave, valore) {
  try {
    await invoca('preferenza', { chiave, valore });
  } catch (e) {
    return errore(e);
  }
  await ricarica();
}

function aspetto() {
  const modo = S.dati.tema || 'system';
  const accento = S.dati.accento ?? PREDEFINITO;
  const scuro = document.documentElement.dataset.theme === 'dark';
  return el('div', { class: 'riquadro' },
    el('h2', {}, t('aspetto')),
    el('div', { class: 'riga' },
      el('span', { class: 'tenue' }, t('tema')),
      [['system', 'temaSistema'], ['light', 'temaChiaro'], ['dark', 'temaScuro']].map(([v, k]) => {
        const b = btn(t(k), () => preferenza('app.themeMode', v), 'piccolo');
        b.setAttribute('aria-pressed', String(modo === v));
        b.dataset.tema = v;
        return b;
      })),
    el('div', { class: 'riga' },
      el('div', { class: 'tavolozza' }, ACCENTI.map((a) =>
        el('button', {
          type: 'button', class: 'colore', title: a.nome, 'aria-label': a.nome, 'aria-pressed': String(a.id === accento),
          'data-accento': a.id, style: `background:${scuro ? a.scuro.accento : a.chiaro.accento}`,
          onclick: () => preferenza('app.accento', a.id),
        })))),
    el('p', { class: 'riga tenue' }, t('lingua')));
}

function hostNoti() {
  const voci = S.dati.hostNoti.map((h) => {
    const nome = `${h.host}:${h.port}`;
    const dimentica = async () => {
      if (await conferma(t('dimentica'), nome, { si: t('dimentica'), pericolo: true })) {
        await salvaEd('host_dimentica', { host: h.host, porta: h.port });
      }
    };
    return el('div', { class: 'voce' },
      el('div', { class: 'testi' },
        el('div', {}, el('b', {}, nome), ' ', el('span', { class: 'mono tenue' }, h.keyType)),
        el('div', { class: 'mono tenue' }, h.fingerprint)),
      btn(t('dimentica'), dimentica, 'piccolo pericolo'));
  });
  return el('div', { class: 'riquadro' },
    el('h2', {}, t('hostNoti')),
    voci.length ? voci : el('p', { class: 'tenue' }, t('nessunHost')));
}

export function paginaImpostazioni() {
  return [
    el('div', { class: 'testa' }, el('h1', {}, t('impostazioni'))),
    el('div', { class: 'riquadro', id: 'riquadro-account' }, riquadroAccount()),
    aspetto(),
    hostNoti(),
  ];
}

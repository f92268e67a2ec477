// The keys page: the stored SSH keys with their public halves to copy, and the forms that generate and import
// one.
import { t, testoErrore } from '../lingue.js';
import { invoca } from './ponte.js';
import { el, btn } from './dom.js';
import { avviso, modulo } from './dialoghi.js';
import { S } from './stato.js';
import { vuoto, erroreModulo, salvaModulo, cancella } from './moduli.js';

const ANTEPRIMA_CHIAVE = 58;

async function copiaPubblica(k) {
  try {
    await invoca('appunti_scrivi', { testo: k.publicKeyOpenSSH });
  } catch (e) {
    return;
  }
  avviso(t('copiato'));
}

function generaChiave() {
  return modulo(t('generaChiave'), [{ k: 'nome', etichetta: t('nome') }], {
    controlla: (v) => (vuoto(v.nome) ? erroreModulo() : null),
    salva: (v) => salvaModulo('chiave_genera', { nome: v.nome }),
  });
}

// A key refused for want of a passphrase asks for one: the form stays with its text, the passphrase field focused.
function importaChiave() {
  return modulo(t('importaChiave'), [
    { k: 'nome', etichetta: t('nome') },
    { k: 'testo', etichetta: t('chiavePrivata'), tipo: 'area', righe: 7 },
    { k: 'passphrase', etichetta: t('passphrase'), tipo: 'password' },
  ], {
    controlla: (v) => (vuoto(v.nome) || vuoto(v.testo) ? erroreModulo() : null),
    salva: (v, campo) => {
      const passphrase = v.passphrase === '' ? null : v.passphrase;
      return salvaModulo('chiave_importa', { nome: v.nome, testo: v.testo, passphrase }, (e) => {
        if (passphrase === null && e?.codice === 'chiave' && /encrypted/i.test(e.dettaglio || '')) campo('passphrase').focus();
        return testoErrore(e);
      });
    },
  });
}

export function paginaChiavi() {
  const voci = S.dati.chiavi.map((k) =>
    el('div', { class: 'voce' },
      el('div', { class: 'testi' },
        el('div', {}, el('b', {}, k.name), ' ', el('span', { class: 'mono tenue' }, k.keyType)),
        el('div', { class: 'mono tenue' }, String(k.publicKeyOpenSSH ?? '').slice(0, ANTEPRIMA_CHIAVE) + '…')),
      btn(t('copiaPubblica'), () => copiaPubblica(k), 'piccolo'),
      btn(t('elimina'), () => cancella('chiave_cancella', k.id, k.name), 'piccolo pericolo')));
  return [
    el('div', { class: 'testa' },
      el('h1', {}, t('chiavi')), el('span', { class: 'spazio' }),
      btn(t('importaChiave'), () => importaChiave()),
      btn('+ ' + t('generaChiave'), () => generaChiave(), 'primario')),
    voci.length ? el('div', { class: 'riquadro' }, voci) : el('div', { class: 'vuoto' }, t('nessunaChiave')),
  ];
}

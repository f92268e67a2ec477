// Notices in the lower right corner (`avviso`, `errore`) and the one-at-a-time modal dialog queue with its
// ready-made dialogs: a confirmation (`conferma`) and a form (`modulo`).
import { t, testoErrore } from '../lingue.js';
import { $, el, btn, nuovoId } from './dom.js';

const DURATA_AVVISO = 3500;
const DURATA_ERRORE = 7000;

let codaDialoghi = Promise.resolve();
let inAttesa = 0;

// Dialogs shown or waiting for their turn.
export function dialoghiInAttesa() {
  return inAttesa;
}

export function avviso(testo, male = false) {
  const n = el('div', { class: 'avviso' + (male ? ' male' : '') }, testo);
  $('#avvisi').append(n);
  setTimeout(() => n.remove(), male ? DURATA_ERRORE : DURATA_AVVISO);
}

export function errore(e) {
  avviso(testoErrore(e), true);
}

export function dialogo(costruttore) {
  inAttesa++;
  const turno = codaDialoghi.then(
    () =>
      new Promise((risolvi) => {
        const d = $('#dialogo');
        let fatto = false;
        const chiudi = (valore) => {
          if (fatto) return;
          fatto = true;
          inAttesa--;
          d.removeEventListener('cancel', suAnnulla);
          if (d.open) d.close();
          d.replaceChildren();
          risolvi(valore);
        };
        const suAnnulla = (e) => {
          e.preventDefault();
          chiudi(null);
        };
        d.addEventListener('cancel', suAnnulla);
        let contenuto;
        try {
          contenuto = costruttore(chiudi);
        } catch (e) {
          chiudi(null);
          return;
        }
        const piatto = [contenuto].flat(Infinity).filter((x) => x !== null && x !== undefined && x !== false);
        d.replaceChildren(...piatto.map((x) => (x instanceof Node ? x : document.createTextNode(String(x)))));
        // The dialog is named by its heading, under an id of its own.
        const titolo = d.querySelector('h1');
        if (titolo) titolo.id = 'd-' + nuovoId();
        d.setAttribute('aria-labelledby', titolo ? titolo.id : '');
        d.showModal();
      })
  );
  codaDialoghi = turno.catch(() => {});
  return turno;
}

export function conferma(titolo, testo, { si = t('ok'), pericolo = false, extra = null } = {}) {
  return dialogo((chiudi) => [
    el('h1', {}, titolo),
    el('p', {}, testo),
    extra,
    el('div', { class: 'piede' },
      btn(t('annulla'), () => chiudi(false)),
      btn(si, () => chiudi(true), pericolo ? 'pericolo' : 'primario')),
  ]).then((v) => v === true);
}

function controlloCampo(c) {
  const valore = c.valore === undefined || c.valore === null ? '' : c.valore;
  if (c.tipo === 'select') {
    return el('select', { name: c.k },
      (c.opzioni || []).map(([v, etichetta]) => el('option', { value: v, selected: String(v) === String(valore) }, etichetta)));
  }
  if (c.tipo === 'area') return el('textarea', { name: c.k, rows: c.righe || 4, value: valore });
  return el('input', {
    name: c.k, type: c.tipo || 'text', value: valore, autocomplete: 'off', spellcheck: 'false',
    list: c.lista ? 'l-' + c.k : null,
  });
}

// A form: `controlla` refuses values with a text shown inside; `salva`, when given, runs before the form closes and
// keeps it open with what was typed when it answers a refusal text.
export function modulo(titolo, campi, { si = t('salva'), controlla, salva, nota, elimina } = {}) {
  return dialogo((chiudi) => {
    const controlli = {};
    const etichette = campi.map((c) => {
      const controllo = (controlli[c.k] = controlloCampo(c));
      return el('label', {}, c.etichetta, controllo,
        c.lista ? el('datalist', { id: 'l-' + c.k }, c.lista.map((v) => el('option', { value: v }))) : null,
        c.aiuto ? el('div', { class: 'tenue' }, c.aiuto) : null);
    });
    const leggi = () => {
      const valori = {};
      for (const c of campi) {
        const v = controlli[c.k].value;
        valori[c.k] = c.tipo === 'number' ? (v === '' ? 0 : Number(v)) : v;
      }
      return valori;
    };
    const condizioni = () => {
      const valori = leggi();
      campi.forEach((c, i) => {
        if (c.se) etichette[i].hidden = !c.se(valori);
      });
    };
    const allarme = el('p', { class: 'allarme', role: 'alert', hidden: true });
    const mostraProblema = (problema) => {
      allarme.textContent = problema;
      allarme.hidden = false;
    };
    let inCorso = false;
    const invia = async (e) => {
      e.preventDefault();
      if (inCorso) return;
      const valori = leggi();
      const problema = controlla ? controlla(valori) : null;
      if (typeof problema === 'string') return mostraProblema(problema);
      if (salva) {
        inCorso = true;
        const rifiuto = await salva(valori, (k) => controlli[k]);
        inCorso = false;
        if (typeof rifiuto === 'string') return mostraProblema(rifiuto);
      }
      chiudi(valori);
    };
    const forma = el('form', { onsubmit: invia, onchange: condizioni, oninput: condizioni },
      el('h1', {}, titolo),
      nota ? el('p', { class: 'tenue' }, nota) : null,
      etichette,
      allarme,
      el('div', { class: 'piede' },
        elimina ? [btn(t('elimina'), () => { chiudi(null); elimina(); }, 'pericolo'), el('span', { class: 'spazio' })] : null,
        btn(t('annulla'), () => chiudi(null)),
        el('button', { type: 'submit', class: 'btn primario' }, si)));
    condizioni();
    setTimeout(() => {
      const primo = forma.querySelector('input, select, textarea');
      if (primo) primo.focus();
    });
    return forma;
  });
}

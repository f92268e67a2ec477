// The pages shown while no tab is active: home with the saved machines and local connections, snippets, keys and
// settings; the add chooser and the forms that save, change and delete the entries.
import { t, testoErrore } from './lingue.js';
import { ACCENTI, presetAccento } from './accenti.js';
import {
  S, $, el, btn, avviso, errore, dialogo, conferma, modulo, ricarica, mostra, invoca, preferenza, apriSsh, apriLocale,
  apriFile,
} from './app.js';

const NULLO = '\u0000';
const VELOCITA = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];
const ANTEPRIMA_CHIAVE = 58;

const vuoto = (v) => String(v ?? '').trim() === '';
const portaValida = (p) => Number.isInteger(p) && p >= 1 && p <= 65535;
const erroreModulo = () => testoErrore({ codice: 'modulo' });

export function gruppiNoti() {
  const nomi = [...S.dati.gruppi.map((g) => g.name), ...S.dati.macchine.map((m) => m.group)];
  return [...new Set(nomi.filter((n) => typeof n === 'string' && n !== ''))];
}

export function carta(nome, sottotitolo, sigla, pericolo, apri, azioni = []) {
  return el('div', { class: 'carta' },
    el('button', { type: 'button', class: 'apri', title: sottotitolo, onclick: apri },
      el('span', { class: 'sigla' + (pericolo ? ' pericolo' : '') }, sigla),
      el('span', { class: 'testi' }, el('b', {}, nome), el('small', {}, sottotitolo))),
    el('span', { class: 'azioni' }, azioni));
}

// ---- saving and deleting ----

export async function salvaEd(comando, argomenti) {
  try {
    await invoca(comando, argomenti);
  } catch (e) {
    errore(e);
    return false;
  }
  await ricarica();
  return true;
}

// The save of a form: the form stays open with what was typed until the core takes it; a refusal is shown inside.
async function salvaModulo(comando, argomenti, testoRifiuto = testoErrore) {
  try {
    await invoca(comando, argomenti);
  } catch (e) {
    return testoRifiuto(e);
  }
  await ricarica();
  return null;
}

export async function cancella(comando, id, nome) {
  const si = await conferma(t('elimina'), t('eliminaConferma', nome), { si: t('elimina'), pericolo: true });
  if (si) await salvaEd(comando, { id });
}

// ---- home ----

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

function paginaHome() {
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

// ---- add chooser and forms ----

const SCELTE = [
  ['ssh', 'SSH', 'nuovaSsh', 'protoSsh', false, () => moduloMacchina()],
  ['telnet', 'TEL', 'nuovaTelnet', 'protoTelnet', true, () => moduloTelnet()],
  ['seriale', 'COM', 'nuovaSeriale', 'protoSeriale', false, () => moduloSeriale()],
];

export async function scegliProtocollo() {
  const scelta = await dialogo((chiudi) => [
    el('h1', {}, t('aggiungiTitolo')),
    el('div', { class: 'scelte' }, SCELTE.map(([id, sigla, nome, sotto, pericolo], i) => {
      const c = carta(t(nome), t(sotto), sigla, pericolo, () => chiudi(i));
      c.dataset.protocollo = id;
      return c;
    })),
    el('div', { class: 'piede' }, btn(t('annulla'), () => chiudi(null))),
  ]);
  if (typeof scelta === 'number') await SCELTE[scelta][5]();
}

function campiMacchina(m, chiavi, salti) {
  return [
    { k: 'name', etichetta: t('nome'), valore: m?.name },
    { k: 'host', etichetta: t('host'), valore: m?.host },
    { k: 'port', etichetta: t('porta'), tipo: 'number', valore: m ? m.port : 22 },
    { k: 'username', etichetta: t('utente'), valore: m?.username },
    { k: 'authMethod', etichetta: t('accesso'), tipo: 'select', valore: m ? m.authMethod : 'password',
      opzioni: [['password', t('metodoPassword')], ['privateKey', t('metodoChiave')], ['none', t('metodoAgent')]] },
    { k: 'password', etichetta: m?.haPassword ? t('passwordLascia') : t('password'), tipo: 'password',
      se: (v) => v.authMethod === 'password' },
    { k: 'sshKeyId', etichetta: t('chiave'), tipo: 'select', valore: m?.sshKeyId ?? '',
      opzioni: [['', t('chiaveNessuna')], ...chiavi], se: (v) => v.authMethod === 'privateKey' },
    { k: 'group', etichetta: t('gruppo'), valore: m ? m.group : 'General', lista: gruppiNoti() },
    { k: 'riserve', etichetta: t('riserve'), tipo: 'area', righe: 2, valore: (m?.fallbackHosts || []).join('\n') },
    { k: 'jumpHostProfileId', etichetta: t('salto'), tipo: 'select', valore: m?.jumpHostProfileId ?? '',
      opzioni: [['', t('saltoNessuno')], ...salti] },
  ];
}

// The password goes only with the password method: one typed before switching to another method is not sent.
function passwordDaInviare(v, m) {
  if (v.authMethod === 'password' && v.password !== '') return v.password;
  return m ? null : '';
}

export function moduloMacchina(m) {
  const chiavi = S.dati.chiavi.map((k) => [k.id, k.name]);
  const salti = S.dati.macchine.filter((x) => !m || x.id !== m.id).map((x) => [x.id, x.name]);
  const controlla = (v) =>
    (vuoto(v.name) || vuoto(v.host) || vuoto(v.username) || !portaValida(v.port) ? erroreModulo() : null);
  const salva = (v) => {
    const { riserve, ...resto } = v;
    const record = {
      ...resto, id: m ? m.id : null, password: passwordDaInviare(v, m),
      fallbackHosts: riserve.split(/\r?\n/).map((r) => r.trim()).filter((r) => r !== ''),
    };
    return salvaModulo('macchina_salva', { m: record });
  };
  return modulo(m ? m.name : t('nuovaSsh'), campiMacchina(m, chiavi, salti), {
    controlla, salva, elimina: m ? () => cancella('macchina_cancella', m.id, m.name) : null,
  });
}

export function moduloTelnet(c) {
  const campi = [
    { k: 'name', etichetta: t('nome'), valore: c?.name },
    { k: 'host', etichetta: t('host'), valore: c?.host },
    { k: 'port', etichetta: t('porta'), tipo: 'number', valore: c ? c.port : 23 },
  ];
  return modulo(c ? c.name : t('nuovaTelnet'), campi, {
    nota: t('soloLocale'),
    controlla: (v) => (vuoto(v.name) || vuoto(v.host) || !portaValida(v.port) ? erroreModulo() : null),
    salva: (v) => salvaModulo('locale_salva', { m: { ...v, id: c ? c.id : null, protocollo: 'telnet' } }),
    elimina: c ? () => cancella('locale_cancella', c.id, c.name) : null,
  });
}

export async function moduloSeriale(c) {
  let porte = [];
  try {
    const r = await invoca('porte_seriali');
    if (Array.isArray(r)) porte = r.map(String);
  } catch (e) {
    porte = [];
  }
  const campi = [
    { k: 'name', etichetta: t('nome'), valore: c?.name },
    { k: 'percorso', etichetta: t('percorsoPorta'), valore: c ? c.percorso : porte[0] ?? '', lista: porte, aiuto: t('portaAMano') },
    { k: 'velocita', etichetta: t('velocita'), tipo: 'number', valore: c ? c.velocita : 115200, lista: VELOCITA },
    { k: 'dati', etichetta: t('bitDati'), tipo: 'select', valore: c ? c.dati : 8, opzioni: [8, 7, 6, 5].map((n) => [n, String(n)]) },
    { k: 'parita', etichetta: t('parita'), tipo: 'select', valore: c ? c.parita : 'nessuna',
      opzioni: [['nessuna', t('paritaNessuna')], ['pari', t('paritaPari')], ['dispari', t('paritaDispari')]] },
    { k: 'stop', etichetta: t('bitStop'), tipo: 'select', valore: c ? c.stop : 1, opzioni: [[1, '1'], [2, '2']] },
    { k: 'flusso', etichetta: t('flusso'), tipo: 'select', valore: c ? c.flusso : 'nessuno',
      opzioni: [['nessuno', t('flussoNessuno')], ['rtscts', 'RTS/CTS'], ['xonxoff', 'XON/XOFF']] },
  ];
  const velocitaValida = (n) => Number.isFinite(n) && n >= 50 && n <= 12000000;
  return modulo(c ? c.name : t('nuovaSeriale'), campi, {
    nota: t('soloLocale'),
    controlla: (v) => (vuoto(v.name) || vuoto(v.percorso) || !velocitaValida(v.velocita) ? erroreModulo() : null),
    salva: (v) => salvaModulo('locale_salva', {
      m: { ...v, dati: Number(v.dati), stop: Number(v.stop), id: c ? c.id : null, protocollo: 'seriale' },
    }),
    elimina: c ? () => cancella('locale_cancella', c.id, c.name) : null,
  });
}

// ---- snippets ----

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

export async function eseguiSnippet(sn) {
  const bersaglio = ultimaViva();
  if (!bersaglio) return avviso(t('serveSessione'), true);
  const si = await conferma(t('esegui'), t('eseguiDove', sn.name, bersaglio.titoloBase),
    { si: t('esegui'), pericolo: !bersaglio.macchina });
  if (!si) return;
  if (!bersaglio.sessione || !S.schede.includes(bersaglio)) return avviso(t('serveSessione'), true);
  mostra(bersaglio.id);
  invoca('term_scrivi', { id: bersaglio.sessione, testo: sn.command + '\r' }).catch(errore);
}

function paginaSnippet() {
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

// ---- keys ----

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

function paginaChiavi() {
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

// ---- settings ----

function aspetto() {
  const modo = S.dati.tema || 'system';
  const accento = presetAccento(S.dati.accento).id;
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

function paginaImpostazioni() {
  return [
    el('div', { class: 'testa' }, el('h1', {}, t('impostazioni'))),
    el('div', { class: 'riquadro', id: 'riquadro-account' }),
    aspetto(),
    hostNoti(),
  ];
}

// ---- navigation ----

const PAGINE = [['home', paginaHome], ['snippet', paginaSnippet], ['chiavi', paginaChiavi], ['impostazioni', paginaImpostazioni]];

export function disegnaLato() {
  $('#lato').replaceChildren(...PAGINE.map(([p]) =>
    el('button', {
      type: 'button', 'aria-current': S.pagina === p ? 'page' : null,
      onclick: () => {
        S.pagina = p;
        mostra(null);
      },
    }, t(p))));
}

export function disegnaPagina() {
  disegnaLato();
  const voce = PAGINE.find(([p]) => p === S.pagina) || PAGINE[0];
  $('#pagina').replaceChildren(...voce[1]().flat().filter((x) => x !== null && x !== undefined && x !== false));
}

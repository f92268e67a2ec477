// The forms of the saved entries (SSH machine, Telnet and serial connection), the add chooser, and the saving and
// deleting every page's form goes through: a refused form stays open with what was typed.
import { t, testoErrore } from '../lingue.js';
import { invoca } from './ponte.js';
import { el, btn, carta } from './dom.js';
import { errore, dialogo, conferma, modulo } from './dialoghi.js';
import { S, ricarica } from './stato.js';

const VELOCITA = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];

export const vuoto = (v) => String(v ?? '').trim() === '';
const portaValida = (p) => Number.isInteger(p) && p >= 1 && p <= 65535;
export const erroreModulo = () => testoErrore({ codice: 'modulo' });

export function gruppiNoti() {
  const nomi = [...S.dati.gruppi.map((g) => g.name), ...S.dati.macchine.map((m) => m.group)];
  return [...new Set(nomi.filter((n) => typeof n === 'string' && n !== ''))];
}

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
export async function salvaModulo(comando, argomenti, testoRifiuto = testoErrore) {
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

// A typed password goes whatever the method (also one typed before switching away from password); an empty field
// keeps an existing machine's saved password and gives a new one the empty text.
function passwordDaInviare(v, m) {
  if (v.password !== '') return v.password;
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

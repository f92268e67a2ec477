// The page's state `S` (the core's lists, the page shown, the tabs) and `ricarica`, which fetches the lists again
// and redraws what shows them; the page drawer is given by the start-up (`disegnaPaginaCon`).
import { invoca } from './ponte.js';
import { errore } from './dialoghi.js';
import { applicaTema } from './tema.js';

export const S = {
  // The last answer of `elenco`; `tema` and `accento` come with the first answer.
  dati: { macchine: [], chiavi: [], snippet: [], gruppi: [], locali: [], hostNoti: [] },
  // The page shown while no tab is active: "home", "snippet", "chiavi" or "impostazioni".
  pagina: 'home',
  filtro: null, // the home page's group filter
  cerca: '', // the home page's search text
  schede: [], // the open tabs, in opening order
  attiva: null, // the active tab's id; null while the pages are shown
  conto: null, // the last answer of `account_stato`, null when that call failed
  // The `errore` of the last `sync` event, an error code or null; undefined until the first event.
  erroreSync: undefined,
};

let disegnatore = () => {};

export function disegnaPaginaCon(f) {
  disegnatore = f;
}

// Draws the page shown while no tab is active.
export function disegnaPagina() {
  disegnatore();
}

export async function ricarica() {
  try {
    S.dati = await invoca('elenco');
  } catch (e) {
    errore(e);
  }
  applicaTema(S.dati, S.schede);
  if (S.attiva === null) disegnaPagina();
}

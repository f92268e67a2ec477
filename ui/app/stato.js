// The page's state `S` (the core's lists, the page shown, the tabs) and `ricarica`, which fetches the lists again
// and redraws what shows them; the page drawer is given by the start-up (`disegnaPaginaCon`).
import { invoca } from './ponte.js';
import { errore } from './dialoghi.js';
import { applicaTema } from './tema.js';

export const S = {
  dati: { macchine: [], chiavi: [], snippet: [], gruppi: [], locali: [], hostNoti: [] },
  pagina: 'home',
  filtro: null,
  cerca: '',
  schede: [],
  attiva: null,
  conto: null,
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

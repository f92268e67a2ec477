// The side bar and the page shown while no tab is active (home, snippets, keys, settings); the start-up hands
// `disegnaPagina` to the state module, which redraws the page through it.
import { t } from '../lingue.js';
import { $, el } from './dom.js';
import { S } from './stato.js';
import { mostra } from './schede.js';
import { paginaHome } from './pagina_home.js';
import { paginaSnippet } from './pagina_snippet.js';
import { paginaChiavi } from './pagina_chiavi.js';
import { paginaImpostazioni } from './pagina_impostazioni.js';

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

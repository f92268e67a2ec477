// Stand-in for the page until the interface lands: shows the start-up state reported by the core.
import { testo } from './lingue.js';
import { accento } from './accenti.js';
import { descriviSchermo } from './terminale.js';

const corpo = document.getElementById('corpo');
corpo.style.borderLeft = '4px solid ' + accento;
const riga = document.createElement('p');
riga.id = 'stato';
riga.textContent = testo('avvio');
corpo.append(riga);
const schermo = document.createElement('p');
schermo.textContent = descriviSchermo(window.devicePixelRatio || 1);
corpo.append(schermo);

const ponte = window.__TESSIVAR__;
if (ponte) {
  ponte
    .invoke('avvio')
    .then((esito) => {
      riga.textContent = esito && esito.errore ? testo('errore') + ' ' + esito.errore : testo('pronto');
    })
    .catch(() => {
      riga.textContent = testo('errore');
    });
}

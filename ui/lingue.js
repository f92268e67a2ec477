// Stand-in text table until the interface lands.
const italiano = navigator.language && navigator.language.toLowerCase().startsWith('it');
const testi = italiano
  ? { avvio: 'Avvio in corso…', pronto: 'Pronto.', errore: 'Errore:' }
  : { avvio: 'Starting…', pronto: 'Ready.', errore: 'Error:' };

export function testo(chiave) {
  return testi[chiave] || chiave;
}

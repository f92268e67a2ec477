// The file tab's formats and remote paths: sizes, dates in the page's language, permission bits, a parent folder
// and a joined path.
import { lingua } from '../lingue.js';

const UNITA = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function misura(n) {
  let valore = Number(n) || 0;
  let u = 0;
  while (valore >= 1024 && u < UNITA.length - 1) {
    valore /= 1024;
    u++;
  }
  return u === 0 ? `${Math.round(valore)} B` : `${valore.toFixed(1)} ${UNITA[u]}`;
}

export function dataFile(s) {
  if (s === null || s === undefined || s === 0) return '';
  const locale = lingua === 'it' ? 'it-IT' : 'en-GB';
  return new Date(s * 1000).toLocaleString(locale, { dateStyle: 'short', timeStyle: 'short' });
}

export function permessi(p) {
  if (p === null || p === undefined) return '';
  return (p & 0o7777).toString(8).padStart(4, '0');
}

export function genitore(p) {
  if (p === '/' || !p.includes('/')) return p;
  const senzaFine = p.endsWith('/') ? p.slice(0, -1) : p;
  const resto = senzaFine.slice(0, senzaFine.lastIndexOf('/'));
  return resto === '' ? '/' : resto;
}

export function unisci(c, n) {
  return c.endsWith('/') ? c + n : c + '/' + n;
}

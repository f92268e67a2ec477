// Element builders every view is made with (`el`, `btn`, `carta`), the `$` selector and ids that never collide.
// Every text goes in as a text node: a name from a user or a server is never read as markup.

// Ids the page makes (transfers, elements): strictly increasing, also when two are made in the same millisecond.
let ultimoId = 0;
export function nuovoId() {
  ultimoId = Math.max(Date.now(), ultimoId + 1);
  return ultimoId;
}

export const $ = (s) => document.querySelector(s);

export function el(tag, attributi, ...figli) {
  const e = document.createElement(tag);
  for (const [nome, valore] of Object.entries(attributi || {})) {
    if (valore === undefined || valore === null || valore === false) continue;
    if (nome.startsWith('on')) e.addEventListener(nome.slice(2), valore);
    else if (nome === 'class') e.className = valore;
    else if (nome === 'value') e.value = valore;
    else if (nome === 'checked' || nome === 'disabled' || nome === 'selected') e[nome] = Boolean(valore);
    else e.setAttribute(nome, valore === true ? '' : String(valore));
  }
  for (const f of figli.flat()) {
    if (f === null || f === undefined || f === false) continue;
    e.append(f instanceof Node ? f : document.createTextNode(String(f)));
  }
  return e;
}

export function btn(testo, clic, classi) {
  return el('button', { type: 'button', class: 'btn' + (classi ? ' ' + classi : ''), onclick: clic }, testo);
}

export function carta(nome, sottotitolo, sigla, pericolo, apri, azioni = []) {
  return el('div', { class: 'carta' },
    el('button', { type: 'button', class: 'apri', title: sottotitolo, onclick: apri },
      el('span', { class: 'sigla' + (pericolo ? ' pericolo' : '') }, sigla),
      el('span', { class: 'testi' }, el('b', {}, nome), el('small', {}, sottotitolo))),
    el('span', { class: 'azioni' }, azioni));
}

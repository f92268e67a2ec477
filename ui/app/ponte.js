// The bridge to the core: commands (`invoca`), channels for a command's stream of messages, broadcast events and
// the window's own buttons.
const ponte = window.__TESSIVAR__;

export const finestra = ponte.finestra;

export function invoca(nome, argomenti) {
  return argomenti === undefined ? ponte.invoke(nome) : ponte.invoke(nome, argomenti);
}

// A channel to hand to a command: `suMessaggio` gets its messages in order (bytes as ArrayBuffer, JSON as values).
export function nuovoCanale(suMessaggio) {
  return new ponte.Channel(suMessaggio);
}

// The page is done with a channel: the bridge keeps the channel under its id for good, so its handler (and the tab
// the handler holds) is dropped here; a late message then goes nowhere.
export function lasciaCanale(canale) {
  canale.onmessage = () => {};
}

export function ascolta(evento, gestore) {
  return ponte.listen(evento, gestore);
}

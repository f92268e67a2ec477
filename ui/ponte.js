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

export function ascolta(evento, gestore) {
  return ponte.listen(evento, gestore);
}

// The terminal screen and the encoders of what the user types, pastes and clicks into a remote terminal.
export * from './terminale/schermo.js';
export * from './terminale/celle.js';
export * from './terminale/colori.js';
export { FONT } from './terminale/pittore.js';
export * from './terminale/ingresso.js';
export * from './terminale/fotogramma.js';

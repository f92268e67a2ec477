// Stand-in accent until the interface lands.
export const accento = '#0f766e';

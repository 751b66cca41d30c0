// Names from agents, rooms, members and files carry no reading-order controls: U+202E inside
// "Support\u202Etnega" would show it as "Supportagent". They are taken out of every name shown, and
// the elements that show names or other untrusted inline text isolate it (`<bdi>`, or
// `unicode-bidi: isolate`) so that what is left cannot reorder the text around it.

/** The bidi embeddings, overrides, isolates and marks (ALM, LRM, RLM, LRE…RLO, LRI…PDI). */
const CONTROLS = '[\\u061C\\u200E\\u200F\\u202A-\\u202E\\u2066-\\u2069]';
const ANY = new RegExp(CONTROLS);
const ALL = new RegExp(CONTROLS, 'g');

export function hasBidiControls(text: string): boolean {
  return ANY.test(text);
}

/** A name as shown: without bidi controls. */
export function plainName(name: string): string {
  return name.replace(ALL, '');
}

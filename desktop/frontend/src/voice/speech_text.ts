// Text made fit for speech (read-aloud sentences, notification bodies): Markdown, code, links,
// addresses, paths and emoji taken out, punctuation tidied, cut to a word limit.
const EMOJI = /(?:\p{Extended_Pictographic}|\p{Regional_Indicator}|[\u{1F3FB}-\u{1F3FF}]|\u{FE0F}|\u{20E3})\u{200D}?/gu;

// Some of the patterns below cost time in proportion to a line's length for every marker on it, so
// only a prefix that surely holds the words wanted is read (an agent's reply can be megabytes).
const CHARS_PER_WORD = 16;
const MAX_INPUT = 16 * 1024;

export function speechText(input: string, wordLimit = Infinity): string {
  if (!input) return '';
  let t = input.slice(0, Math.min(MAX_INPUT, Number.isFinite(wordLimit) ? Math.max(256, wordLimit * CHARS_PER_WORD) : MAX_INPUT));
  t = t.replace(/(```|~~~)[\s\S]*?(?:\1|$)/g, ' ');
  t = t.replace(/<\/?[A-Za-z][^>]*>/g, ' ');
  t = t.replace(/^(\s*(?:[-*+]\s+)?)\[[ xX]\]\s*/gm, '$1');
  t = t.replace(/!\[[^\]]*\]\([^)]*\)/g, ' ');
  t = t.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  t = t.replace(/\b(?:https?:\/\/|www\.)\S+/gi, ' ');
  t = t.replace(/`([^`]*)`/g, '$1');
  t = t.replace(/^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/gm, ' ');
  t = t.replace(/\|/g, ' ');
  t = t.replace(/^\s*(?:#{1,6}\s+|>\s*|[-*+]\s+|\d{1,4}[.)]\s+)/gm, '');
  t = t.replace(/\s#+\s*$/gm, '');
  t = t.replace(/(\*\*|__)(.+?)\1/g, '$2').replace(/(\*|_)(\S(?:.*?\S)?)\1/g, '$2').replace(/~~(.+?)~~/g, '$1');
  t = t.replace(EMOJI, '');
  t = t.replace(/\*/g, '').replace(/(^|\s)_+|_+(?=\s|$)/g, '$1').replace(/`/g, '').replace(/~~/g, '');
  t = t.replace(/\S*\/\S*\.[A-Za-z0-9]{1,10}\b/g, ' ').replace(/\S*\/\S+\/\S+/g, ' ');
  t = t.replace(/[‘’]/g, "'");
  t = t.replace(/["“”()«»]/g, '').replace(/(?<!\p{L})'|'(?!\p{L})/gu, '');
  t = t.replace(/[…⋮]/g, '. ');
  t = t.replace(/\s*[—–]\s*/g, ', ');
  t = t.replace(/-{2,}|_{2,}/g, ' ');
  t = t.replace(/([.,!?;:])[.,!?;:]+/g, '$1');
  t = t.replace(/(^|\s)[.,!?;:]+(?=\s|$)/g, '$1');
  t = t.replace(/\s+/g, ' ').trim();
  if (Number.isFinite(wordLimit)) t = t.split(' ').slice(0, wordLimit).join(' ');
  return t.replace(/[,;:\s]+$/, '');
}

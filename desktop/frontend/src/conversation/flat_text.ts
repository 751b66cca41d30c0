// Streamed text kept compact. V8 keeps `a += b` as a tree of every appended piece until something
// flattens it, and handing the text to the DOM copies it without doing so: a reply streamed in
// 100,000 chunks would otherwise hold 100,000 pieces and as many joins for as long as it is shown.

/** A flat copy of `text`: the concatenation forces the copy, the slice drops the added character. */
export function flat(text: string): string {
  return text.length < 2 ? text : (' ' + text).slice(1);
}

/** Pieces appended before they are sealed into one flat segment. */
const SEGMENT_PIECES = 256;

/** Appends chunks to one text. Every 256 chunks the open pieces become one flat segment; the text
 * is the segments joined (a short chain) and the open pieces, so nothing is copied twice and a
 * text shown by an earlier render shares its segments with the current one. */
export class ChunkedText {
  private sealed = '';
  private open = '';
  private pieces = 0;
  private last = '';
  /** The sealed segments, in order (what the view renders as separate text nodes). */
  readonly segments: string[] = [];

  /** `text` with `chunk` appended; a text changed elsewhere since the last call starts afresh. */
  append(text: string, chunk: string): string {
    if (text !== this.last) this.restart(text);
    this.open += chunk;
    if (++this.pieces >= SEGMENT_PIECES) this.seal();
    return (this.last = this.sealed + this.open);
  }

  /** The text with its open pieces sealed (the stream ended). */
  settle(text: string): string {
    if (text !== this.last || !this.open) return text;
    this.seal();
    return (this.last = this.sealed);
  }

  /** The text not yet sealed, when `text` is the one last returned. */
  tail(text: string): string | null {
    return text === this.last ? this.open : null;
  }

  private seal() {
    const segment = flat(this.open);
    this.segments.push(segment);
    this.sealed += segment;
    this.open = '';
    this.pieces = 0;
  }

  private restart(text: string) {
    this.segments.length = 0;
    if (text) this.segments.push(text);
    this.sealed = text;
    this.open = '';
    this.pieces = 0;
  }
}

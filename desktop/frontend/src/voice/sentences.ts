// Sentences of a streaming Markdown reply, for read-aloud: code fences and link definitions are
// skipped, line starts lose their Markdown marks, and a sentence ends at its punctuation (with
// closing marks) before white space, never inside inline code, links or angle brackets.
export const LONG_SENTENCE = 320;

// Character classes as one table lookup per character (the scan runs over every character of a reply).
const END = 1;
const CLOSER = 2;
const SPECIAL = 4;
const classes = new Uint8Array(0x10000);
for (const c of '.!?…。！？') classes[c.charCodeAt(0)] |= END;
for (const c of '.!?…。！？*_"\'“”’»)]~') classes[c.charCodeAt(0)] |= CLOSER;
for (const c of '`[]<>\n') classes[c.charCodeAt(0)] |= SPECIAL;

const SPACES = /[^\S ]| {2}/;

/** The consumed text as flat blocks plus recent pieces: checked against a rewrite with native
 * comparisons. A hash of the new text's prefix would cost a pass in script over the whole reply on
 * every rewrite, and one long concatenated string is compared slowly. */
class Consumed {
  private blocks: string[] = [];
  private tail: string[] = [];
  private tailLength = 0;

  add(piece: string) {
    this.tail.push(piece);
    this.tailLength += piece.length;
    if (this.tailLength >= 65536) {
      this.blocks.push(this.tail.join(''));
      this.tail = [];
      this.tailLength = 0;
    }
  }

  /** Whether `full` begins with the consumed text. */
  prefixOf(full: string): boolean {
    // Equality of a slice is compared natively; `startsWith` with a position is far slower in V8.
    let at = 0;
    for (const part of this.blocks) {
      if (full.slice(at, at + part.length) !== part) return false;
      at += part.length;
    }
    if (this.tailLength && full.slice(at, at + this.tailLength) !== this.tail.join('')) return false;
    return true;
  }
}

export class SentenceSplitter {
  /** The text not consumed yet. */
  private rest = '';
  private consumed = 0;
  /** The consumed text: a rewrite that still begins with it continues from the checkpoint. */
  private done = new Consumed();
  private total = 0;
  private fence: string | null = null;
  private current = '';
  private lineStart = true;
  private code = false;
  private link = 0;
  private angle = false;

  /** Appends a streamed chunk; returns the sentences it completed. */
  push(chunk: string): string[] {
    this.rest += chunk;
    this.total += chunk.length;
    return this.scan(false);
  }

  /** The reply's text was rewritten: continue when it still begins with what was consumed, else start over. */
  rewrite(full: string): string[] {
    if (!(full.length >= this.consumed && this.done.prefixOf(full))) this.reset();
    this.rest = full.slice(this.consumed);
    this.total = full.length;
    return this.scan(false);
  }

  /** The whole text so far: an append is pushed, anything else is a rewrite. */
  update(full: string): string[] {
    return full.length >= this.total && full.endsWith(this.rest, this.total) && this.done.prefixOf(full)
      ? this.push(full.slice(this.total)) : this.rewrite(full);
  }

  /** The end of the reply: whatever is left is one last sentence. */
  flush(): string[] {
    return this.scan(true);
  }

  private reset() {
    this.consumed = 0;
    this.done = new Consumed();
    this.fence = null;
    this.current = '';
    this.lineStart = true;
    this.code = false;
    this.link = 0;
    this.angle = false;
  }

  private scan(final: boolean): string[] {
    const out: string[] = [];
    const emit = () => {
      // Most sentences hold single spaces only: test before rewriting (a replace allocates).
      const s = (SPACES.test(this.current) ? this.current.replace(/\s+/g, ' ') : this.current).trim();
      if (s) out.push(s);
      this.current = '';
    };
    const text = this.rest;
    let i = 0;
    // The current sentence's text since `seg` is taken in one slice, not a character at a time.
    let seg = 0;
    const flush = () => {
      if (i > seg) this.current += text.slice(seg, i);
      seg = i;
    };
    while (i < text.length) {
      if (this.lineStart) {
        flush();
        const nl = text.indexOf('\n', i);
        const line = text.slice(i, nl < 0 ? text.length : nl);
        const fence = /^(?:\s*>)*\s{0,3}(`{3,}|~{3,})/.exec(line);
        if (nl < 0 && !final) {
          // A line's start is decided as soon as it can no longer become a fence, a link
          // definition or a list or heading mark; fences and definitions wait for their line end.
          const undecided = /^(?:\s*>)*\s{0,3}[`~]{0,2}$/.test(line) || /^\s{0,3}\[[^\]]*\]?$/.test(line)
            || /^\s*(?:#{1,6}|[-*+]|\d{1,9}[.)]?)?$/.test(line);
          if (undecided || this.fence || fence || /^\s{0,3}\[[^\]]+\]:/.test(line)) break;
        }
        if (this.fence) {
          if (fence && fence[1][0] === this.fence[0] && fence[1].length >= this.fence.length && /^(?:\s*>)*\s{0,3}[`~]+\s*$/.test(line)) this.fence = null;
          i = seg = nl < 0 ? text.length : nl + 1;
          continue;
        }
        if (fence) {
          emit();
          this.fence = fence[1];
          i = seg = nl < 0 ? text.length : nl + 1;
          continue;
        }
        if (/^\s{0,3}\[[^\]]+\]:/.test(line)) {
          i = seg = nl < 0 ? text.length : nl + 1;
          continue;
        }
        const mark = /^\s*(?:#{1,6}\s+|[-*+]\s+|\d{1,9}[.)]\s+|>\s*)*/.exec(line);
        i += mark ? mark[0].length : 0;
        seg = i;
        this.lineStart = false;
        continue;
      }
      // A run of plain characters, up to where the sentence would grow too long.
      const bound = Math.min(text.length, seg + LONG_SENTENCE - this.current.length);
      while (i < bound && (classes[text.charCodeAt(i)] & (END | SPECIAL)) === 0) i++;
      if (i >= text.length) break;
      const c = text.charCodeAt(i);
      const k = classes[c];
      if (k & SPECIAL) {
        if (c === 10) {
          // A line ends a paragraph.
          flush();
          emit();
          this.code = false;
          this.link = 0;
          this.angle = false;
          this.lineStart = true;
          i++;
          seg = i;
          continue;
        }
        if (c === 96) this.code = !this.code;
        else if (!this.code) {
          if (c === 91) this.link++;
          else if (c === 93 && this.link) this.link--;
          else if (c === 60) this.angle = true;
          else if (c === 62) this.angle = false;
        }
      }
      i++;
      if (k & END && !this.code && !this.link && !this.angle) {
        let j = i;
        while (j < text.length && classes[text.charCodeAt(j)] & CLOSER) j++;
        if (j >= text.length && !final) {
          // The closing marks may still grow; wait.
          i--;
          break;
        }
        if (j >= text.length || /\s/.test(text[j])) {
          i = j;
          flush();
          emit();
          continue;
        }
      }
      if (this.current.length + (i - seg) > LONG_SENTENCE) {
        flush();
        const cut = this.current.lastIndexOf(' ');
        if (cut > 80) {
          const rest = this.current.slice(cut + 1);
          this.current = this.current.slice(0, cut);
          emit();
          this.current = rest;
        }
      }
    }
    flush();
    if (i) this.done.add(text.slice(0, i));
    this.consumed += i;
    this.rest = text.slice(i);
    if (final) {
      emit();
      this.fence = null;
    }
    return out;
  }
}

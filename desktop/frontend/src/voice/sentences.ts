// Sentences of a streaming Markdown reply, for read-aloud: code fences and link definitions are
// skipped, line starts lose their Markdown marks, and a sentence ends at its punctuation (with
// closing marks) before white space, never inside inline code, links or angle brackets.
export const LONG_SENTENCE = 320;

const END = /[.!?…。！？]/;
const CLOSERS = /[.!?…。！？*_"'“”’»)\]~]/;

/** FNV-1a, 32 bits. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export class SentenceSplitter {
  private text = '';
  private consumed = 0;
  private fence: string | null = null;
  private current = '';
  private lineStart = true;
  private code = false;
  private link = 0;
  private angle = false;

  /** Feeds the reply's whole text so far; returns the sentences completed by it. */
  update(full: string): string[] {
    if (!(full.length >= this.consumed && fnv1a(full.slice(0, this.consumed)) === fnv1a(this.text.slice(0, this.consumed)))) this.reset();
    this.text = full;
    return this.scan(false);
  }

  /** The end of the reply: whatever is left is one last sentence. */
  flush(): string[] {
    return this.scan(true);
  }

  private reset() {
    this.consumed = 0;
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
      const s = this.current.replace(/\s+/g, ' ').trim();
      if (s) out.push(s);
      this.current = '';
    };
    const text = this.text;
    let i = this.consumed;
    while (i < text.length) {
      const nl = text.indexOf('\n', i);
      if (this.lineStart) {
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
          i = nl < 0 ? text.length : nl + 1;
          continue;
        }
        if (fence) {
          emit();
          this.fence = fence[1];
          i = nl < 0 ? text.length : nl + 1;
          continue;
        }
        if (/^\s{0,3}\[[^\]]+\]:/.test(line)) {
          i = nl < 0 ? text.length : nl + 1;
          continue;
        }
        const mark = /^\s*(?:#{1,6}\s+|[-*+]\s+|\d{1,9}[.)]\s+|>\s*)*/.exec(line);
        i += mark ? mark[0].length : 0;
        this.lineStart = false;
        continue;
      }
      const c = text[i];
      if (c === '\n') {
        // A line ends a paragraph.
        emit();
        this.code = false;
        this.link = 0;
        this.angle = false;
        this.lineStart = true;
        i++;
        continue;
      }
      this.current += c;
      i++;
      if (c === '`') this.code = !this.code;
      else if (!this.code) {
        if (c === '[') this.link++;
        else if (c === ']' && this.link) this.link--;
        else if (c === '<') this.angle = true;
        else if (c === '>') this.angle = false;
      }
      if (END.test(c) && !this.code && !this.link && !this.angle) {
        let j = i;
        while (j < text.length && CLOSERS.test(text[j])) j++;
        if (j >= text.length && !final) {
          // The closing marks may still grow; wait.
          this.current = this.current.slice(0, -1);
          i--;
          break;
        }
        if (j >= text.length || /\s/.test(text[j])) {
          this.current += text.slice(i, j);
          i = j;
          emit();
          continue;
        }
      }
      if (this.current.length > LONG_SENTENCE) {
        const cut = this.current.lastIndexOf(' ');
        if (cut > 80) {
          const rest = this.current.slice(cut + 1);
          this.current = this.current.slice(0, cut);
          emit();
          this.current = rest;
        }
      }
    }
    this.consumed = i;
    if (final) {
      emit();
      this.fence = null;
    }
    return out;
  }
}
